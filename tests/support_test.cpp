// Checks of the test support code where a slip would silently weaken every
// test that relies on it: byte layout of built files and the strictness of
// the PGM/PPM/PAM checker, how a program under test is started, and the
// compressed fixtures made in a hurry.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "compress_fixture.h"
#include "pnm_check.h"
#include "rle_build.h"
#include "run_program.h"
#include "test_files.h"

namespace {

using bytes = std::vector<uint8_t>;

// Takes `a` by value and appends to that copy, so the callers' vectors stay as they were and calls
// can be nested.
bytes concat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A string literal passed here ends at its first NUL, which is why the cases below add zero bytes
// through concat() and a byte list.
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// Checks a whole small file against bytes written out by hand, so that the builder is not measured
// against itself.
TEST(RleBuilder, WorkedExampleMatchesFormatBytes) {
  const rlefix::header_spec spec{.xsize = 2, .ysize = 2, .flags = rlefix::NO_BACKGROUND};
  const bytes got = rlefix::builder(spec)
                        .set_color(0)
                        .byte_data({10, 20})
                        .skip_lines(1)
                        .set_color(0)
                        .run_data(2, 30)
                        .eof()
                        .bytes();
  // The first 16 bytes are the header: 15 fixed ones and the filler that stands in for the
  // background. The instructions follow, with counts stored less one: 05 01 announces two literal
  // samples, and 06 01 1E 00 is a run of two samples of 30 with its filler.
  const bytes want = {0x52, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x02,
                      0x01, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x05, 0x01, 0x0A, 0x14,
                      0x01, 0x01, 0x02, 0x00, 0x06, 0x01, 0x1E, 0x00, 0x07, 0x00};
  EXPECT_EQ(got, want);
}

// The numbers differ from field to field, so two fields written in the wrong order or with their
// bytes swapped show up in the comparison.
TEST(RleBuilder, FixedHeaderWordsAreLittleEndianAndSigned) {
  const rlefix::header_spec spec{.xpos = -2,
                                 .ypos = 0x0304,
                                 .xsize = 0xFFFF,
                                 .ysize = 0x0102,
                                 .flags = 0xF5,
                                 .ncolors = 3,
                                 .pixelbits = 7,
                                 .ncmap = 2,
                                 .cmaplen = 9};
  const bytes got = rlefix::header_bytes(spec);
  // xpos -2 is 0xFFFE as a word and so appears as FE FF; ypos 0x0304 appears as 04 03.
  const bytes want = {0x52, 0xCC, 0xFE, 0xFF, 0x04, 0x03, 0xFF, 0xFF,
                      0x02, 0x01, 0xF5, 0x03, 0x07, 0x02, 0x09};
  // An assertion that stops the test, because the iterator arithmetic in the next comparison would
  // run past the end of a shorter header.
  ASSERT_GE(got.size(), want.size());
  // With 3 colours and no NO_BACKGROUND bit in the flags, background bytes follow these 15; the
  // tail is covered by the next test.
  EXPECT_EQ(bytes(got.begin(), got.begin() + 15), want);
}

// What follows the 15 fixed bytes: background (with its filler rule),
// colormap and comment block (with its own filler rule).
TEST(RleBuilder, HeaderTail) {
  using rlefix::header_spec;
  // Where NO_BACKGROUND is set, the first 0 of a tail is the filler after the fixed bytes. In the
  // comment cases the next two bytes are the block's length, low byte first and without the
  // block's own filler: "ab" and its NUL count 3, and a last 0 makes the length even.
  const struct {
    const char* name;
    header_spec spec;
    bytes tail;
  } cases[] = {
      {"odd ncolors pads short background, no filler", {.ncolors = 3, .background = {1, 2}}, {1, 2, 0}},
      {"even ncolors cuts long background, adds filler", {.ncolors = 2, .background = {1, 2, 3}}, {1, 2, 0}},
      {"ncolors 0 gives one filler", {.ncolors = 0, .background = {9}}, {0}},
      {"no background gives one filler",
       {.flags = rlefix::NO_BACKGROUND, .ncolors = 3, .background = {1, 2, 3}},
       {0}},
      {"colormap words as given",
       {.flags = rlefix::NO_BACKGROUND, .ncmap = 1, .cmaplen = 2, .colormap = {0x1234, 0xFF00}},
       {0, 0x34, 0x12, 0x00, 0xFF}},
      {"comments without COMMENT flag are not written",
       {.flags = rlefix::NO_BACKGROUND, .comments = {"a=b"}},
       {0}},
      {"even comment block, no filler",
       {.flags = rlefix::NO_BACKGROUND | rlefix::COMMENT, .comments = {"a=b"}},
       {0, 4, 0, 'a', '=', 'b', 0}},
      {"odd comment block, filler",
       {.flags = rlefix::NO_BACKGROUND | rlefix::COMMENT, .comments = {"ab"}},
       {0, 3, 0, 'a', 'b', 0, 0}},
      {"two comments",
       {.flags = rlefix::NO_BACKGROUND | rlefix::COMMENT, .comments = {"a", "b"}},
       {0, 4, 0, 'a', 0, 'b', 0}},
      {"raw comment block replaces comments",
       {.flags = rlefix::NO_BACKGROUND | rlefix::COMMENT, .comments = {"zzz"}, .comment_block = bytes{'x'}},
       {0, 1, 0, 'x', 0}},
      {"empty comment block", {.flags = rlefix::NO_BACKGROUND | rlefix::COMMENT}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure reported below, since all cases share the same lines.
    SCOPED_TRACE(c.name);
    const bytes got = rlefix::header_bytes(c.spec);
    ASSERT_GE(got.size(), 15u);
    EXPECT_EQ(bytes(got.begin() + 15, got.end()), c.tail);
  }
}

TEST(RleBuilder, ShortAndLongOperands) {
  // `want` holds just the bytes that follow the header. The cases sit on both sides of the limit
  // of one byte: a run of 256 has operand 255 and stays short, while one of 257 has operand 256
  // and needs the long form. Channel 300 is 0x012C, hence 2C 01.
  const struct {
    const char* name;
    // std::function gives the lambdas of the table one common type, though each lambda has a type
    // of its own.
    std::function<void(rlefix::builder&)> emit;
    bytes want;
  } cases[] = {
      {"255 fits the datum byte", [](auto& b) { b.skip_lines(255); }, {0x01, 0xFF}},
      {"256 needs the long form", [](auto& b) { b.skip_lines(256); }, {0x41, 0x00, 0x00, 0x01}},
      {"alpha channel is short", [](auto& b) { b.set_color(255); }, {0x02, 0xFF}},
      {"long SetColor", [](auto& b) { b.set_color(300); }, {0x42, 0x00, 0x2C, 0x01}},
      {"long SkipPixels", [](auto& b) { b.skip_pixels(0x1234); }, {0x43, 0x00, 0x34, 0x12}},
      {"RunData operand is count - 1", [](auto& b) { b.run_data(256, 9); }, {0x06, 0xFF, 0x09, 0x00}},
      {"long RunData", [](auto& b) { b.run_data(257, 9); }, {0x46, 0x00, 0x00, 0x01, 0x09, 0x00}},
      {"largest RunData", [](auto& b) { b.run_data(65536, 1); }, {0x46, 0x00, 0xFF, 0xFF, 0x01, 0x00}},
      {"odd ByteData gets a filler",
       [](auto& b) {
         b.byte_data({7, 8, 9});
       },
       {0x05, 0x02, 7, 8, 9, 0}},
      {"forced long form",
       [](auto& b) { b.long_form(true).skip_pixels(3).byte_data({1}); },
       {0x43, 0x00, 0x03, 0x00, 0x45, 0x00, 0x00, 0x00, 0x01, 0x00}},
      {"forced long form can be turned off",
       [](auto& b) { b.long_form(true).long_form(false).skip_lines(2); },
       {0x01, 0x02}},
      {"EOF has no operand", [](auto& b) { b.long_form(true).eof(); }, {0x07, 0x00}},
      {"raw bytes verbatim",
       [](auto& b) {
         b.raw({0x09, 0x01, 0x02});
       },
       {0x09, 0x01, 0x02}},
  };
  const rlefix::header_spec spec;
  // The same for all cases, as they build from one spec, so it can be made once and put before
  // each expected tail.
  const bytes header = rlefix::header_bytes(spec);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new builder for each case: long_form() stays in force until it is turned off and would
    // otherwise carry over to the cases after it.
    rlefix::builder b(spec);
    c.emit(b);
    EXPECT_EQ(b.bytes(), concat(header, c.want));
  }
}

TEST(RleBuilder, LongByteDataKeepsAllSamples) {
  // An even number of samples, so no filler is expected after them.
  const bytes samples(300, 0xAB);
  rlefix::builder b(rlefix::header_spec{});
  b.byte_data(samples);
  const bytes header = rlefix::header_bytes(rlefix::header_spec{});
  // 300 samples give operand 299, which is 0x012B: above 255, so the opcode carries the long bit
  // and the word follows as 2B 01.
  const bytes want = concat(concat(header, {0x45, 0x00, 0x2B, 0x01}), samples);
  EXPECT_EQ(b.bytes(), want);
}

// The largest values that can be encoded are an operand of 65535 and a count of 65536; these calls
// go one beyond them, or give a count of zero, which has no encoding because counts are stored
// less one.
TEST(RleBuilder, UnencodableOperandsThrow) {
  rlefix::builder b(rlefix::header_spec{});
  EXPECT_THROW(b.skip_lines(65536), std::invalid_argument);
  EXPECT_THROW(b.run_data(0, 1), std::invalid_argument);
  EXPECT_THROW(b.run_data(65537, 1), std::invalid_argument);
  EXPECT_THROW(b.byte_data(std::span<const uint8_t>{}), std::invalid_argument);
}

// Row order, alpha first, the run threshold of three and literal splitting.
TEST(RleEncode, WritesRowsBottomUpWithAlphaFirst) {
  // 4 columns by 2 rows, so each channel below holds 8 samples: colour channel 0 first, alpha
  // last, and within each the bottom row before the top one.
  rlefix::planar_image img{.width = 4, .height = 2, .ncolors = 1, .alpha = true};
  img.channels = {
      {5, 5, 5, 9, /* top row: */ 7, 4, 4, 4},
      {0, 0, 0, 0, /* top row: */ 1, 2, 3, 3},
  };
  // xsize 99 and 3 colours contradict the image on purpose: encode() must replace them with the
  // image's own, and keep xpos and the NO_BACKGROUND flag.
  rlefix::header_spec spec{.xpos = 3, .xsize = 99, .flags = rlefix::NO_BACKGROUND, .ncolors = 3};
  const bytes got = rlefix::encode(spec, img);

  // encode() took its own copy of the spec, so the changes it should have made are repeated here
  // to get the expected header.
  spec.xsize = 4;
  spec.ysize = 2;
  spec.ncolors = 1;
  spec.flags |= rlefix::ALPHA;
  // The two equal samples that end the top alpha row stay inside the literal, being fewer than the
  // three that make a run. In the top colour row the single 7 goes out before the run of 4s that
  // follows it.
  const bytes want = concat(rlefix::header_bytes(spec),
                            {0x02, 0xFF, 0x06, 0x03, 0x00, 0x00,                          // alpha: 4 x 0
                             0x02, 0x00, 0x06, 0x02, 0x05, 0x00, 0x05, 0x00, 0x09, 0x00,  // 3 x 5, then 9
                             0x01, 0x01, 0x02, 0xFF, 0x05, 0x03, 0x01, 0x02, 0x03, 0x03,  // alpha: literal
                             0x02, 0x00, 0x05, 0x00, 0x07, 0x00, 0x06, 0x02, 0x04, 0x00,  // 7, then 3 x 4
                             0x07, 0x00});
  EXPECT_EQ(got, want);
}

TEST(RleEncode, RejectsChannelsThatDoNotMatchTheImage) {
  rlefix::planar_image img{.width = 2, .height = 1, .ncolors = 1, .alpha = true};
  // One channel where the alpha flag asks for two.
  img.channels = {{1, 2}};
  EXPECT_THROW(rlefix::encode({}, img), std::invalid_argument);
  // The number of channels is now right, but the alpha channel holds one sample where the 2 x 1
  // image needs two.
  img.channels = {{1, 2}, {3}};
  EXPECT_THROW(rlefix::encode({}, img), std::invalid_argument);
}

// A plain PGM with all its samples on one line. That line has 2 * count - 1 characters before its
// newline: 35 samples give 69 and 36 give 71, which lie on either side of the limit of 70.
bytes plain_row(int count) {
  std::string s = "P2\n" + std::to_string(count) + " 1\n9\n";
  for (int i = 0; i < count; ++i) s += i == 0 ? "1" : " 1";
  return text(s + "\n");
}

// The header lines of a one-sample grayscale PAM, to be altered one at a time.
const std::string pam_lines = "WIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n";

// Changes the first match and no other; an empty `to` deletes it. Throwing when there is no match
// keeps a mistyped case from running on an unaltered header and testing something else than its
// name says.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at == std::string::npos) throw std::invalid_argument("no '" + from + "' to replace");
  return s.replace(at, from.size(), to);
}

// A PAM image: the magic number, `lines`, ENDHDR and the raster bytes.
bytes pam(const std::string& lines, const bytes& raster = {7}) {
  // `lines` must end with a newline, or ENDHDR would join its last line. The default raster is the
  // one byte that pam_lines describes, so a case that raises WIDTH to 2 or MAXVAL to 256 without
  // giving a raster of its own is one byte short.
  return concat(text("P7\n" + lines + "ENDHDR\n"), raster);
}

// A refusal alone is not enough to pass: the error must also name the expected reason, so a file
// turned down for some other fault still fails its case.
TEST(PnmCheck, Rejects) {
  // The rest of a file is kept right where it could hide the fault under test. MAXVAL 65536 comes
  // with two raster bytes, as a wide sample would need, and the black and white case holds sample
  // 1, so that the maxval is what is wrong. In the 16-bit case 03 E9 is 1001, one above its maxval
  // of 1000.
  const struct {
    const char* name;
    bytes file;
    const char* reason;  // part of the error
  } cases[] = {
      {"bad magic", text("P4 1 1\n\x80"), "bad magic"},
      {"P7 without a newline after the magic", text("P7 1 1 255\n\x01"), "P7 not followed by a newline"},
      {"unknown magic", text("P8\n1 1 255\n\x01"), "bad magic"},
      {"no space after magic", text("P51 1 255\n\x01"), "missing whitespace"},
      {"negative width", text("P5 -1 1 255\n"), "expected width"},
      {"maxval 0", concat(text("P5 1 1 0\n"), {0}), "outside 1..65535"},
      {"maxval 65536", concat(text("P5 1 1 65536\n"), {0, 0}), "outside 1..65535"},
      {"missing header field", text("P5 1 1\n"), "expected maxval"},
      {"maxval not followed by whitespace", text("P5 1 1 255\x01"), "not followed by a whitespace"},
      {"comment in place of the raster separator", text("P5 1 1 255#c\n\x01"),
       "not followed by a whitespace"},
      {"truncated raw", concat(text("P5\n2 2\n255\n"), {1, 2, 3}), "raster truncated"},
      {"truncated 16-bit raw", concat(text("P6 1 1 65535\n"), {0, 1, 0, 2, 0}), "raster truncated"},
      {"trailing byte after raw", concat(text("P5\n2 1\n255\n"), {1, 2, 3}), "trailing bytes"},
      {"trailing newline after raw", concat(text("P5\n2 1\n255\n"), {1, 2, '\n'}), "trailing bytes"},
      {"raw sample above maxval", concat(text("P5 2 1 7\n"), {7, 8}), "sample 1 above maxval"},
      {"16-bit raw sample above maxval", concat(text("P5 1 1 1000\n"), {0x03, 0xE9}), "above maxval"},
      {"plain sample above maxval", text("P2 2 1 7\n7 8\n"), "sample 1 above maxval"},
      {"plain too few samples", text("P3 1 1 255\n1 2\n"), "truncated after 2 samples"},
      {"plain too many samples", text("P2 1 1 255\n1 2\n"), "trailing data"},
      {"plain trailing garbage", text("P2 1 1 255\n1\nx"), "trailing data"},
      {"plain samples run together", text("P2 2 1 255\n1,2\n"), "not separated"},
      {"plain comment in the raster", text("P2 2 1 255\n1 # c\n2\n"), "expected sample"},
      {"plain line over 70 characters", plain_row(36), "longer than 70"},
      {"two images", concat(text("P5 1 1 255\n\x01"), text("P5 1 1 255\n\x01")), "trailing bytes"},

      {"PAM without WIDTH", pam(replaced(pam_lines, "WIDTH 1\n", "")), "without WIDTH"},
      {"PAM without MAXVAL", pam(replaced(pam_lines, "MAXVAL 255\n", "")), "without MAXVAL"},
      {"PAM without TUPLTYPE", pam(replaced(pam_lines, "TUPLTYPE GRAYSCALE\n", "")), "without TUPLTYPE"},
      {"PAM HEIGHT twice", pam(pam_lines + "HEIGHT 1\n"), "HEIGHT given twice"},
      {"PAM TUPLTYPE twice", pam(pam_lines + "TUPLTYPE GRAYSCALE\n"), "TUPLTYPE given twice"},
      {"PAM TUPLTYPE without a value", pam(replaced(pam_lines, "TUPLTYPE GRAYSCALE", "TUPLTYPE  ")),
       "without a value"},
      {"PAM unknown line", pam(pam_lines + "COLORS 1\n"), "unknown PAM header line 'COLORS'"},
      {"PAM keyword in lower case", pam(replaced(pam_lines, "WIDTH", "width")), "unknown PAM header line"},
      {"PAM header without ENDHDR", concat(text("P7\n" + pam_lines), {7}), "without ENDHDR"},
      {"PAM ENDHDR with data", concat(text("P7\n" + pam_lines + "ENDHDR 1\n"), {7}), "ENDHDR followed"},
      {"PAM negative width", pam(replaced(pam_lines, "WIDTH 1", "WIDTH -1")), "WIDTH needs one decimal"},
      {"PAM number with junk", pam(replaced(pam_lines, "HEIGHT 1", "HEIGHT 1x")), "HEIGHT needs one decimal"},
      {"PAM two numbers", pam(replaced(pam_lines, "DEPTH 1", "DEPTH 1 1")), "DEPTH needs one decimal"},
      {"PAM no number", pam(replaced(pam_lines, "WIDTH 1", "WIDTH")), "WIDTH needs one decimal"},
      {"PAM number too large", pam(replaced(pam_lines, "WIDTH 1", "WIDTH 99999999999")), "WIDTH too large"},
      {"PAM MAXVAL 0", pam(replaced(pam_lines, "MAXVAL 255", "MAXVAL 0")), "outside 1..65535"},
      {"PAM MAXVAL 65536", pam(replaced(pam_lines, "MAXVAL 255", "MAXVAL 65536"), {0, 7}),
       "outside 1..65535"},
      {"PAM DEPTH 0",
       pam(replaced(pam_lines, "DEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE", "DEPTH 0\nMAXVAL 255\nTUPLTYPE X")),
       "DEPTH 0 out of range"},
      {"PAM standard type with the wrong depth", pam(replaced(pam_lines, "GRAYSCALE", "RGB_ALPHA")),
       "RGB_ALPHA needs DEPTH 4, not 1"},
      {"PAM black and white above maxval 1", pam(replaced(pam_lines, "GRAYSCALE", "BLACKANDWHITE"), {1}),
       "needs MAXVAL 1"},
      {"PAM truncated raster", pam(replaced(pam_lines, "WIDTH 1", "WIDTH 2")), "raster truncated"},
      {"PAM 16-bit truncated raster", pam(replaced(pam_lines, "MAXVAL 255", "MAXVAL 256")),
       "raster truncated"},
      {"PAM trailing byte", pam(pam_lines, {7, 7}), "trailing bytes"},
      {"PAM sample above maxval", pam(replaced(pam_lines, "MAXVAL 255", "MAXVAL 6")),
       "sample 0 above maxval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(pnmcheck::parse(c.file, &error));
    // Looks for a part of the message, so its other words may change freely. The full text is
    // printed on failure, and an empty error fails as well.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// What a parsed image says about itself, samples apart (a view into it).
struct shape {
  // The digit after the P of the magic number, as a character: '5' and not 5.
  char format;
  int width, height, maxval, depth;
  // Points into the image's own string, so a shape must not outlive the image it was taken from.
  // In the expected shapes it points to a string literal, which lasts as long as the program.
  std::string_view tupltype;

  // EXPECT_EQ compares whole shapes with this; the view is compared by its characters, not by its
  // address.
  bool operator==(const shape&) const = default;
};

// Call it on an image held in a variable, as the tests below do: the type name of a temporary
// would be gone after the statement.
shape shape_of(const pnmcheck::image& img) {
  return {img.format, img.width, img.height, img.maxval, img.depth, img.tupltype};
}

// GoogleTest finds this operator through the namespace of shape and prints a failed comparison
// with it, for example as P5 2x1 maxval 255 depth 1 ''.
std::ostream& operator<<(std::ostream& out, const shape& s) {
  return out << 'P' << s.format << ' ' << s.width << 'x' << s.height << " maxval " << s.maxval << " depth "
             << s.depth << " '" << s.tupltype << "'";
}

TEST(PnmCheck, Accepts) {
  // Samples are listed in file order, the channels of a pixel side by side. Two raster bytes make
  // one sample when maxval is above 255, high byte first: 1, 2 is 0x0102. In the tab case exactly
  // one byte separates maxval from the raster, so the bytes after it are samples even though they
  // look like header text. An image of zero width or height is accepted and has no samples.
  const struct {
    const char* name;
    bytes file;
    shape want;
    std::vector<uint32_t> samples;
  } cases[] = {
      {"P5 with header comments",
       concat(text("P5\n# a comment\n2 1 #more\n255\n"), {0, 255}),
       {'5', 2, 1, 255, 1, ""},
       {0, 255}},
      {"P6 16-bit big-endian",
       concat(text("P6 1 1 65535\n"), {1, 2, 3, 4, 5, 6}),
       {'6', 1, 1, 65535, 3, ""},
       {0x0102, 0x0304, 0x0506}},
      {"P6 whitespace byte after maxval may be a digit-like byte",
       concat(text("P6 1 1 255\t"), {'1', ' ', '\n'}),
       {'6', 1, 1, 255, 3, ""},
       {'1', ' ', '\n'}},
      {"P2 rows top first", text("P2\n2 2\n10\n1 2\n3 10\n"), {'2', 2, 2, 10, 1, ""}, {1, 2, 3, 10}},
      {"P3 with trailing whitespace",
       text("P3 1 1 255\n 1\t2\r\n3 \n\n"),
       {'3', 1, 1, 255, 3, ""},
       {1, 2, 3}},
      {"zero width", text("P5 0 3 255\n"), {'5', 0, 3, 255, 1, ""}, {}},
      {"zero height plain", text("P3 4 0 255\n"), {'3', 4, 0, 255, 3, ""}, {}},
      {"plain line of exactly 70 characters",
       plain_row(35),
       {'2', 35, 1, 9, 1, ""},
       std::vector<uint32_t>(35, 1)},

      {"PAM RGB_ALPHA",
       pam("WIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n", {1, 2, 3, 4, 5, 6, 7, 8}),
       {'7', 2, 1, 255, 4, "RGB_ALPHA"},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"PAM GRAYSCALE_ALPHA 16-bit big-endian",
       pam("WIDTH 1\nHEIGHT 2\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\n",
           {1, 2, 3, 4, 0, 5, 0xFF, 0xFF}),
       {'7', 1, 2, 65535, 2, "GRAYSCALE_ALPHA"},
       {0x0102, 0x0304, 5, 0xFFFF}},
      {"PAM lines in any order, with comments, blank lines and blanks",
       pam("# made by hand\nTUPLTYPE \t my type \nMAXVAL 10\n\n  DEPTH 3\nHEIGHT 1\nWIDTH 1\n", {0, 9, '\n'}),
       {'7', 1, 1, 10, 3, "my type"},
       {0, 9, '\n'}},
      {"PAM zero height",
       pam("WIDTH 5\nHEIGHT 0\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n", {}),
       {'7', 5, 0, 1, 1, "BLACKANDWHITE"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto img = pnmcheck::parse(c.file, &error);
    // Stops the test when there is no image, since the lines below dereference it.
    ASSERT_TRUE(img) << error;
    EXPECT_EQ(shape_of(*img), c.want);
    // channels() has to agree with the depth for the older formats too, which have no DEPTH line:
    // 1 for grayscale and 3 for colour.
    EXPECT_EQ(img->channels(), c.want.depth);
    EXPECT_EQ(img->samples, c.samples);
  }
}

// Raw rasters end at their last sample's byte, plain ones at white space;
// the next image starts right there.
TEST(PnmCheck, StreamOfImages) {
  const bytes pgm_plain = text("P2 2 1 9\n1 9\n");
  const bytes ppm_raw = concat(text("P6 1 1 255\n"), {'\n', 'P', '5'});  // samples that look like text
  // MAXVAL 300 makes samples two bytes wide, and 01 2C is 300 itself, the largest value allowed
  // here.
  const bytes pam_raw =
      pam("WIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 300\nTUPLTYPE GRAYSCALE_ALPHA\n", {1, 0x2C, 0, 0});
  // The single sample is a space, value 32. A reader that skipped white space after the header or
  // at the end of the stream would lose it.
  const bytes pgm_raw = concat(text("P5 1 1 255\n"), {' '});

  std::string error;
  // Plain and raw images are mixed so that both kinds of raster end are followed by another image.
  // A reader that takes one byte too many or too few does not find the next magic number.
  const auto images =
      pnmcheck::parse_stream(concat(concat(concat(pgm_plain, ppm_raw), pam_raw), pgm_raw), &error);
  ASSERT_TRUE(images) << error;
  // Must hold before the four images are indexed below.
  ASSERT_EQ(images->size(), 4u);
  // The outer parentheses keep the preprocessor from splitting the braces into macro arguments at
  // their commas.
  EXPECT_EQ(shape_of((*images)[0]), (shape{'2', 2, 1, 9, 1, ""}));
  EXPECT_EQ((*images)[0].samples, (std::vector<uint32_t>{1, 9}));
  EXPECT_EQ(shape_of((*images)[1]), (shape{'6', 1, 1, 255, 3, ""}));
  EXPECT_EQ((*images)[1].samples, (std::vector<uint32_t>{'\n', 'P', '5'}));
  EXPECT_EQ(shape_of((*images)[2]), (shape{'7', 1, 1, 300, 2, "GRAYSCALE_ALPHA"}));
  EXPECT_EQ((*images)[2].samples, (std::vector<uint32_t>{300, 0}));
  EXPECT_EQ(shape_of((*images)[3]), (shape{'5', 1, 1, 255, 1, ""}));
  // The braces make a vector of one element with the value 32; parentheses would have made 32
  // zeros.
  EXPECT_EQ((*images)[3].samples, std::vector<uint32_t>{' '});

  // One image is a stream too, and a plain one may end without white space.
  const auto single = pnmcheck::parse_stream(text("P2 1 1 9\n4"), &error);
  ASSERT_TRUE(single) << error;
  EXPECT_EQ(single->size(), 1u);
}

TEST(PnmCheck, StreamRejects) {
  // 11 header bytes and one sample, 12 in all, so whatever follows this image starts at byte 12.
  const bytes pgm_raw = concat(text("P5 1 1 255\n"), {7});
  // In the messages images are counted from 1 and bytes from 0. The plain image with junk also
  // ends at byte 12: 9 bytes of header, the sample and two newlines, which are passed over as
  // white space. After a raw image a newline is not passed over and is taken for the start of a
  // second image.
  const struct {
    const char* name;
    bytes stream;
    const char* reason;  // part of the error
  } cases[] = {
      {"empty", {}, "no image"},
      {"newline after a raw image", concat(pgm_raw, {'\n'}), "image 2 at byte 12: bad magic"},
      {"junk after a plain image", concat(text("P2 1 1 9\n1\n\n"), text("junk")),
       "image 2 at byte 12: bad magic"},
      {"plain raster runs into the next image", concat(text("P2 1 1 9\n1"), pgm_raw),
       "no white space after image 1"},
      {"extra byte between raw images", concat(concat(pgm_raw, {7}), pgm_raw),
       "image 2 at byte 12: bad magic"},
      {"second image truncated", concat(pgm_raw, text("P5 2 1 255\n\x01")),
       "image 2 at byte 12: raster truncated"},
      {"white space before the first image", concat(text("\n"), pgm_raw), "image 1 at byte 0: bad magic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(pnmcheck::parse_stream(c.stream, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// A child is started with each option of the test's in force, and nothing
// of the test's own state: not its ignored SIGPIPE, not the signals it
// blocks while starting the child.
TEST(RunProgram, ChildGetsItsOptionsAndNoneOfTheTestsState) {
  // Declared before what uses it, so the directory and the output file in it are removed after the
  // last check has read them.
  const testfiles::temp_dir dir;
  const std::string out_file = dir.file("out");
  runprog::options plain;
  runprog::options to_file;
  to_file.stdout_path = out_file;
  runprog::options in_dir;
  in_dir.working_directory = dir.path().string();
  runprog::options limited;
  // 300 MiB is 307200 KiB, the unit in which the shell's ulimit -v prints it in the limits case.
  limited.address_space_limit = std::size_t{300} << 20;
  limited.open_files_limit = 50;
  runprog::options hooked;
  // Runs in the child after its standard error has been connected to the pipe, so the text arrives
  // in the result's err, ahead of anything the program writes there. Having a hook also makes
  // run() fork instead of sharing memory.
  hooked.before_start = [] { return write(2, "hook\n", 5) == 5; };
  runprog::options hook_fails;
  // The child then exits with status 126 before the program starts, which is why the case expects
  // no output.
  hook_fails.before_start = [] { return false; };
  const struct {
    const char* name;
    std::string script;
    std::string input;
    // A reference to one of the options above, which must stay alive as long as the table does.
    const runprog::options& opts;
    int exit_code;
    int signal;
    std::string out;
    std::string err;
  } cases[] = {
      {"input, output, error and status", "cat; echo said >&2; exit 3", "in\n", plain, 3, 0, "in\n",
       "said\n"},
      {"output to a file", "echo to-file; echo e >&2", "", to_file, 0, 0, "", "e\n"},
      {"working directory", "pwd", "", in_dir, 0, 0, dir.path().string() + "\n", ""},
      {"limits", "ulimit -v; ulimit -n", "", limited, 0, 0, "307200\n50\n", ""},
      {"SIGPIPE not ignored, no signal blocked",
       "status() { sed -n \"s/^$1:[[:space:]]*//p\" /proc/$$/status; }; "
       "echo $(( 0x$(status SigIgn) >> 12 & 1 )) $(status SigBlk)",
       "", plain, 0, 0, "0 0000000000000000\n", ""},
      {"ended by a signal", "kill -TERM $$", "", plain, -1, SIGTERM, "", ""},
      {"a hook before the start", "echo ran", "", hooked, 0, 0, "ran\n", "hook\n"},
      {"a hook that fails", "echo ran", "", hook_fails, 126, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const runprog::result r = runprog::run({"/bin/sh", "-c", c.script}, c.input, c.opts);
    // Shows what the shell wrote to its standard error, which tends to say why a status is wrong.
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // In the case that writes to a file the captured output was empty; this shows that the text went
  // to the file instead.
  EXPECT_EQ(testfiles::read_file(out_file), "to-file\n");
}

TEST(RunProgram, MissingProgramIsStatus127) {
  // The child cannot open the path, falls through to execv(), which fails too, and exits with 127,
  // the status a shell gives for a command it cannot find. run() itself does not throw, since the
  // child did start.
  EXPECT_EQ(runprog::run({"/nonexistent/program"}).exit_code, 127);
}

// A megabyte through a child that reads all of it, and through one that
// stops after a byte: neither blocks the test nor kills it with SIGPIPE.
TEST(RunProgram, LargeInputReadWholeOrInPart) {
  // Far more than a pipe holds by default, so run() has to write and read by turns. If it wrote
  // everything first, cat would block on its full output pipe and stop reading, and both would
  // wait forever.
  const std::string input(std::size_t{1} << 20, 'x');
  EXPECT_EQ(runprog::run({"/bin/cat"}, input).out, input);
  // Once head has exited, writing to its pipe fails with EPIPE. run() ignores SIGPIPE, so it sees
  // the error, closes the pipe and goes on to collect the output and the status.
  const runprog::result part = runprog::run({"/usr/bin/head", "-c", "1"}, input);
  EXPECT_EQ(part.out, "x");
  EXPECT_EQ(part.exit_code, 0);
}

// Programs started from several threads at once each get their own
// arguments and their own output.
TEST(RunProgram, ThreadsStartProgramsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 10;
  // One counter for each thread, so no lock is needed. The vector has its full size before the
  // threads start and does not move its elements while they hold a reference to it.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run;
    // `wrong` can be captured by reference because it outlives them.
    threads.emplace_back([t, &wrong] {
      for (int k = 0; k < kRuns; ++k) {
        // Different for each run, such as 2-7 for the eighth run of the third thread, so an
        // argument or output that strayed from another run is noticed.
        const std::string word = std::to_string(t) + "-" + std::to_string(k);
        const runprog::result r = runprog::run({"/bin/echo", word});
        if (r.out != word + "\n" || r.exit_code != 0) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  // The counters may be read only after this, and a std::thread destroyed without being joined
  // would end the program.
  for (std::thread& thread : threads) thread.join();
  // Comparing the whole vector shows on failure which threads went wrong and how often.
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

// What zlib's gzip reader makes of `stream`, which must end where the
// stream does (its checksum and length are checked by zlib at the end).
std::optional<bytes> gunzip(const bytes& stream) {
  // Zeroed, because inflateInit2 reads the allocator fields and the input pointer; null allocators
  // select zlib's own.
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper and nothing else, so a stream in
  // zlib's own format or bare deflate data is refused.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  // The field is not const in zlib's default declarations, though inflate does not write to its
  // input.
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  bytes out;
  uint8_t buffer[65536];
  int status = Z_OK;
  // Z_OK means that there was progress but no end yet. A truncated stream leaves the loop as well:
  // with no input left and nothing more to write, inflate returns Z_BUF_ERROR.
  while (status == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    // The buffer is filled anew in each round, and avail_out says how much of it was left unused,
    // so just the part before that is copied.
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  // Input left over after the end of the stream counts as a failure, be it stray bytes or a second
  // gzip member.
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  // Comes before either return, so that zlib's state is freed for a bad stream as well.
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

TEST(CompressFixture, GzipRepeatedHoldsTheStartAndEveryRepetition) {
  const bytes image = text("RLE image header and data");
  bytes pattern;
  // Longer than the 32768 bytes deflate can refer back to, so one repetition cannot simply be
  // copied from the one before. Positions divisible by 7 hold the low byte of k, for example 3 at
  // k = 259, and the others hold 2.
  for (int k = 0; k < 100000; ++k) pattern.push_back(static_cast<uint8_t>(k % 7 == 0 ? k : 2));
  // With zero repetitions the content is the start alone, whatever `repeated` holds. When there is
  // no start either, the result must still be a complete gzip stream, one that unpacks to nothing.
  const struct {
    const char* name;
    bytes start;
    bytes repeated;
    uint64_t times;
  } cases[] = {
      {"zeros after a start", image, bytes(std::size_t{1} << 20, 0), 5},
      {"a pattern, no start", {}, pattern, 3},
      {"once", image, pattern, 1},
      {"never", image, pattern, 0},
      {"nothing", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected content is put together by plain copying, independently of how the fixture
    // arrives at its compressed form.
    bytes expected = c.start;
    for (uint64_t k = 0; k < c.times; ++k)
      expected.insert(expected.end(), c.repeated.begin(), c.repeated.end());
    const std::optional<bytes> content = gunzip(rlefix::gzip_repeated(c.start, c.repeated, c.times));
    // Fails when the stream is damaged, cut short or followed by other bytes; empty content is
    // still a value and passes.
    ASSERT_TRUE(content);
    // The comparison is made inside EXPECT_TRUE, so a failure prints the two sizes and not
    // contents that run to more than five million bytes.
    EXPECT_TRUE(*content == expected) << content->size() << " bytes, not " << expected.size();
  }
}

}  // namespace

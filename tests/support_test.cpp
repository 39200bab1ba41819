// Checks of the test support code where a slip would silently weaken every
// test that relies on it: byte layout of built files and the strictness of
// the PGM/PPM checker.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pnm_check.h"
#include "rle_build.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes concat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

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
  const bytes want = {0x52, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x02,
                      0x01, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x05, 0x01, 0x0A, 0x14,
                      0x01, 0x01, 0x02, 0x00, 0x06, 0x01, 0x1E, 0x00, 0x07, 0x00};
  EXPECT_EQ(got, want);
}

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
  const bytes want = {0x52, 0xCC, 0xFE, 0xFF, 0x04, 0x03, 0xFF, 0xFF,
                      0x02, 0x01, 0xF5, 0x03, 0x07, 0x02, 0x09};
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(bytes(got.begin(), got.begin() + 15), want);
}

// What follows the 15 fixed bytes: background (with its filler rule),
// colormap and comment block (with its own filler rule).
TEST(RleBuilder, HeaderTail) {
  using rlefix::header_spec;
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
    SCOPED_TRACE(c.name);
    const bytes got = rlefix::header_bytes(c.spec);
    ASSERT_GE(got.size(), 15u);
    EXPECT_EQ(bytes(got.begin() + 15, got.end()), c.tail);
  }
}

TEST(RleBuilder, ShortAndLongOperands) {
  const struct {
    const char* name;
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
  const bytes header = rlefix::header_bytes(spec);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rlefix::builder b(spec);
    c.emit(b);
    EXPECT_EQ(b.bytes(), concat(header, c.want));
  }
}

TEST(RleBuilder, LongByteDataKeepsAllSamples) {
  const bytes samples(300, 0xAB);
  rlefix::builder b(rlefix::header_spec{});
  b.byte_data(samples);
  const bytes header = rlefix::header_bytes(rlefix::header_spec{});
  const bytes want = concat(concat(header, {0x45, 0x00, 0x2B, 0x01}), samples);
  EXPECT_EQ(b.bytes(), want);
}

TEST(RleBuilder, UnencodableOperandsThrow) {
  rlefix::builder b(rlefix::header_spec{});
  EXPECT_THROW(b.skip_lines(65536), std::invalid_argument);
  EXPECT_THROW(b.run_data(0, 1), std::invalid_argument);
  EXPECT_THROW(b.run_data(65537, 1), std::invalid_argument);
  EXPECT_THROW(b.byte_data(std::span<const uint8_t>{}), std::invalid_argument);
}

// Row order, alpha first, the run threshold of three and literal splitting.
TEST(RleEncode, WritesRowsBottomUpWithAlphaFirst) {
  rlefix::planar_image img{.width = 4, .height = 2, .ncolors = 1, .alpha = true};
  img.channels = {
      {5, 5, 5, 9, /* top row: */ 7, 4, 4, 4},
      {0, 0, 0, 0, /* top row: */ 1, 2, 3, 3},
  };
  rlefix::header_spec spec{.xpos = 3, .xsize = 99, .flags = rlefix::NO_BACKGROUND, .ncolors = 3};
  const bytes got = rlefix::encode(spec, img);

  spec.xsize = 4;
  spec.ysize = 2;
  spec.ncolors = 1;
  spec.flags |= rlefix::ALPHA;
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
  img.channels = {{1, 2}};
  EXPECT_THROW(rlefix::encode({}, img), std::invalid_argument);
  img.channels = {{1, 2}, {3}};
  EXPECT_THROW(rlefix::encode({}, img), std::invalid_argument);
}

bytes plain_row(int count) {
  std::string s = "P2\n" + std::to_string(count) + " 1\n9\n";
  for (int i = 0; i < count; ++i) s += i == 0 ? "1" : " 1";
  return text(s + "\n");
}

TEST(PnmCheck, Rejects) {
  const struct {
    const char* name;
    bytes file;
  } cases[] = {
      {"bad magic", text("P4 1 1\n\x80")},
      {"unknown magic", text("P7 1 1 255\n\x01")},
      {"no space after magic", text("P51 1 255\n\x01")},
      {"negative width", text("P5 -1 1 255\n")},
      {"maxval 0", concat(text("P5 1 1 0\n"), {0})},
      {"maxval 65536", concat(text("P5 1 1 65536\n"), {0, 0})},
      {"missing header field", text("P5 1 1\n")},
      {"maxval not followed by whitespace", text("P5 1 1 255\x01")},
      {"comment in place of the raster separator", text("P5 1 1 255#c\n\x01")},
      {"truncated raw", concat(text("P5\n2 2\n255\n"), {1, 2, 3})},
      {"truncated 16-bit raw", concat(text("P6 1 1 65535\n"), {0, 1, 0, 2, 0})},
      {"trailing byte after raw", concat(text("P5\n2 1\n255\n"), {1, 2, 3})},
      {"trailing newline after raw", concat(text("P5\n2 1\n255\n"), {1, 2, '\n'})},
      {"raw sample above maxval", concat(text("P5 2 1 7\n"), {7, 8})},
      {"16-bit raw sample above maxval", concat(text("P5 1 1 1000\n"), {0x03, 0xE9})},
      {"plain sample above maxval", text("P2 2 1 7\n7 8\n")},
      {"plain too few samples", text("P3 1 1 255\n1 2\n")},
      {"plain too many samples", text("P2 1 1 255\n1 2\n")},
      {"plain trailing garbage", text("P2 1 1 255\n1\nx")},
      {"plain samples run together", text("P2 2 1 255\n1,2\n")},
      {"plain comment in the raster", text("P2 2 1 255\n1 # c\n2\n")},
      {"plain line over 70 characters", plain_row(36)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(pnmcheck::parse(c.file, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(PnmCheck, Accepts) {
  const struct {
    const char* name;
    bytes file;
    char format;
    int width, height, maxval;
    std::vector<uint32_t> samples;
  } cases[] = {
      {"P5 with header comments",
       concat(text("P5\n# a comment\n2 1 #more\n255\n"), {0, 255}),
       '5',
       2,
       1,
       255,
       {0, 255}},
      {"P6 16-bit big-endian",
       concat(text("P6 1 1 65535\n"), {1, 2, 3, 4, 5, 6}),
       '6',
       1,
       1,
       65535,
       {0x0102, 0x0304, 0x0506}},
      {"P6 whitespace byte after maxval may be a digit-like byte",
       concat(text("P6 1 1 255\t"), {'1', ' ', '\n'}),
       '6',
       1,
       1,
       255,
       {'1', ' ', '\n'}},
      {"P2 rows top first", text("P2\n2 2\n10\n1 2\n3 10\n"), '2', 2, 2, 10, {1, 2, 3, 10}},
      {"P3 with trailing whitespace", text("P3 1 1 255\n 1\t2\r\n3 \n\n"), '3', 1, 1, 255, {1, 2, 3}},
      {"zero width", text("P5 0 3 255\n"), '5', 0, 3, 255, {}},
      {"zero height plain", text("P3 4 0 255\n"), '3', 4, 0, 255, {}},
      {"plain line of exactly 70 characters", plain_row(35), '2', 35, 1, 9, std::vector<uint32_t>(35, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto img = pnmcheck::parse(c.file, &error);
    ASSERT_TRUE(img) << error;
    EXPECT_EQ(img->format, c.format);
    EXPECT_EQ(img->width, c.width);
    EXPECT_EQ(img->height, c.height);
    EXPECT_EQ(img->maxval, c.maxval);
    EXPECT_EQ(img->samples, c.samples);
  }
}

}  // namespace

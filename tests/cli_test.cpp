// End-to-end checks of the built converter's command line, header report and
// error handling: each test runs the program as a shell would and judges its
// exit status, standard error and standard output.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "marked_colormap.h"
#include "pnm_check.h"
#include "rle_build.h"
#include "run_program.h"
#include "run_rleconv.h"
#include "test_files.h"

namespace {

using bytes = std::vector<uint8_t>;
using arg_lists = std::vector<std::vector<std::string>>;
namespace fs = std::filesystem;
using runprog::rleconv;
using testfiles::as_bytes;
using testfiles::as_text;
using testfiles::read_file;
using testfiles::temp_dir;
using testfiles::write_file;

// A message of the program's own: one line, naming the program.
void expect_one_message_line(const std::string& err) {
  // The count and the ending work together: exactly one newline, and it is the last character, so
  // a second line or a message cut short of its newline both fail.
  EXPECT_TRUE(err.starts_with("rleconv: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
}

// A 5x3 image header; with ncmap 3 it carries a colormap of 2^cmaplen entries.
rlefix::header_spec fixture(uint8_t ncolors, uint8_t ncmap, uint8_t flags, std::vector<uint8_t> background,
                            uint8_t cmaplen = 0, std::vector<std::string> comments = {}) {
  // The spec is built from its defaults, so fields not set here, such as the position and
  // pixelbits, keep them until a caller overrides them.
  rlefix::header_spec s;
  s.xsize = 5;
  s.ysize = 3;
  s.ncolors = ncolors;
  s.ncmap = ncmap;
  s.cmaplen = cmaplen;
  s.flags = flags;
  s.background = std::move(background);
  // A map is filled in for three map channels and for no other count; a test that wants a
  // different ncmap has to set the colormap itself, as UnsupportedChannels does.
  if (ncmap == 3) s.colormap = rlefix::marked_colormap(cmaplen);
  s.comments = std::move(comments);
  return s;
}

// Works on its own copy of the spec, so it can wrap a fixture() call directly inside a table row.
rlefix::header_spec placed(rlefix::header_spec s, int16_t xpos, int16_t ypos) {
  s.xpos = xpos;
  s.ypos = ypos;
  return s;
}

// Replaces the 5x3 size after the fact; the GrayZeroWidth row uses it to get an image with no
// columns but four rows.
rlefix::header_spec sized(rlefix::header_spec s, uint16_t width, uint16_t height) {
  s.xsize = width;
  s.ysize = height;
  return s;
}

// The header and nothing but the end mark: every pixel is empty.
bytes header_only(const rlefix::header_spec& s) { return rlefix::builder(s).eof().bytes(); }

// Rows are given bottom first, as RLE stores them: 10 20 30 is the bottom row, so a converted
// picture reads 40 50 60 and then 10 20 30. The header has no background flag and no alpha, which
// is why its report is the "non-background pixels" one.
bytes small_gray() {
  rlefix::planar_image img{3, 2, 1, false, {{10, 20, 30, 40, 50, 60}}};
  return rlefix::encode(rlefix::header_spec{}, img);
}

constexpr uint8_t kNoBackground = rlefix::NO_BACKGROUND;
constexpr uint8_t kClearFirst = rlefix::CLEARFIRST;
constexpr uint8_t kAlpha = rlefix::ALPHA;
constexpr uint8_t kComment = rlefix::COMMENT;

// ---- the header report ------------------------------------------------------

struct report_case {
  // Becomes the last part of the googletest name, so it has to be unique in the table and made of
  // letters, digits or underscores.
  std::string name;
  rlefix::header_spec header;
  // The complete standard error of a header dump, compared byte for byte.
  std::string report;
  // The line a verbose conversion adds after the report. It also tells the tests which picture to
  // expect: kPgm means one channel, anything else means three.
  std::string progress;
};

// These strings must stay above kReports. Objects with dynamic initialization in one source file
// are built in order of definition, and the table concatenates them while it is being built.
const std::string kGray = "Grayscale image.\n";
const std::string kRgb = "24 bit color image, no colormap.\n";
const std::string kNoAlpha = "No alpha channel.\n";
const std::string kHasAlpha = "Alpha channel exists!\n";
// The three background sentences carry no newline because some rows continue the same line with
// the background value, the mapped colour or both.
const std::string kAllPixels = "Use all pixels, ignore background color.";
const std::string kKeepBackground = "Use only non-background pixels, ignore background color.";
const std::string kClearToBackground = "Use only non-background pixels, clear to background color (default).";
const std::string kPgm = "Writing pgm file.\n";
const std::string kPpm = "Writing ppm file.\n";

// Flags pick the sentence: kNoBackground all pixels, zero keep, kClearFirst clear. Clearing adds
// the raw background values, and a colormap adds the looked-up colour in parentheses when clearing
// or not. A mapped gray looks up one value in all three channels, so 5 in the 8-entry map gives
// (51 52 53). An RGB image looks up each value in its own channel: 1 9 3 gives (11 0 33), since 9
// lies outside 8 entries and counts as 0. Comments follow, one to a line.
const report_case kReports[] = {
    {"GrayAllPixels", fixture(1, 0, kNoBackground, {}),
     "Image size: 5x3\n" + kGray + kNoAlpha + kAllPixels + "\n", kPgm},
    {"GrayKeepBackgroundAlphaComments", fixture(1, 0, kAlpha | kComment, {7}, 0, {"by=test", "note"}),
     "Image size: 5x3\n" + kGray + kHasAlpha + kKeepBackground + "\nby=test\nnote\n", kPgm},
    {"GrayClearToBackground", fixture(1, 0, kClearFirst, {7}),
     "Image size: 5x3\n" + kGray + kNoAlpha + kClearToBackground + " 7\n", kPgm},
    {"GrayEmptyCommentBlock", fixture(1, 0, kNoBackground | kComment, {}),
     "Image size: 5x3\n" + kGray + kNoAlpha + kAllPixels + "\n", kPgm},
    {"GrayZeroWidth", sized(fixture(1, 0, kNoBackground, {}), 0, 4),
     "Image size: 0x4\n" + kGray + kNoAlpha + kAllPixels + "\n", kPgm},
    // No background flag wins over clear-first.
    {"RgbAllPixels", fixture(3, 0, kNoBackground | kClearFirst, {}),
     "Image size: 5x3\n" + kRgb + kNoAlpha + kAllPixels + "\n", kPpm},
    {"RgbKeepBackgroundAlpha", fixture(3, 0, kAlpha, {1, 2, 3}),
     "Image size: 5x3\n" + kRgb + kHasAlpha + kKeepBackground + "\n", kPpm},
    {"RgbClearToBackgroundPlaced", placed(fixture(3, 0, kClearFirst, {1, 2, 3}), -5, 100),
     "Image size: 5x3\n" + kRgb + kNoAlpha + kClearToBackground + " 1 2 3\n", kPpm},
    {"MappedAllPixels", fixture(1, 3, kNoBackground, {}, 8),
     "Image size: 5x3\nMapped color image with a map of length 256.\n" + kNoAlpha + kAllPixels +
         " (10 20 30)\n",
     kPpm},
    {"MappedKeepBackground", fixture(1, 3, 0, {5}, 8),
     "Image size: 5x3\nMapped color image with a map of length 256.\n" + kNoAlpha + kKeepBackground +
         " (255 128 1)\n",
     kPpm},
    {"MappedClearToBackgroundAlphaComments", fixture(1, 3, kClearFirst | kAlpha | kComment, {5}, 8, {"a=1"}),
     "Image size: 5x3\nMapped color image with a map of length 256.\n" + kHasAlpha + kClearToBackground +
         " 5 (255 128 1)\na=1\n",
     kPpm},
    {"MappedShortMap", fixture(1, 3, kClearFirst, {5}, 3),
     "Image size: 5x3\nMapped color image with a map of length 8.\n" + kNoAlpha + kClearToBackground +
         " 5 (51 52 53)\n",
     kPpm},
    {"MappedShortMapValueOutside", fixture(1, 3, 0, {9}, 3),
     "Image size: 5x3\nMapped color image with a map of length 8.\n" + kNoAlpha + kKeepBackground +
         " (0 0 0)\n",
     kPpm},
    {"RgbMappedAllPixels", fixture(3, 3, kNoBackground, {}, 8),
     "Image size: 5x3\n24 bit color image with color map of length 256\n" + kNoAlpha + kAllPixels +
         " (10 20 30)\n",
     kPpm},
    {"RgbMappedClearToBackground", fixture(3, 3, kClearFirst, {1, 2, 3}, 8),
     "Image size: 5x3\n24 bit color image with color map of length 256\n" + kNoAlpha + kClearToBackground +
         " 1 2 3 (41 42 43)\n",
     kPpm},
    {"RgbMappedShortMapAlpha", fixture(3, 3, kClearFirst | kAlpha, {1, 9, 3}, 3),
     "Image size: 5x3\n24 bit color image with color map of length 8\n" + kHasAlpha + kClearToBackground +
         " 1 9 3 (11 0 33)\n",
     kPpm},
};

// Carries no state; it exists to hand one report_case to the parameterized tests below.
class HeaderReport : public testing::TestWithParam<report_case> {};

TEST_P(HeaderReport, HeaderDumpPrintsReportAndWritesNothing) {
  const report_case& c = GetParam();
  // Adding -verbose to a dump must change nothing: the report appears once and the progress line
  // stays away. The argument count, 1 or 2, labels the run in a failure.
  for (const std::vector<std::string>& args : arg_lists{{"-headerdump"}, {"-headerdump", "-verbose"}}) {
    const runprog::result r = rleconv(args, header_only(c.header));
    EXPECT_EQ(r.exit_code, 0) << args.size();
    EXPECT_EQ(r.err, c.report) << args.size();
    EXPECT_EQ(r.out, "") << args.size();
  }
}

TEST_P(HeaderReport, VerboseConversionReportsThenConverts) {
  const report_case& c = GetParam();
  const runprog::result r = rleconv({"-verbose"}, header_only(c.header));
  EXPECT_EQ(r.exit_code, 0);
  // Exact equality also fixes the order, with the report first and the progress line last, and
  // rules out further messages.
  EXPECT_EQ(r.err, c.report + c.progress);
  std::string why;
  const auto image = pnmcheck::parse(as_bytes(r.out), &why);
  // Has to stop the test on failure, because the lines below dereference the parsed image.
  ASSERT_TRUE(image) << why;
  // The kind follows the output colours, not ncolors: a one-channel image with a colormap is
  // written as ppm and must have three channels.
  EXPECT_EQ(image->channels(), c.progress == kPgm ? 1 : 3);
  EXPECT_EQ(image->width, c.header.xsize);
  EXPECT_EQ(image->height, c.header.ysize);
}

// The progress line names the kind of the picture even when only the alpha
// image is written.
TEST_P(HeaderReport, VerboseWithAlphaOnStdoutStillAnnouncesImage) {
  const report_case& c = GetParam();
  // With "-" the alpha image takes the place of the picture on standard output, so the parse below
  // sees a single image.
  const runprog::result r = rleconv({"-v", "-alphaout", "-"}, header_only(c.header));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, c.report + c.progress);
  std::string why;
  const auto alpha = pnmcheck::parse(as_bytes(r.out), &why);
  ASSERT_TRUE(alpha) << why;
  // One channel is expected for the rows without an alpha channel too: the program still writes an
  // alpha image of full size for them.
  EXPECT_EQ(alpha->channels(), 1);
  EXPECT_EQ(alpha->width, c.header.xsize);
  EXPECT_EQ(alpha->height, c.header.ysize);
}

// The prefix makes the suite name Kinds/HeaderReport, so the plain TEST below can use the bare
// name HeaderReport without clashing with the parameterized suite.
INSTANTIATE_TEST_SUITE_P(Kinds, HeaderReport, testing::ValuesIn(kReports),
                         [](const auto& info) { return info.param.name; });

TEST(HeaderReport, CommentWithoutClosingNulIsStillPrinted) {
  rlefix::header_spec s = fixture(1, 0, kNoBackground | kComment, {});
  // Raw bytes instead of a comment list, so that the end can be left open: "x=1" is closed by its
  // zero byte, while "yz" runs to the end of the block. Both are expected as lines of their own.
  s.comment_block = bytes{'x', '=', '1', 0, 'y', 'z'};
  const runprog::result r = rleconv({"-headerdump"}, header_only(s));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "Image size: 5x3\n" + kGray + kNoAlpha + kAllPixels + "\nx=1\nyz\n");
}

// ---- images the program does not convert --------------------------------------

struct unsupported_case {
  std::string name;
  uint8_t ncolors;
  uint8_t ncmap;
};

class UnsupportedChannels : public testing::TestWithParam<unsupported_case> {};

// The refusal comes after the size line of the report but before the line on the image kind, so a
// verbose run or a dump shows the size and then the message.
TEST_P(UnsupportedChannels, RefusedWithOrWithoutReport) {
  const unsupported_case& c = GetParam();
  rlefix::header_spec s = sized(fixture(c.ncolors, 0, 0, {1, 2, 3, 4}), 4, 2);
  // Set after fixture() has run with ncmap 0, so that the map below is sized for this case instead
  // of being the marked one. With no map channels the assign leaves it empty.
  s.ncmap = c.ncmap;
  s.colormap.assign(std::size_t{c.ncmap}, 0x8000);  // cmaplen 0: one entry per channel
  // std::to_string promotes the uint8_t to int and prints digits; streaming the value would print
  // a character. TwoColors yields "ncolors = 2, ncmap = 0, ...".
  const std::string message = "ncolors = " + std::to_string(c.ncolors) +
                              ", ncmap = " + std::to_string(c.ncmap) + ", I don't know how to handle this!\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } runs[] = {
      {{}, message},
      {{"-verbose"}, "Image size: 4x2\n" + message},
      {{"-headerdump"}, "Image size: 4x2\n" + message},
  };
  for (const auto& run : runs) {
    const runprog::result r = rleconv(run.args, header_only(s));
    // This refusal has its own status, 255, and its message lacks the "rleconv: " prefix, unlike
    // the failures with status 1 checked further down.
    EXPECT_EQ(r.exit_code, 255) << run.args.size();
    EXPECT_EQ(r.err, run.err) << run.args.size();
    EXPECT_EQ(r.out, "") << run.args.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, UnsupportedChannels,
                         testing::Values(unsupported_case{"TwoColors", 2, 0},
                                         unsupported_case{"RgbOneMapChannel", 3, 1},
                                         unsupported_case{"NoChannels", 0, 0},
                                         unsupported_case{"GrayOneMapChannel", 1, 1},
                                         unsupported_case{"FourColorsThreeMaps", 4, 3}),
                         [](const auto& info) { return info.param.name; });

// ---- input that is not a usable RLE image ------------------------------------

struct bad_input_case {
  std::string name;
  bytes input;
};

// Expects keep to be no larger than the input; resize would otherwise pad with zero bytes and
// lengthen the data instead of cutting it.
bytes cut(bytes b, std::size_t keep) {
  b.resize(keep);
  return b;
}

bytes with_pixelbits(uint8_t bits) {
  rlefix::header_spec s = fixture(1, 0, kNoBackground, {});
  s.pixelbits = bits;
  return header_only(s);
}

// The header promises three channels of 2^8 entries, 768 values, but 100 are kept. Using
// header_bytes rather than header_only leaves out the end mark, so the input simply stops inside
// the map.
bytes mapped_with_short_colormap() {
  rlefix::header_spec s = fixture(1, 3, kNoBackground, {}, 8);
  s.colormap.resize(100);
  return rlefix::header_bytes(s);
}

// The map is built for length 0 and the header field is changed afterwards, so asking for 17 does
// not build a map of 131072 entries per channel.
bytes with_cmaplen(uint8_t cmaplen) {
  rlefix::header_spec s = fixture(1, 3, kNoBackground, {});
  s.cmaplen = cmaplen;
  return header_only(s);
}

// The cuts follow the RLE layout, whose fixed part is 15 bytes. Keeping 9 ends inside it; keeping
// 16 leaves one of three background bytes. For the comment row, 15 bytes plus one background byte
// and a two-byte block length make 18, so keeping 20 leaves just "ab" of the comment.
const bad_input_case kBadInputs[] = {
    {"NotRle", {'P', '5', '\n', '1', ' ', '1', '\n', '2', '5', '5', '\n', 0}},
    {"Empty", {}},
    {"CutInFixedHeader", cut(header_only(fixture(1, 0, 0, {9})), 9)},
    {"CutInBackground", cut(header_only(fixture(3, 0, 0, {1, 2, 3})), 16)},
    {"CutInColormap", mapped_with_short_colormap()},
    {"CutInComments", cut(rlefix::header_bytes(fixture(1, 0, kComment, {9}, 0, {"abcdef"})), 20)},
    {"PixelBits7", with_pixelbits(7)},
    {"MapLength17", with_cmaplen(17)},
};

class BadInput : public testing::TestWithParam<bad_input_case> {};

TEST_P(BadInput, OneMessageAndNoOutput) {
  // Run as a conversion and as a dump, since both read the header and must fail alike, without a
  // partial report or picture.
  for (const std::vector<std::string>& args : arg_lists{{}, {"-headerdump"}}) {
    const runprog::result r = rleconv(args, GetParam().input);
    EXPECT_EQ(r.exit_code, 1) << args.size();
    expect_one_message_line(r.err);
    EXPECT_EQ(r.out, "") << args.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Headers, BadInput, testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return info.param.name; });

// ---- command line ---------------------------------------------------------------

TEST(CommandLine, TwoArgumentsAreRefusedBeforeAnyFileIsOpened) {
  temp_dir dir;
  const std::string input = dir.file("in.rle");
  write_file(input, small_gray());
  const std::string alpha = dir.file("alpha.pgm");
  // Both inputs are the same valid file, so the number of arguments is the one thing to object to.
  // The alpha option is there to show that no output file has been created by the time of the
  // refusal.
  const runprog::result r = rleconv({"-alphaout", alpha, input, input});
  EXPECT_EQ(r.exit_code, 1);
  // Compared in full because this message spans two lines, which expect_one_message_line would
  // reject.
  EXPECT_EQ(r.err,
            "rleconv: Too many arguments.  The only argument accepted\n"
            "is the input file specificaton\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(alpha));
}

TEST(CommandLine, StandardInputWithoutArgumentOrWithHyphen) {
  temp_dir dir;
  const std::string input = dir.file("in.rle");
  write_file(input, small_gray());
  // The run on a named file is the reference: reading the same bytes from standard input must give
  // identical output, so this run has to succeed first.
  const runprog::result from_file = rleconv({input});
  ASSERT_EQ(from_file.exit_code, 0) << from_file.err;
  ASSERT_TRUE(pnmcheck::parse(as_bytes(from_file.out)));

  for (const std::vector<std::string>& args : arg_lists{{}, {"-"}}) {
    const runprog::result r = rleconv(args, small_gray());
    EXPECT_EQ(r.exit_code, 0) << args.size();
    EXPECT_EQ(r.err, "") << args.size();
    EXPECT_EQ(r.out, from_file.out) << args.size();
  }
}

TEST(CommandLine, VerboseSpellings) {
  temp_dir dir;
  const std::string input = dir.file("in.rle");
  write_file(input, small_gray());
  const std::string report = "Image size: 3x2\n" + kGray + kNoAlpha + kKeepBackground + "\n" + kPgm;
  // Covers one or two hyphens, shortened names, and an option placed after the file name.
  const arg_lists forms = {
      {"-verbose", input}, {"--verbose", input}, {"-verb", input}, {"-v", input}, {input, "-v"},
  };
  for (const auto& args : forms) {
    const runprog::result r = rleconv(args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.err, report) << args[0];
    EXPECT_TRUE(pnmcheck::parse(as_bytes(r.out))) << args[0];
  }
}

TEST(CommandLine, ShortLettersForHeaderDumpAndPlain) {
  // The short letter -h stands for the header dump, not for help, which is reached by --help.
  const runprog::result dump = rleconv({"-h"}, small_gray());
  EXPECT_EQ(dump.exit_code, 0);
  EXPECT_TRUE(dump.err.starts_with("Image size: 3x2\n")) << dump.err;
  EXPECT_EQ(dump.out, "");

  const runprog::result plain = rleconv({"-p"}, small_gray());
  EXPECT_EQ(plain.exit_code, 0);
  const auto image = pnmcheck::parse(as_bytes(plain.out));
  ASSERT_TRUE(image);
  // Format '2' is the text form of PGM; the default output is the raw form.
  EXPECT_EQ(image->format, '2');
}

TEST(CommandLine, AlphaOutSpellings) {
  temp_dir dir;
  const std::string input = dir.file("in.rle");
  write_file(input, small_gray());
  const std::string alpha = dir.file("alpha.pgm");
  // The value may be joined with "=" or be the next argument, the name may be shortened to alpha,
  // and the option may follow the input.
  const arg_lists forms = {
      {"-alphaout=" + alpha, input},
      {"-alphaout", alpha, input},
      {"--alpha=" + alpha, input},
      {input, "--alphaout", alpha},
  };
  for (const auto& args : forms) {
    // Clears the file left by the previous form, which could otherwise satisfy the checks below.
    // On the first pass there is nothing to remove, and fs::remove then just returns false.
    fs::remove(alpha);
    const runprog::result r = rleconv(args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << r.err;
    EXPECT_TRUE(pnmcheck::parse(as_bytes(r.out))) << args[0];
    const auto image = pnmcheck::parse(as_bytes(read_file(alpha)));
    ASSERT_TRUE(image) << args[0];
    EXPECT_EQ(image->format, '5');
    EXPECT_EQ(image->width, 3);
    EXPECT_EQ(image->height, 2);
  }
}

TEST(CommandLine, DoubleHyphenLetsFileNameBeginWithHyphen) {
  temp_dir dir;
  write_file(dir.file("-v.rle"), small_gray());
  runprog::options opts;
  // The program is started inside the directory so that the argument is the bare "-v.rle"; a full
  // path would not begin with a hyphen and would prove nothing.
  opts.working_directory = dir.path().string();
  const runprog::result r = rleconv({"--", "-v.rle"}, {}, opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const auto image = pnmcheck::parse(as_bytes(r.out));
  ASSERT_TRUE(image);
  // The rows come out top first, the reverse of the order in small_gray().
  EXPECT_EQ(image->samples, (std::vector<uint32_t>{40, 50, 60, 10, 20, 30}));
}

TEST(CommandLine, UnknownOptionIsNamed) {
  for (const std::string option : {"-bogus", "--nonsense=1"}) {
    const runprog::result r = rleconv({option}, small_gray());
    EXPECT_EQ(r.exit_code, 1) << option;
    expect_one_message_line(r.err);
    // Looks for the option without its value: "--nonsense=1" is cut to "--nonsense". For "-bogus"
    // find returns npos, and substr then keeps the whole string.
    EXPECT_NE(r.err.find(option.substr(0, option.find('='))), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLine, AlphaOutNeedsValue) {
  const runprog::result r = rleconv({"-alphaout"}, small_gray());
  EXPECT_EQ(r.exit_code, 1);
  expect_one_message_line(r.err);
  // Searched without hyphens, so the message may spell the option with one or two.
  EXPECT_NE(r.err.find("alphaout"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(CommandLine, HelpGoesToStdout) {
  const runprog::result r = rleconv({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("Usage: rleconv")) << r.out;
  EXPECT_NE(r.out.find("-alphaout"), std::string::npos);
}

TEST(CommandLine, VersionNamesProgram) {
  const runprog::result r = rleconv({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("rleconv ")) << r.out;
  // "rleconv \n" is 9 characters, so a longer output proves that something stands between the name
  // and the newline. The two checks below keep it to a single line.
  EXPECT_GT(r.out.size(), std::string("rleconv \n").size()) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
}

TEST(CommandLine, MissingInputFileIsNamed) {
  temp_dir dir;
  const std::string missing = dir.file("missing.rle");
  const runprog::result r = rleconv({missing});
  EXPECT_EQ(r.exit_code, 1);
  expect_one_message_line(r.err);
  // The full path as given must appear, not just the file's own name.
  EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// A header dump writes no image, so it neither creates nor empties the alpha
// file (more runs that stop early in run_control_test).
TEST(CommandLine, HeaderDumpLeavesAlphaFileAlone) {
  temp_dir dir;
  const std::string alpha = dir.file("alpha.pgm");
  const runprog::result r = rleconv({"-headerdump", "-alphaout", alpha}, small_gray());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.err.starts_with("Image size: 3x2\n")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(alpha));
}

TEST(CommandLine, AlphaOutOverInputIsRefused) {
  temp_dir dir;
  const std::string input = dir.file("in.rle");
  const bytes original = small_gray();
  write_file(input, original);
  // The same file under another spelling must be caught too.
  for (const std::string& alpha : {input, dir.path().string() + "/./in.rle"}) {
    const runprog::result r = rleconv({"-alphaout", alpha, input});
    EXPECT_EQ(r.exit_code, 1) << alpha;
    expect_one_message_line(r.err);
    EXPECT_EQ(r.out, "") << alpha;
    // Opening the alpha file for writing would empty the input, so the refusal must come before
    // that; the unchanged contents show that it did.
    EXPECT_EQ(read_file(input), as_text(original)) << alpha;
  }
}

TEST(CommandLine, FailedWriteIsAnError) {
  runprog::options opts;
  // Linux's /dev/full accepts being opened but fails writes with "no space left", which stands in
  // for a full disk.
  opts.stdout_path = "/dev/full";
  const runprog::result r = rleconv({}, small_gray(), opts);
  EXPECT_EQ(r.exit_code, 1);
  expect_one_message_line(r.err);
}

// Each output format and stream, lost to a full disk: the same one line,
// naming the stream and the reason, and status 1.
TEST(CommandLine, FailedWriteMessages) {
  // Three by two pixels with three colour planes; the true flag announces the fourth plane, an
  // alpha channel alternating between 0 and 255.
  const rlefix::planar_image colour{
      3,
      2,
      3,
      true,
      {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, {13, 14, 15, 16, 17, 18}, {0, 255, 0, 255, 0, 255}}};
  const bytes rgb = rlefix::encode({}, colour);
  // Two images in one input, so that -image=all has a second picture to write.
  const bytes two_grays = rlefix::join({small_gray(), small_gray()});
  const std::string image = "rleconv: error writing standard output: No space left on device\n";
  const std::string alpha = "rleconv: error writing /dev/full: No space left on device\n";
  // The message names the stream that failed. With -alphaout=- the alpha image goes to standard
  // output, so that row expects the standard output text. The /dev/full rows leave standard output
  // working, so the alpha file is the one that fails.
  const struct {
    std::vector<std::string> args;
    bytes input;
    bool stdout_full;
    std::string message;
  } cases[] = {
      {{}, small_gray(), true, image},
      {{"-plain"}, small_gray(), true, image},
      {{}, rgb, true, image},
      {{"-plain"}, rgb, true, image},
      {{"-withalpha"}, rgb, true, image},
      {{"-withalpha"}, small_gray(), true, image},
      {{"-image=all"}, two_grays, true, image},
      {{"-alphaout=-"}, rgb, true, image},
      {{"-alphaout", "/dev/full"}, rgb, false, alpha},
      {{"-alphaout", "/dev/full", "-plain"}, small_gray(), false, alpha},
      {{"--help"}, {}, true, image},
      {{"--version"}, {}, true, image},
  };
  for (const auto& c : cases) {
    // Prints the arguments with a failure; their count would not tell these rows apart, as several
    // have the same number.
    SCOPED_TRACE(testing::PrintToString(c.args));
    runprog::options opts;
    if (c.stdout_full) opts.stdout_path = "/dev/full";
    const runprog::result r = rleconv(c.args, c.input, opts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.message);
  }
}

}  // namespace

// End-to-end checks of what the built converter writes: every kind of image,
// raw and plain, with the alpha image to a file or to standard output, damaged
// scanline data and the bundled example images. Outputs are judged sample by
// sample through the independent PNM checker.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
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
using samples = std::vector<uint32_t>;
namespace fs = std::filesystem;
using runprog::rleconv;
using testfiles::as_bytes;
using testfiles::read_file;
using testfiles::temp_dir;

// What a PGM (1 channel) or PPM (3 channels) must hold, top row first.
struct picture {
  int channels = 1;
  int width = 0;
  int height = 0;
  samples values;
};

picture gray_picture(int width, int height, samples values) { return {1, width, height, std::move(values)}; }
picture rgb_picture(int width, int height, samples values) { return {3, width, height, std::move(values)}; }
picture zeros(int width, int height) {
  return gray_picture(width, height, samples(static_cast<std::size_t>(width * height), 0));
}

void expect_picture(const std::string& output, const picture& want, bool plain) {
  std::string why;
  const auto got = pnmcheck::parse(as_bytes(output), &why);
  ASSERT_TRUE(got) << why;
  const char format = want.channels == 3 ? (plain ? '3' : '6') : (plain ? '2' : '5');
  EXPECT_EQ(got->format, format);
  EXPECT_EQ(got->width, want.width);
  EXPECT_EQ(got->height, want.height);
  EXPECT_EQ(got->maxval, 255);
  EXPECT_EQ(got->samples, want.values);
}

// One channel's samples with the rows listed top row first, as the output
// shows them; the file stores them bottom row first.
bytes plane(std::vector<bytes> rows_top_first) {
  bytes out;
  for (auto row = rows_top_first.rbegin(); row != rows_top_first.rend(); ++row) {
    out.insert(out.end(), row->begin(), row->end());
  }
  return out;
}

// A file holding every pixel; `channels` are the colour channels, then alpha.
bytes image_file(rlefix::header_spec head, int width, int height, int ncolors, std::vector<bytes> channels) {
  const bool alpha = channels.size() > static_cast<std::size_t>(ncolors);
  return rlefix::encode(std::move(head),
                        rlefix::planar_image{width, height, ncolors, alpha, std::move(channels)});
}

rlefix::header_spec header(uint8_t flags = 0, std::vector<uint8_t> background = {}) {
  rlefix::header_spec s;
  s.flags = flags;
  s.background = std::move(background);
  return s;
}

rlefix::header_spec placed(rlefix::header_spec s, int16_t xpos, int16_t ypos) {
  s.xpos = xpos;
  s.ypos = ypos;
  return s;
}

// Three colormap channels with marked entries (see marked_colormap.h).
rlefix::header_spec mapped_header(uint8_t cmaplen, uint8_t flags = 0, std::vector<uint8_t> background = {}) {
  rlefix::header_spec s = header(flags, std::move(background));
  s.ncmap = 3;
  s.cmaplen = cmaplen;
  s.colormap = rlefix::marked_colormap(cmaplen);
  return s;
}

constexpr uint8_t kNoBackground = rlefix::NO_BACKGROUND;
constexpr uint8_t kClearFirst = rlefix::CLEARFIRST;
constexpr uint8_t kAlpha = rlefix::ALPHA;

// ---- fixtures -----------------------------------------------------------------

const bytes kGrayTop = {40, 50, 60};
const bytes kGrayBottom = {10, 20, 30};
const samples kGrayOut = {40, 50, 60, 10, 20, 30};
const bytes kAlphaTop = {1, 2, 3};
const bytes kAlphaBottom = {0, 128, 255};
const samples kAlphaOut = {1, 2, 3, 0, 128, 255};

bytes gray_file(rlefix::header_spec head = header()) {
  return image_file(head, 3, 2, 1, {plane({kGrayTop, kGrayBottom})});
}

bytes gray_alpha_file() {
  return image_file(header(), 3, 2, 1, {plane({kGrayTop, kGrayBottom}), plane({kAlphaTop, kAlphaBottom})});
}

// 2x2: red 1..4, green 11..14, blue 21..24, row by row from the top.
std::vector<bytes> rgb_planes() {
  return {plane({{1, 2}, {3, 4}}), plane({{11, 12}, {13, 14}}), plane({{21, 22}, {23, 24}})};
}
const samples kRgbOut = {1, 11, 21, 2, 12, 22, 3, 13, 23, 4, 14, 24};

bytes rgb_file(bool alpha) {
  std::vector<bytes> channels = rgb_planes();
  if (alpha) channels.push_back(plane({{200, 201}, {0, 255}}));
  return image_file(header(), 2, 2, 3, std::move(channels));
}
const samples kRgbAlphaOut = {200, 201, 0, 255};

bytes mapped_file(bool alpha) {
  std::vector<bytes> channels = {plane({{5, 0, 255}, {7, 5, 0}})};
  if (alpha) channels.push_back(plane({{77, 0, 255}, {1, 2, 3}}));
  return image_file(mapped_header(8), 3, 2, 1, std::move(channels));
}
const samples kMappedOut = {255, 128, 1, 10, 20, 30, 91, 92, 93, 119, 119, 119, 255, 128, 1, 10, 20, 30};

bytes rgb_mapped_file() { return image_file(mapped_header(8), 3, 1, 3, {{1, 0, 5}, {2, 0, 5}, {3, 0, 5}}); }

// Sizes 0: the header stands alone and every row is empty.
bytes sized_file(uint16_t width, uint16_t height, uint8_t ncolors, uint8_t flags) {
  rlefix::header_spec s = header(flags);
  s.xsize = width;
  s.ysize = height;
  s.ncolors = ncolors;
  return rlefix::builder(s).eof().bytes();
}

// 4x2 gray with alpha where only two gray samples of the bottom row and one
// alpha sample of the top row are written; the rest is empty.
bytes sparse_gray_file(uint8_t flags) {
  rlefix::header_spec s = header(flags | kAlpha, {9});
  s.xsize = 4;
  s.ysize = 2;
  return rlefix::builder(s)
      .set_color(0)
      .skip_pixels(1)
      .byte_data({50, 60})
      .skip_lines(1)
      .set_color(255)
      .byte_data({200})
      .eof()
      .bytes();
}

// 2x2 colour image where only the green sample of the bottom-left pixel is
// written.
bytes sparse_rgb_file(uint8_t flags) {
  rlefix::header_spec s = header(flags, {10, 20, 30});
  s.xsize = 2;
  s.ysize = 2;
  s.ncolors = 3;
  return rlefix::builder(s).set_color(1).byte_data({99}).eof().bytes();
}

// 2x1 mapped image with background value 5; only the left pixel is written.
bytes sparse_mapped_file(uint8_t flags) {
  rlefix::header_spec s = mapped_header(8, flags, {5});
  s.xsize = 2;
  s.ysize = 1;
  return rlefix::builder(s).set_color(0).byte_data({0}).eof().bytes();
}

// ---- conversions ----------------------------------------------------------------

enum class alpha_to { nowhere, file, standard_output };

struct conversion_case {
  std::string name;
  bytes file;
  alpha_to alpha;
  picture image;  // unused when the alpha image takes standard output
  std::optional<picture> alpha_image;
};

const conversion_case kConversions[] = {
    {"Gray", gray_file(), alpha_to::nowhere, gray_picture(3, 2, kGrayOut), {}},
    {"GrayPlaced", gray_file(placed(header(), -5, 100)), alpha_to::nowhere, gray_picture(3, 2, kGrayOut), {}},
    {"GrayWithoutAlphaToFile", gray_file(), alpha_to::file, gray_picture(3, 2, kGrayOut), zeros(3, 2)},
    {"GrayAlphaToFile", gray_alpha_file(), alpha_to::file, gray_picture(3, 2, kGrayOut),
     gray_picture(3, 2, kAlphaOut)},
    {"GrayAlphaToStdout", gray_alpha_file(), alpha_to::standard_output, {}, gray_picture(3, 2, kAlphaOut)},
    {"Rgb", rgb_file(false), alpha_to::nowhere, rgb_picture(2, 2, kRgbOut), {}},
    {"RgbAlphaToFile", rgb_file(true), alpha_to::file, rgb_picture(2, 2, kRgbOut),
     gray_picture(2, 2, kRgbAlphaOut)},
    {"RgbAlphaToStdout", rgb_file(true), alpha_to::standard_output, {}, gray_picture(2, 2, kRgbAlphaOut)},
    {"RgbWithoutAlphaToStdout", rgb_file(false), alpha_to::standard_output, {}, zeros(2, 2)},
    {"Mapped", mapped_file(false), alpha_to::nowhere, rgb_picture(3, 2, kMappedOut), {}},
    // The alpha channel is not a colormap index.
    {"MappedAlphaToFile", mapped_file(true), alpha_to::file, rgb_picture(3, 2, kMappedOut),
     gray_picture(3, 2, {77, 0, 255, 1, 2, 3})},
    {"RgbMapped",
     rgb_mapped_file(),
     alpha_to::nowhere,
     rgb_picture(3, 1, {41, 42, 43, 10, 20, 30, 255, 128, 1}),
     {}},
    // Samples past the end of an 8-entry map have no colour: 0.
    {"MappedShortMap",
     image_file(mapped_header(3), 5, 1, 1, {{0, 5, 7, 8, 200}}),
     alpha_to::nowhere,
     rgb_picture(5, 1, {1, 2, 3, 51, 52, 53, 71, 72, 73, 0, 0, 0, 0, 0, 0}),
     {}},
    {"RgbMappedShortMap",
     image_file(mapped_header(3), 2, 1, 3, {{1, 7}, {9, 7}, {3, 7}}),
     alpha_to::nowhere,
     rgb_picture(2, 1, {11, 0, 33, 71, 72, 73}),
     {}},
    {"ZeroWidth", sized_file(0, 3, 1, 0), alpha_to::file, gray_picture(0, 3, {}), gray_picture(0, 3, {})},
    {"ZeroHeight", sized_file(4, 0, 3, kAlpha), alpha_to::file, rgb_picture(4, 0, {}),
     gray_picture(4, 0, {})},
    {"EmptyGrayClearToBackground", sparse_gray_file(kClearFirst), alpha_to::file,
     gray_picture(4, 2, {9, 9, 9, 9, 9, 50, 60, 9}), gray_picture(4, 2, {200, 0, 0, 0, 0, 0, 0, 0})},
    {"EmptyGrayKeepBackground", sparse_gray_file(0), alpha_to::file,
     gray_picture(4, 2, {0, 0, 0, 0, 0, 50, 60, 0}), gray_picture(4, 2, {200, 0, 0, 0, 0, 0, 0, 0})},
    {"EmptyGrayAllPixels", sparse_gray_file(kNoBackground | kClearFirst), alpha_to::file,
     gray_picture(4, 2, {0, 0, 0, 0, 0, 50, 60, 0}), gray_picture(4, 2, {200, 0, 0, 0, 0, 0, 0, 0})},
    {"EmptyRgbClearToBackground",
     sparse_rgb_file(kClearFirst),
     alpha_to::nowhere,
     rgb_picture(2, 2, {10, 20, 30, 10, 20, 30, 10, 99, 30, 10, 20, 30}),
     {}},
    {"EmptyRgbKeepBackground",
     sparse_rgb_file(0),
     alpha_to::nowhere,
     rgb_picture(2, 2, {0, 0, 0, 0, 0, 0, 0, 99, 0, 0, 0, 0}),
     {}},
    // An empty mapped pixel takes the background value and is looked up.
    {"EmptyMappedClearToBackground",
     sparse_mapped_file(kClearFirst),
     alpha_to::nowhere,
     rgb_picture(2, 1, {10, 20, 30, 255, 128, 1}),
     {}},
    {"EmptyMappedKeepBackground",
     sparse_mapped_file(0),
     alpha_to::nowhere,
     rgb_picture(2, 1, {10, 20, 30, 10, 20, 30}),
     {}},
};

class Conversion : public testing::TestWithParam<std::tuple<conversion_case, bool>> {};

TEST_P(Conversion, WritesExpectedSamples) {
  const auto& [c, plain] = GetParam();
  temp_dir dir;
  const std::string alpha_path = dir.file("alpha.pgm");
  std::vector<std::string> args;
  if (plain) args.push_back("-plain");
  if (c.alpha == alpha_to::file) args.insert(args.end(), {"-alphaout", alpha_path});
  if (c.alpha == alpha_to::standard_output) args.insert(args.end(), {"-alphaout", "-"});

  const runprog::result r = rleconv(args, c.file);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  switch (c.alpha) {
    case alpha_to::nowhere:
      expect_picture(r.out, c.image, plain);
      break;
    case alpha_to::file:
      expect_picture(r.out, c.image, plain);
      expect_picture(read_file(alpha_path), *c.alpha_image, plain);
      break;
    case alpha_to::standard_output:
      expect_picture(r.out, *c.alpha_image, plain);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Conversion,
                         testing::Combine(testing::ValuesIn(kConversions), testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + (std::get<1>(info.param) ? "Plain" : "Raw");
                         });

// The worked example of the format, byte for byte, converted byte for byte.
TEST(Conversion, WorkedExampleGivesExactPgm) {
  const bytes file = {0x52, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x02,
                      0x01, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x05, 0x01, 0x0A, 0x14,
                      0x01, 0x01, 0x02, 0x00, 0x06, 0x01, 0x1E, 0x00, 0x07, 0x00};
  const runprog::result r = rleconv({}, file);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string("P5\n2 2\n255\n\x1e\x1e\x0a\x14", 15));
}

// ---- damaged scanline data ------------------------------------------------------

struct damage_case {
  std::string name;
  int break_row;  // the row (from the bottom) whose data breaks off
  bytes tail;     // the broken data, after the intact rows below
  std::string warning;
};

// The header takes 16 bytes and each intact row 10.
const std::string kCut = "rleconv: damaged image data at input byte ";
const damage_case kDamage[] = {
    {"HalfInstructionWord",
     1,
     {0x02},
     kCut + "26 (input ends inside an instruction): the top 2 rows of the output are empty or incomplete\n"},
    {"HalfInstructionWordInBottomRow",
     0,
     {0x02},
     kCut + "16 (input ends inside an instruction): the top 3 rows of the output are empty or incomplete\n"},
    {"LongOperandMissing",
     1,
     {0x42, 0x00},
     kCut + "26 (input ends inside an instruction): the top 2 rows of the output are empty or incomplete\n"},
    {"LongOperandHalf",
     2,
     {0x43, 0x00, 0x01},
     kCut + "36 (input ends inside an instruction): the top row of the output is empty or incomplete\n"},
    {"ByteDataSamplesMissing",
     1,
     {0x02, 0x00, 0x05, 0x03, 0x01, 0x02},
     kCut + "28 (input ends inside an instruction): the top 2 rows of the output are empty or incomplete\n"},
    {"ByteDataFillerMissing",
     2,
     {0x02, 0x00, 0x05, 0x00, 0x07},
     kCut + "38 (input ends inside an instruction): the top row of the output is empty or incomplete\n"},
    {"RunDataValueMissing",
     1,
     {0x02, 0x00, 0x06, 0x02},
     kCut + "28 (input ends inside an instruction): the top 2 rows of the output are empty or incomplete\n"},
    // Valid data after an unknown opcode, for the row above, must not be decoded.
    {"UnknownOpcode",
     1,
     {0x04, 0x00, 0x01, 0x01, 0x02, 0x00, 0x06, 0x02, 0x63, 0x00, 0x07, 0x00},
     kCut + "26 (unknown instruction): the top 2 rows of the output are empty or incomplete\n"},
    {"UnknownHighOpcode",
     0,
     {0x20, 0x00, 0x01, 0x01, 0x02, 0x00, 0x06, 0x02, 0x63, 0x00, 0x07, 0x00},
     kCut + "16 (unknown instruction): the top 3 rows of the output are empty or incomplete\n"},
    // A cut between two instructions: the end mark is missing.
    {"NoEndMark",
     2,
     {0x02, 0x00},
     kCut +
         "38 (input ends before the image's end mark): the top row of the output is empty or incomplete\n"},
};

// 3x3 gray; row r from the bottom, when intact, holds 10 + r, 20 + r, 30 + r.
bytes damaged_file(const damage_case& c) {
  rlefix::header_spec s = header(kNoBackground);
  s.xsize = 3;
  s.ysize = 3;
  rlefix::builder b(s);
  for (int row = 0; row < c.break_row; ++row) {
    const auto r = static_cast<uint8_t>(row);
    b.set_color(0).byte_data(
        {static_cast<uint8_t>(10 + r), static_cast<uint8_t>(20 + r), static_cast<uint8_t>(30 + r)});
    b.skip_lines(1);
  }
  return b.raw(c.tail).bytes();
}

class DamagedData : public testing::TestWithParam<damage_case> {};

TEST_P(DamagedData, WholeImageWrittenAndBreakReported) {
  const damage_case& c = GetParam();
  const runprog::result r = rleconv({}, damaged_file(c));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, c.warning);

  std::string why;
  const auto image = pnmcheck::parse(as_bytes(r.out), &why);
  ASSERT_TRUE(image) << why;
  EXPECT_EQ(image->format, '5');
  ASSERT_EQ(image->width, 3);
  ASSERT_EQ(image->height, 3);
  // Output row 0 is the top; what the broken row itself holds is not fixed.
  for (int row = 0; row < 3; ++row) {
    if (row == c.break_row) continue;
    const auto at = image->samples.begin() + 3 * (2 - row);
    const samples got(at, at + 3);
    const auto v = static_cast<uint32_t>(row);
    const samples want = row < c.break_row ? samples{10 + v, 20 + v, 30 + v} : samples{0, 0, 0};
    EXPECT_EQ(got, want) << "row " << row << " from the bottom";
  }
}

INSTANTIATE_TEST_SUITE_P(Breaks, DamagedData, testing::ValuesIn(kDamage),
                         [](const auto& info) { return info.param.name; });

// ---- the bundled examples ----------------------------------------------------

struct example_case {
  std::string file;
  char format;
  int width;
  int height;
};

class Example : public testing::TestWithParam<example_case> {};

TEST_P(Example, ConvertsToValidImageOfItsSize) {
  const example_case& c = GetParam();
  const std::string path = std::string(RLECONV_SOURCE_DIR) + "/examples/" + c.file;
  ASSERT_TRUE(fs::exists(path)) << path;
  for (const bool plain : {false, true}) {
    const runprog::result r = rleconv(plain ? std::vector<std::string>{"-plain", path} : std::vector{path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string why;
    const auto image = pnmcheck::parse(as_bytes(r.out), &why);
    ASSERT_TRUE(image) << why;
    EXPECT_EQ(image->format, plain ? c.format - 3 : c.format);
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Example,
                         testing::Values(example_case{"gray.rle", '5', 64, 48},
                                         example_case{"rgb-alpha.rle", '6', 96, 64},
                                         example_case{"mapped.rle", '6', 64, 64}),
                         [](const auto& info) {
                           std::string name;
                           for (const char ch : info.param.file) {
                             if (ch == '.') break;
                             if (ch != '-') name += ch;
                           }
                           return name;
                         });

// The example's alpha mask is opaque in the middle and fades to nothing in the
// corners.
TEST(Example, AlphaOfRgbExample) {
  const std::string path = std::string(RLECONV_SOURCE_DIR) + "/examples/rgb-alpha.rle";
  const runprog::result r = rleconv({"-alphaout", "-", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto alpha = pnmcheck::parse(as_bytes(r.out));
  ASSERT_TRUE(alpha);
  ASSERT_EQ(alpha->format, '5');
  ASSERT_EQ(alpha->width, 96);
  ASSERT_EQ(alpha->height, 64);
  EXPECT_EQ(alpha->samples[0], 0u);
  EXPECT_EQ(alpha->samples[static_cast<std::size_t>(64 * 96 - 1)], 0u);
  EXPECT_EQ(alpha->samples[static_cast<std::size_t>((63 - 32) * 96 + 48)], 255u);
}

}  // namespace

// End-to-end checks of inputs that hold several images (-image), of image and
// alpha together in one PAM image (-withalpha), and of the damage warning
// that says where the data broke off. Inputs are joined from images of the
// fixture builder; outputs are judged through the independent PNM checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pnm_check.h"
#include "rle_build.h"
#include "run_rleconv.h"
#include "test_files.h"

namespace {

using bytes = std::vector<uint8_t>;
using samples = std::vector<uint32_t>;
namespace fs = std::filesystem;
using testfiles::as_bytes;
using testfiles::read_file;
using testfiles::temp_dir;

using runprog::rleconv;

using rlefix::join;

// ---- three images of different kinds and sizes ------------------------------------

// A decoded image as the checker gives it: top row first, samples interleaved.
struct picture {
  // The digit that follows P in the image's magic number: '5' gray, '6' colour, '2' and '3' their
  // plain forms.
  char format;
  int width;
  int height;
  samples values;
  samples alpha;  // the alpha image's samples
};

// 3x2 gray, bottom row 10 20 30, top row 40 50 60; no alpha.
const rlefix::planar_image kGray{3, 2, 1, false, {{10, 20, 30, 40, 50, 60}}};
// The builder takes rows bottom first and the output has them top first, so 40 50 60 leads. The
// zeros are what -alphaout writes for an image without an alpha channel.
const picture kGrayOut{'5', 3, 2, {40, 50, 60, 10, 20, 30}, {0, 0, 0, 0, 0, 0}};

// 2x2 RGB with alpha.
const rlefix::planar_image kRgba{
    2, 2, 3, true, {{1, 2, 3, 4}, {11, 12, 13, 14}, {21, 22, 23, 24}, {100, 101, 102, 103}}};
// The builder holds one plane per channel, the output one triple per pixel. The top left pixel is
// entry 2 of each plane, hence 3 13 23, and its alpha is 102.
const picture kRgbaOut{'6', 2, 2, {3, 13, 23, 4, 14, 24, 1, 11, 21, 2, 12, 22}, {102, 103, 100, 101}};

// Colormap channel k maps value v to the upper byte v + 50k (low bytes are
// junk that a lookup must drop).
std::vector<uint16_t> colormap() {
  // The three channels lie one after the other, 256 entries each.
  std::vector<uint16_t> map(3 * 256);
  for (std::size_t i = 0; i < map.size(); ++i) {
    // Entry 263 is channel 1, value 7: 7 + 50 = 57. The mask keeps the sum within a byte, so value
    // 255 in channel 2 gives 355 & 0xFF = 99.
    const std::size_t upper = (i % 256 + 50 * (i / 256)) & 0xFF;
    map[i] = static_cast<uint16_t>(upper << 8 | 0x5A);
  }
  return map;
}

// 2x1 mapped, with alpha: samples 1 and 7.
const rlefix::planar_image kMapped{2, 1, 1, true, {{1, 7}, {9, 8}}};
// The single plane goes through all three map channels, so sample 7 becomes 7 57 107. Alpha is not
// looked up and stays 9 8.
const picture kMappedOut{'6', 2, 1, {1, 51, 101, 7, 57, 107}, {9, 8}};

bytes gray_file() { return rlefix::encode(rlefix::header_spec{}, kGray); }
bytes rgba_file() { return rlefix::encode(rlefix::header_spec{}, kRgba); }
// The map length is given as a power of two: cmaplen 8 stands for 256 entries, which with ncmap 3
// must match the 768 entries of colormap().
bytes mapped_file() {
  rlefix::header_spec s;
  s.ncmap = 3;
  s.cmaplen = 8;
  s.colormap = colormap();
  return rlefix::encode(s, kMapped);
}
// The order gives the images their numbers, which kChoices and the expected reports rely on: 1
// gray, 2 RGB with alpha, 3 mapped.
bytes three_images() { return join({gray_file(), rgba_file(), mapped_file()}); }

// An image of two colour channels, which the converter does not handle.
bytes unsupported_file() {
  // No pixel data is needed, as the refusal depends on the header alone. The end mark still
  // matters: it lets a run step over this image to the one behind it.
  rlefix::header_spec s;
  s.ncolors = 2;
  s.xsize = 1;
  s.ysize = 1;
  return rlefix::builder(s).eof().bytes();
}

// A stream that does not parse is recorded as a failure with the checker's reason and comes back
// as an empty list, so a caller has to check the count before it indexes.
std::vector<pnmcheck::image> parse_stream(const std::string& out) {
  std::string why;
  const auto images = pnmcheck::parse_stream(as_bytes(out), &why);
  EXPECT_TRUE(images) << why;
  return images.value_or(std::vector<pnmcheck::image>{});
}

// Compares either the colour samples or, with `alpha`, the alpha samples of the same pictures. A
// wrong count ends only this helper, not the test that called it. Pictures that are never compared
// with `alpha` set may leave their alpha list empty.
void expect_images(const std::string& out, const std::vector<picture>& want, bool alpha = false) {
  const std::vector<pnmcheck::image> got = parse_stream(out);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Alpha images are gray whatever the kind of the image they belong to, so a colour picture's
    // own format does not apply to them.
    EXPECT_EQ(got[i].format, alpha ? '5' : want[i].format) << "image " << i + 1;
    EXPECT_EQ(got[i].width, want[i].width) << "image " << i + 1;
    EXPECT_EQ(got[i].height, want[i].height) << "image " << i + 1;
    EXPECT_EQ(got[i].maxval, 255) << "image " << i + 1;
    EXPECT_EQ(got[i].samples, alpha ? want[i].alpha : want[i].values) << "image " << i + 1;
  }
}

// One way to write the option, with the pictures it selects in the order they must appear in the
// output.
struct choice_case {
  std::string name;
  std::vector<std::string> args;
  std::vector<picture> want;
};

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. The pictures are copied in when the program starts, so their constants have to
// stay above this table.
const choice_case kChoices[] = {
    {"First", {"-image=1"}, {kGrayOut}},
    {"Second", {"-image=2"}, {kRgbaOut}},
    {"Third", {"-image=3"}, {kMappedOut}},
    {"SecondAsNextArgument", {"-image", "2"}, {kRgbaOut}},
    {"ThirdPrefixLeadingZeros", {"--ima=003"}, {kMappedOut}},
    {"All", {"-image=all"}, {kGrayOut, kRgbaOut, kMappedOut}},
    {"AllShortestPrefix", {"-i", "all"}, {kGrayOut, kRgbaOut, kMappedOut}},
};

// googletest finds this by the type's namespace and prints the case's name in place of the whole
// structure when a test fails.
void PrintTo(const choice_case& c, std::ostream* os) { *os << c.name; }

// The parameterised tests run under the name Choices/ImageChoice, so plain TESTs can use the suite
// name ImageChoice beside them.
class ImageChoice : public testing::TestWithParam<choice_case> {};

TEST_P(ImageChoice, ConvertsTheChosenImagesInOrder) {
  const choice_case& c = GetParam();
  // The empty error output matters for -image=1 in particular: the same input without the option
  // gets a note about further images, and naming the first image must silence it.
  const runprog::result r = rleconv(c.args, three_images());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_images(r.out, c.want);
}

TEST_P(ImageChoice, AlphaImagesToAFileAndToStandardOutput) {
  const choice_case& c = GetParam();
  temp_dir dir;
  const std::string alpha = dir.file("alpha.pgm");
  std::vector<std::string> args = c.args;
  // The path has to stay the last argument, because the second half of the test replaces
  // args.back() with "-".
  args.insert(args.end(), {"-alphaout", alpha});
  const runprog::result to_file = rleconv(args, three_images());
  EXPECT_EQ(to_file.exit_code, 0) << to_file.err;
  expect_images(to_file.out, c.want);
  expect_images(read_file(alpha), c.want, true);

  // With alpha sent to standard output the colour images must not go there too. The image count in
  // expect_images would catch them, as it expects one alpha image per chosen image and nothing
  // else.
  args.back() = "-";
  const runprog::result to_stdout = rleconv(args, three_images());
  EXPECT_EQ(to_stdout.exit_code, 0) << to_stdout.err;
  expect_images(to_stdout.out, c.want, true);
}

INSTANTIATE_TEST_SUITE_P(Choices, ImageChoice, testing::ValuesIn(kChoices),
                         [](const auto& info) { return info.param.name; });

// The plain forms have their own magic digits, 2 for gray and 3 for colour, which is why
// expect_images cannot be used: it would look for 5 and 6.
TEST(ImageChoice, PlainOutputOfEveryImage) {
  const runprog::result r = rleconv({"-image=all", "-plain"}, three_images());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<pnmcheck::image> got = parse_stream(r.out);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].format, '2');
  EXPECT_EQ(got[1].format, '3');
  EXPECT_EQ(got[2].samples, kMappedOut.values);
}

// ---- where one image ends and the next begins --------------------------------------

// The gray image with its end-of-image instruction replaced by `eof`.
bytes gray_ending_with(std::initializer_list<uint8_t> eof) {
  bytes file = gray_file();
  // Relies on the encoded file ending in a two-byte end mark, which is cut off to make room for
  // the variant.
  file.resize(file.size() - 2);
  file.insert(file.end(), eof);
  return file;
}

// 0x47 is the end mark 0x07 with the long bit 0x40 set. A reader that took the long bit to mean a
// longer instruction here would swallow the start of the next image's header, and the second image
// would be lost.
TEST(ImageBoundaries, EndMarkWithADatumOrTheLongBitIsTwoBytes) {
  for (const bytes& first :
       {gray_ending_with({0x07, 0x05}), gray_ending_with({0x47, 0x00}), gray_ending_with({0x47, 0x09})}) {
    const runprog::result r = rleconv({"-image=all"}, join({first, rgba_file()}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_images(r.out, {kGrayOut, kRgbaOut});
  }
  // At the very end of the input, a long end mark is complete too.
  const runprog::result r = rleconv({}, gray_ending_with({0x47, 0x00}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(ImageBoundaries, BytesAfterTheLastImageThatAreNotAHeaderAreIgnored) {
  // Looks like a header without being one: it starts with the first magic byte 0x52 but goes on
  // with 0x00 instead of 0xCC, and later holds the two bytes the wrong way round.
  const bytes junk = {0x52, 0x00, 0xCC, 0x52, 0x01};
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-image=all"}, {"-image=1"}}) {
    const runprog::result r = rleconv(args, join({gray_file(), junk}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_images(r.out, {kGrayOut});
  }
  // Asking for an image by number turns the ignored bytes into an error, since no second header is
  // found. The message uses the singular for a count of one.
  const runprog::result past = rleconv({"-image=2"}, join({gray_file(), junk}));
  EXPECT_EQ(past.exit_code, 1);
  EXPECT_EQ(past.err, "rleconv: -image=2: the input holds only 1 image\n");
}

TEST(ImageBoundaries, ANoteWhenFurtherImagesFollowTheFirst) {
  // The note goes to standard error and leaves the exit code at 0, so scripts that convert only
  // the first image keep working.
  const runprog::result r = rleconv({}, three_images());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "rleconv: the input holds more images after the first; -image=all converts them all\n");
  expect_images(r.out, {kGrayOut});

  // No note when the rest after the rows is damaged: the damage is reported
  // instead, though no row of the output is affected.
  rlefix::header_spec s;
  s.xsize = 1;
  s.ysize = 1;
  // Byte 24 in the message is the raw instruction: 16 bytes of header, 2 for SetColor, 4 for the
  // padded one-sample literal and 2 for SkipLines. The only row is complete by then, but the exit
  // code is still 1.
  const bytes damaged_rest =
      rlefix::builder(s).set_color(0).byte_data({9}).skip_lines(1).raw({0x04, 0x00}).bytes();
  const runprog::result damaged = rleconv({}, join({damaged_rest, gray_file()}));
  EXPECT_EQ(damaged.exit_code, 1);
  EXPECT_EQ(damaged.err,
            "rleconv: damaged image data at input byte 24 (unknown instruction): no row of the output is "
            "affected\n");
  expect_images(damaged.out, {picture{'5', 1, 1, {9}, {}}});
}

// ---- images the run cannot convert ---------------------------------------------------

TEST(ImageChoice, PastTheLastImageWritesNothing) {
  temp_dir dir;
  const std::string alpha = dir.file("alpha.pgm");
  // 4 is the first number past the end and 2147483647 the largest the option accepts. Neither may
  // leave an alpha file behind, so the chosen image must be found before outputs are created.
  for (const std::string number : {"4", "2147483647"}) {
    const runprog::result r = rleconv({"-image=" + number, "-alphaout", alpha}, three_images());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "rleconv: -image=" + number + ": the input holds only 3 images\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(alpha));
  }
}

// The input named here does not exist, so getting the option's message rather than one about the
// file shows that the value is checked first. The list includes one past the largest number, a
// value too big for 64 bits, and 'all' in the wrong case.
TEST(ImageChoice, BadValuesAreRefusedBeforeAnythingIsOpened) {
  temp_dir dir;
  const std::string alpha = dir.file("alpha.pgm");
  for (const std::string value :
       {"0", "-1", "x", "3x", "", "2147483648", "99999999999999999999", "ALL", " 1"}) {
    const runprog::result r = rleconv({"-image=" + value, "-alphaout", alpha, dir.file("missing.rle")}, {});
    EXPECT_EQ(r.exit_code, 1) << value;
    EXPECT_EQ(r.err,
              "rleconv: -image: '" + value + "' is neither an image number (1 to 2147483647) nor 'all'\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(alpha));
  }
}

TEST(ImageChoice, UnreadableLaterHeader) {
  const bytes rgba = rgba_file();
  // Ten bytes keep the magic number but not the whole header. Unlike bytes that are no header at
  // all, this counts as an image that cannot be read, so it is an error and not ignored.
  const bytes cut = join({gray_file(), bytes(rgba.begin(), rgba.begin() + 10)});
  const std::string message = "RLE header is cut short: the input ends inside it\n";
  const runprog::result all = rleconv({"-image=all"}, cut);
  EXPECT_EQ(all.exit_code, 1);
  EXPECT_EQ(all.err, "rleconv: image 2: " + message);
  expect_images(all.out, {kGrayOut});

  const runprog::result second = rleconv({"-image=2"}, cut);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "rleconv: image 2: " + message);
  EXPECT_EQ(second.out, "");

  bytes eight_bits = rgba;
  // Byte 12 of the header holds the bits per sample. The image is only in the way of the third
  // one, yet the run fails on it, because its header must be readable to get past it.
  eight_bits[12] = 16;
  const runprog::result third = rleconv({"-image=3"}, join({gray_file(), eight_bits, mapped_file()}));
  EXPECT_EQ(third.exit_code, 1);
  EXPECT_EQ(third.err, "rleconv: image 2: RLE image has 16 bits per sample; only 8 are supported\n");
  EXPECT_EQ(third.out, "");
}

TEST(ImageChoice, UnsupportedImageBeforeAsAndAmongTheChosen) {
  const std::string message = "ncolors = 2, ncmap = 0, I don't know how to handle this!\n";
  // An image of an unsupported kind does no harm while it is only stepped over; the run fails with
  // 255 once it is among the chosen. That differs from a header the reader itself refuses, which
  // stops the run even on the way.
  const runprog::result before = rleconv({"-image=2"}, join({unsupported_file(), gray_file()}));
  EXPECT_EQ(before.exit_code, 0) << before.err;
  expect_images(before.out, {kGrayOut});

  const runprog::result as = rleconv({"-image=2"}, join({gray_file(), unsupported_file()}));
  EXPECT_EQ(as.exit_code, 255);
  EXPECT_EQ(as.err, message);
  EXPECT_EQ(as.out, "");

  // What was converted before the refusal stays in the output, and the RGB image behind it is not
  // reached.
  const runprog::result among = rleconv({"-image=all"}, join({gray_file(), unsupported_file(), rgba_file()}));
  EXPECT_EQ(among.exit_code, 255);
  EXPECT_EQ(among.err, message);
  expect_images(among.out, {kGrayOut});
}

// ---- reports ------------------------------------------------------------------------

const std::string kGrayReport =
    "Image size: 3x2\nGrayscale image.\nNo alpha channel.\n"
    "Use only non-background pixels, ignore background color.\n";
const std::string kRgbaReport =
    "Image size: 2x2\n24 bit color image, no colormap.\nAlpha channel exists!\n"
    "Use only non-background pixels, ignore background color.\n";
// The three numbers are entry 0 of colormap() in each channel: 0, 50 and 100.
const std::string kMappedReport =
    "Image size: 2x1\nMapped color image with a map of length 256.\nAlpha channel exists!\n"
    "Use only non-background pixels, ignore background color. (0 50 100)\n";

TEST(ImageReports, EveryImageUnderItsNumber) {
  const runprog::result dump = rleconv({"-headerdump", "-image=all"}, three_images());
  EXPECT_EQ(dump.exit_code, 0);
  EXPECT_EQ(dump.err, "Image 1:\n" + kGrayReport + "Image 2:\n" + kRgbaReport + "Image 3:\n" + kMappedReport);
  EXPECT_EQ(dump.out, "");

  // Each report is followed at once by its own progress line, so the reports are made image by
  // image and not collected up front. The mapped image is announced as ppm because its lookup
  // yields three channels.
  const runprog::result verbose = rleconv({"-verbose", "-image=all"}, three_images());
  EXPECT_EQ(verbose.exit_code, 0);
  EXPECT_EQ(verbose.err, "Image 1:\n" + kGrayReport + "Writing pgm file.\nImage 2:\n" + kRgbaReport +
                             "Writing ppm file.\nImage 3:\n" + kMappedReport + "Writing ppm file.\n");
  expect_images(verbose.out, {kGrayOut, kRgbaOut, kMappedOut});
}

// A single chosen image gets no "Image 3:" heading, even though it is not the first of the input.
TEST(ImageReports, OneImageAsWithoutTheOption) {
  const runprog::result r = rleconv({"-headerdump", "-image=3"}, three_images());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, kMappedReport);
  EXPECT_EQ(r.out, "");
}

// ---- damage -----------------------------------------------------------------------

// 3x3 gray without background: a 16-byte header, then the bottom row's data
// (SetColor at 16, a literal of three samples at 18..23), SkipLines at 24,
// and at 26 what `tail` holds.
bytes broken_gray(std::initializer_list<uint8_t> tail) {
  rlefix::header_spec s;
  s.flags = rlefix::NO_BACKGROUND;
  s.xsize = 3;
  s.ysize = 3;
  return rlefix::builder(s).set_color(0).byte_data({1, 2, 3}).skip_lines(1).raw(tail).bytes();
}

struct damage_case {
  std::string name;
  bytes input;
  std::string message;
};

// The byte named is where the broken instruction starts, not where the input ends: the cut run
// starts at 28, after a SetColor at 26. Rows count as spoiled from the one being filled upwards.
// The cut literal comes after a second SkipLines, so only the top row is named, though the middle
// row was skipped without data. The last case is a bare 16-byte header and half an instruction,
// which spoils all three rows.
const damage_case kDamage[] = {
    {"UnknownOpcode", broken_gray({0x04, 0x00}),
     "rleconv: damaged image data at input byte 26 (unknown instruction): "
     "the top 2 rows of the output are empty or incomplete\n"},
    {"RunCutInItsValue", broken_gray({0x02, 0x00, 0x06, 0x01, 0x07}),
     "rleconv: damaged image data at input byte 28 (input ends inside an instruction): "
     "the top 2 rows of the output are empty or incomplete\n"},
    {"LiteralCutInTheTopRow", broken_gray({0x01, 0x01, 0x02, 0x00, 0x05, 0x03, 0x09}),
     "rleconv: damaged image data at input byte 30 (input ends inside an instruction): "
     "the top row of the output is empty or incomplete\n"},
    {"CutInTheBottomRow", bytes{0x52, 0xCC, 0, 0, 0, 0, 3, 0, 3, 0, 2, 1, 8, 0, 0, 0, 0x02},
     "rleconv: damaged image data at input byte 16 (input ends inside an instruction): "
     "the top 3 rows of the output are empty or incomplete\n"},
};

void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }

class DamageWarning : public testing::TestWithParam<damage_case> {};

TEST_P(DamageWarning, NamesTheByteAndTheRowsOfTheOutput) {
  const damage_case& c = GetParam();
  const runprog::result r = rleconv({}, c.input);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, c.message);
  // Despite the damage the output must be a well-formed image of full height, with the missing
  // rows filled in.
  const auto image = pnmcheck::parse(as_bytes(r.out));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->height, 3);
}

INSTANTIATE_TEST_SUITE_P(Breaks, DamageWarning, testing::ValuesIn(kDamage),
                         [](const auto& info) { return info.param.name; });

// The RGB image with an unknown instruction where its top row's data begins.
bytes broken_rgba() {
  rlefix::header_spec s;
  s.xsize = 2;
  s.ysize = 2;
  s.ncolors = 3;
  s.flags = rlefix::ALPHA;
  rlefix::builder b(s);
  // The alpha channel is addressed as colour 255. It and the three colours fill the bottom row
  // just as in kRgba, channel 2 getting 21 22 for instance, before SkipLines moves to the top row.
  b.set_color(255).byte_data({100, 101});
  for (unsigned c = 0; c < 3; ++c) {
    b.set_color(c).byte_data({static_cast<uint8_t>(1 + 10 * c), static_cast<uint8_t>(2 + 10 * c)});
  }
  b.skip_lines(1).raw({0x00, 0x00});
  return b.bytes();
}

TEST(DamageWarning, InALaterImageNamesItAndStopsTheRun) {
  const bytes gray = gray_file();
  const bytes rgba = broken_rgba();
  const bytes input = join({gray, rgba, mapped_file()});
  // Offsets count from the start of the whole input, not of the image, and the unknown instruction
  // is the last two bytes of the broken image.
  const std::size_t at = gray.size() + rgba.size() - 2;

  const runprog::result all = rleconv({"-image=all"}, input);
  EXPECT_EQ(all.exit_code, 1);
  EXPECT_EQ(all.err, "rleconv: image 2: damaged image data at input byte " + std::to_string(at) +
                         " (unknown instruction): the top row of the output is empty or incomplete\n");
  // The top row never got data and comes out as zeros; the bottom row is whole.
  const picture half{'6', 2, 2, {0, 0, 0, 0, 0, 0, 1, 11, 21, 2, 12, 22}, {}};
  expect_images(all.out, {kGrayOut, half});

  // A header dump also has to read through the pixel data to find the next image, so it meets the
  // same damage and reports it after image 2's header. Image 3 gets no report.
  const runprog::result dump = rleconv({"-headerdump", "-image=all"}, input);
  EXPECT_EQ(dump.exit_code, 1);
  EXPECT_EQ(dump.err, "Image 1:\n" + kGrayReport + "Image 2:\n" + kRgbaReport + all.err);

  // Without a readable end of image 2 there is no telling where image 3 starts, so the message
  // says that instead of counting spoiled rows, and nothing is written.
  const runprog::result third = rleconv({"-image=3"}, input);
  EXPECT_EQ(third.exit_code, 1);
  EXPECT_EQ(third.err, "rleconv: image 2: damaged image data at input byte " + std::to_string(at) +
                           " (unknown instruction): image 3 cannot be found after it\n");
  EXPECT_EQ(third.out, "");
}

TEST(DamageWarning, InTheRestOfAnImageAfterItsRowsWithEveryImage) {
  rlefix::header_spec s;
  s.xsize = 1;
  s.ysize = 1;
  const bytes first = rlefix::builder(s).set_color(0).byte_data({9}).skip_lines(1).raw({0x04, 0x00}).bytes();
  // The first picture is complete, but the run still stops: the gray image behind the damage is
  // not converted.
  const runprog::result r = rleconv({"-image=all"}, join({first, gray_file()}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(
      r.err,
      "rleconv: image 1: damaged image data at input byte 24 (unknown instruction): no row of the output is "
      "affected\n");
  expect_images(r.out, {picture{'5', 1, 1, {9}, {}}});
}

// The row the data broke off on is far above a 32-bit row number: 40,000
// SkipLines of 65535 rows each. Cut to 32 bits, it would wrap around into
// the image and claim rows that are whole.
TEST(DamageWarning, RowFarAboveTheImageSpoilsNoRow) {
  rlefix::header_spec s;
  s.xsize = 1;
  s.ysize = 1;
  rlefix::builder b(s);
  b.set_color(0).byte_data({9});
  // 40,000 times 65,535 is 2,621,400,000 rows, beyond the 2,147,483,647 a signed 32-bit number can
  // hold.
  for (int i = 0; i < 40000; ++i) b.skip_lines(65535);
  const bytes file = b.raw({0x04, 0x00}).bytes();
  const runprog::result r = rleconv({"-image=all"}, file);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "rleconv: image 1: damaged image data at input byte " + std::to_string(file.size() - 2) +
                       " (unknown instruction): no row of the output is affected\n");
  expect_images(r.out, {picture{'5', 1, 1, {9}, {}}});
}

// ---- image and alpha in one PAM image --------------------------------------------------

struct pam_case {
  // The depth counts the alpha channel: 2 for gray, 4 for colour. The tuples are top row first
  // with alpha after each pixel's colours.
  std::string name;
  bytes input;
  int depth;
  std::string tupltype;
  samples tuples;
};

// An image without alpha gets 255, fully opaque, in every tuple. The zero-width case must still
// give a valid header, with no samples after it.
std::vector<pam_case> pam_cases() {
  rlefix::header_spec mapped;
  mapped.ncmap = 3;
  mapped.cmaplen = 8;
  mapped.colormap = colormap();
  // The header settings are the same as for the mapped image; the difference is in the planes.
  // With three planes each channel goes through its own part of the map, so 4 5 6 becomes 4 55
  // 106, while a single plane is looked up in all three.
  rlefix::header_spec rgb_mapped = mapped;
  const rlefix::planar_image rgb{2, 1, 3, false, {{1, 2}, {3, 4}, {5, 6}}};
  return {
      {"Gray", gray_file(), 2, "GRAYSCALE_ALPHA", {40, 255, 50, 255, 60, 255, 10, 255, 20, 255, 30, 255}},
      {"GrayWithAlpha",
       rlefix::encode({}, rlefix::planar_image{2, 1, 1, true, {{7, 8}, {0, 200}}}),
       2,
       "GRAYSCALE_ALPHA",
       {7, 0, 8, 200}},
      {"Rgb", rlefix::encode({}, rgb), 4, "RGB_ALPHA", {1, 3, 5, 255, 2, 4, 6, 255}},
      {"RgbWithAlpha",
       rgba_file(),
       4,
       "RGB_ALPHA",
       {3, 13, 23, 102, 4, 14, 24, 103, 1, 11, 21, 100, 2, 12, 22, 101}},
      {"Mapped",
       rlefix::encode(mapped, rlefix::planar_image{1, 1, 1, false, {{3}}}),
       4,
       "RGB_ALPHA",
       {3, 53, 103, 255}},
      {"MappedWithAlpha", mapped_file(), 4, "RGB_ALPHA", {1, 51, 101, 9, 7, 57, 107, 8}},
      {"ZeroWidthWithAlpha",
       rlefix::encode({}, rlefix::planar_image{0, 2, 1, true, {{}, {}}}),
       2,
       "GRAYSCALE_ALPHA",
       {}},
      {"RgbMapped",
       rlefix::encode(rgb_mapped, rlefix::planar_image{1, 1, 3, false, {{4}, {5}, {6}}}),
       4,
       "RGB_ALPHA",
       {4, 55, 106, 255}},
      {"RgbMappedWithAlpha",
       rlefix::encode(rgb_mapped, rlefix::planar_image{1, 1, 3, true, {{1}, {2}, {3}, {77}}}),
       4,
       "RGB_ALPHA",
       {1, 52, 103, 77}},
  };
}

void PrintTo(const pam_case& c, std::ostream* os) { *os << c.name; }

class WithAlpha : public testing::TestWithParam<pam_case> {};

TEST_P(WithAlpha, OnePamImageOfColourAndAlpha) {
  const pam_case& c = GetParam();
  const runprog::result r = rleconv({"-withalpha"}, c.input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string why;
  const auto image = pnmcheck::parse(as_bytes(r.out), &why);
  ASSERT_TRUE(image) << why;
  EXPECT_EQ(image->format, '7');
  EXPECT_EQ(image->depth, c.depth);
  EXPECT_EQ(image->tupltype, c.tupltype);
  EXPECT_EQ(image->maxval, 255);
  EXPECT_EQ(image->samples, c.tuples);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WithAlpha, testing::ValuesIn(pam_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(WithAlpha, HeaderBytesAndProgressLine) {
  const runprog::result r = rleconv({"-w", "-v"}, rgba_file());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, kRgbaReport + "Writing pam file.\n");
  // The checker only judges the parsed fields, so the exact text and order of the header lines are
  // pinned here, down to the line after which the samples start.
  EXPECT_TRUE(r.out.starts_with("P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"))
      << r.out;

  const runprog::result dump = rleconv({"-withalpha", "-headerdump"}, rgba_file());
  EXPECT_EQ(dump.exit_code, 0);
  EXPECT_EQ(dump.err, kRgbaReport);
  EXPECT_EQ(dump.out, "");
}

TEST(WithAlpha, EveryImageOfTheInput) {
  const runprog::result r = rleconv({"-withalpha", "-image=all"}, three_images());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<pnmcheck::image> got = parse_stream(r.out);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].tupltype, "GRAYSCALE_ALPHA");
  // Alpha is 255 here, while -alphaout writes zeros for the same image: in a combined image, zero
  // would make every pixel transparent.
  EXPECT_EQ(got[0].samples, (samples{40, 255, 50, 255, 60, 255, 10, 255, 20, 255, 30, 255}));
  EXPECT_EQ(got[1].tupltype, "RGB_ALPHA");
  EXPECT_EQ(got[2].samples, (samples{1, 51, 101, 9, 7, 57, 107, 8}));
}

TEST(WithAlpha, RefusedWithAlphaOutOrPlain) {
  temp_dir dir;
  const std::string alpha = dir.file("alpha.pgm");
  // Each pair is tried with -withalpha first and last, and in short forms too. The message has to
  // name the options in full even when the user typed -p and -w.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-withalpha", "-alphaout", alpha}, "-alphaout"},
      {{"-alphaout=-", "-withalpha"}, "-alphaout"},
      {{"-withalpha", "-plain"}, "-plain"},
      {{"-p", "-w"}, "-plain"},
  };
  for (const auto& [args, other] : cases) {
    const runprog::result r = rleconv(args, rgba_file());
    EXPECT_EQ(r.exit_code, 1) << other;
    EXPECT_TRUE(r.err.starts_with("rleconv: -withalpha and " + other + " cannot be used together")) << r.err;
    // One line only: the refusal must not be followed by a second message.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(alpha));
  }
}

}  // namespace

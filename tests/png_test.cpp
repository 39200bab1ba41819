// End-to-end checks of -format=png: every kind of image, with and without
// alpha, -withalpha and -alphaout, damaged data, comments as text chunks and
// the refusals. Every PNG is decoded by libspng (the converter encodes with
// libpng and libdeflate) and must hold, sample for sample, what the PNM
// output of the same run holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "marked_colormap.h"
#include "png_check.h"
#include "pnm_check.h"
#include "rle_build.h"
#include "run_program.h"
#include "run_rleconv.h"
#include "sanitizer.h"
#include "test_files.h"

namespace {

using bytes = std::vector<uint8_t>;
using arg_list = std::vector<std::string>;
using runprog::rleconv;
using testfiles::as_bytes;
using testfiles::read_file;
using testfiles::temp_dir;

constexpr uint8_t kAlpha = rlefix::ALPHA;
constexpr uint8_t kClearFirst = rlefix::CLEARFIRST;

// PNG's own colour type numbers, as IHDR stores them. The enum is unscoped so that its values
// convert to the plain int of kind_case::color_type and compare directly with the decoder's.
enum color_type : int { GRAY = 0, RGB = 2, PALETTE = 3, GRAY_ALPHA = 4, RGBA = 6 };

// ---- fixtures -----------------------------------------------------------------

rlefix::header_spec mapped_header(uint8_t cmaplen, uint8_t flags = 0, std::vector<uint8_t> background = {}) {
  rlefix::header_spec s;
  // The header starts from the caller's flags and background, but sparse() overwrites both, so a
  // mapped header passed there contributes only its colour map.
  s.flags = flags;
  s.background = std::move(background);
  s.ncmap = 3;
  // The length is a base-2 logarithm: 8 gives 256 entries a channel, 2 gives 4. The map below must
  // be built with the same value or it would not match the header.
  s.cmaplen = cmaplen;
  s.colormap = rlefix::marked_colormap(cmaplen);
  return s;
}

// Samples that exercise every row filter: runs, gradients, noise, and rows
// equal to the one above.
bytes texture(int width, int height, int channel) {
  bytes out;
  // The seed depends on the channel alone, so equal arguments give equal samples on every call.
  // PaletteHoldsTheColoursUpToTheHighestIndexUsed relies on this when it rebuilds the indexes of
  // mapped(false).
  uint32_t noise = 12345u + static_cast<uint32_t>(channel);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // A linear congruential step, wrapping modulo 2^32 as unsigned arithmetic does. It is taken
      // for every pixel, used or not, so a row's noise depends on its position in the image.
      noise = noise * 1103515245u + 12345u;
      uint8_t v = 0;
      switch (y % 5) {
        case 0:
          // Integer division holds the value for 7 pixels: x 0 to 6 give 0, x 7 to 13 give 40, and
          // so on, plus the channel number. In wide images the cast wraps the value modulo 256.
          v = static_cast<uint8_t>(x / 7 * 40 + channel);
          break;  // runs
        case 1:
          v = static_cast<uint8_t>(x * 3 + y + channel * 17);
          break;  // gradient
        case 2:
          v = static_cast<uint8_t>(noise >> 24);
          break;  // noise
        case 3:
          v = static_cast<uint8_t>((noise >> 28) + x + channel);
          break;  // noisy gradient
        default:
          // The same formula as case 0, and neither uses y, so row 5 repeats row 4 and row 10
          // repeats row 9. These pairs are the rows equal to the one above.
          v = static_cast<uint8_t>(x / 7 * 40 + channel);
          break;  // like row 0
      }
      out.push_back(v);
    }
  }
  return out;
}

bytes image_file(rlefix::header_spec head, int width, int height, int ncolors, bool alpha) {
  rlefix::planar_image img{width, height, ncolors, alpha, {}};
  // Alpha is the last channel and gets the texture numbered ncolors, so its samples differ from
  // those of every colour channel and a mix-up of channels would show.
  for (int k = 0; k < ncolors + (alpha ? 1 : 0); ++k) img.channels.push_back(texture(width, height, k));
  return rlefix::encode(std::move(head), img);
}

// The default 11 rows run through the five row patterns twice and begin a third round, so both
// repeated pairs of rows are present.
bytes gray(bool alpha, int width = 37, int height = 11) { return image_file({}, width, height, 1, alpha); }
bytes rgb(bool alpha, int width = 37, int height = 11) { return image_file({}, width, height, 3, alpha); }
bytes mapped(bool alpha) { return image_file(mapped_header(8), 37, 11, 1, alpha); }
// Three channels with a map are looked up channel by channel and are expected as RGB, where the
// single channel of mapped() is expected as a palette.
bytes rgb_mapped(bool alpha) { return image_file(mapped_header(8), 37, 11, 3, alpha); }
// A map of 4 entries a channel: samples beyond it are black.
bytes short_mapped() { return image_file(mapped_header(2), 37, 11, 1, false); }

// Pixels the data leaves alone take the background (or 0, or alpha 0).
bytes sparse(int ncolors, uint8_t flags, rlefix::header_spec s = {}) {
  // These assignments replace whatever the header passed in held. The flags decide whether the
  // background set next is used at all.
  s.flags = flags;
  s.background = {9, 19, 29};
  s.xsize = 5;
  s.ysize = 3;
  s.ncolors = static_cast<uint8_t>(ncolors);
  // Row 0 of channel 0 becomes untouched, 50, 60, untouched, untouched; rows 1 and 2 get nothing.
  // With three colours the other two channels get no data at all, nor does alpha where the flags
  // ask for it.
  return rlefix::builder(s).set_color(0).skip_pixels(1).byte_data({50, 60}).skip_lines(1).eof().bytes();
}

// ---- reference: the PNM output of the same run ---------------------------------------

pngcheck::image decode_png(const std::string& out) {
  std::string why;
  auto png = pngcheck::parse(as_bytes(out), &why);
  // The check must be non-fatal, because ASSERT_ macros cannot be used in a function that returns
  // a value. On failure the caller gets a default image instead of a dereferenced empty optional,
  // and its own checks go on.
  EXPECT_TRUE(png) << why;
  return png ? *png : pngcheck::image{};
}

pnmcheck::image decode_pnm(const std::string& out) {
  std::string why;
  auto pnm = pnmcheck::parse(as_bytes(out), &why);
  EXPECT_TRUE(pnm) << why;
  return pnm ? *pnm : pnmcheck::image{};
}

// Narrows each 32-bit sample to its low 8 bits, so it suits only images whose samples fit in a
// byte.
bytes as_8bit(const std::vector<uint32_t>& samples) { return bytes(samples.begin(), samples.end()); }

// What the PNG of `file` run with `args` must hold: the PAM of -withalpha,
// or the PPM/PGM with the alpha PGM woven in where the PNG has alpha.
bytes pnm_samples(const bytes& file, const arg_list& args, int png_channels) {
  temp_dir dir;
  arg_list pnm_args = args;
  // The option is found by its full spelling only. A case that abbreviated it would be run with
  // -alphaout as well, and its PAM would be taken for an image without alpha.
  const bool with_alpha = std::find(args.begin(), args.end(), "-withalpha") != args.end();
  if (!with_alpha) pnm_args.insert(pnm_args.end(), {"-alphaout", dir.file("alpha.pgm")});
  const runprog::result r = rleconv(pnm_args, file);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const pnmcheck::image image = decode_pnm(r.out);
  // With equal channel counts the PNG has no separate alpha to compare. Otherwise one alpha sample
  // must follow the colours of each pixel, as when a 4-channel PNG is set against a 3-channel PPM.
  if (with_alpha || png_channels == image.channels()) return as_8bit(image.samples);
  const pnmcheck::image alpha = decode_pnm(read_file(dir.file("alpha.pgm")));
  const auto colors = static_cast<std::size_t>(image.channels());
  bytes woven;
  // The colour samples are interleaved: with 3 colours, pixel 2 takes samples 6, 7 and 8 and then
  // alpha sample 2. The loop is bounded by the alpha image, so both images must have the same
  // number of pixels.
  for (std::size_t p = 0; p < alpha.samples.size(); ++p) {
    for (std::size_t k = 0; k < colors; ++k)
      woven.push_back(static_cast<uint8_t>(image.samples[p * colors + k]));
    woven.push_back(static_cast<uint8_t>(alpha.samples[p]));
  }
  return woven;
}

// IHDR, the palette where there is one, the texts, the data, the end: no
// chunk the input did not call for.
void expect_plain_chunks(const pngcheck::image& png) {
  // IHDR, IDAT and IEND are the least a PNG can have, and three names make the first two lookups
  // below valid. A failed ASSERT_ leaves only this function; the calling test goes on.
  ASSERT_GE(png.chunk_names.size(), 3u);
  std::size_t at = 0;
  EXPECT_EQ(png.chunk_names[at++], "IHDR");
  if (png.color_type == PALETTE) {
    EXPECT_EQ(png.chunk_names[at++], "PLTE");
  }
  while (at < png.chunk_names.size() && png.chunk_names[at] != "IDAT") {
    EXPECT_TRUE(png.chunk_names[at] == "tEXt" || png.chunk_names[at] == "iTXt") << png.chunk_names[at];
    ++at;
  }
  // Without any IDAT the loop above runs off the end of the list, so this has to be checked before
  // the names are indexed again.
  ASSERT_LT(at, png.chunk_names.size());
  while (at < png.chunk_names.size() && png.chunk_names[at] == "IDAT") ++at;
  // Once the run of IDAT chunks is passed, exactly one name may be left. This also catches IDAT
  // chunks that are not consecutive.
  ASSERT_EQ(at + 1, png.chunk_names.size()) << "chunks after the image data";
  EXPECT_EQ(png.chunk_names[at], "IEND");
}

// ---- every kind -------------------------------------------------------------------

struct kind_case {
  // Becomes the suffix of the test's name, so it must be unique in the table and made of letters
  // and digits.
  std::string name;
  bytes file;
  // Must leave out -format=png: the test adds it for the PNG run and passes these arguments
  // unchanged for the PNM reference.
  arg_list args;
  int color_type;
};

// Alpha, from the file or from -withalpha, moves gray to GRAY_ALPHA and everything else to RGBA; a
// mapped single channel stays a palette only without it. The sparse cases differ in how untouched
// pixels are filled, and the last four cover extreme sizes.
const kind_case kKinds[] = {
    {"Gray", gray(false), {}, GRAY},
    {"GrayWithAlpha", gray(true), {}, GRAY_ALPHA},
    {"GrayWithalpha", gray(false), {"-withalpha"}, GRAY_ALPHA},
    {"GrayAlphaWithalpha", gray(true), {"-withalpha"}, GRAY_ALPHA},
    {"Rgb", rgb(false), {}, RGB},
    {"RgbWithAlpha", rgb(true), {}, RGBA},
    {"RgbWithalpha", rgb(false), {"-withalpha"}, RGBA},
    {"Mapped", mapped(false), {}, PALETTE},
    {"MappedShortMap", short_mapped(), {}, PALETTE},
    {"MappedWithAlpha", mapped(true), {}, RGBA},
    {"MappedWithalpha", mapped(false), {"-withalpha"}, RGBA},
    {"RgbMapped", rgb_mapped(false), {}, RGB},
    {"RgbMappedWithAlpha", rgb_mapped(true), {}, RGBA},
    {"RgbMappedWithalpha", rgb_mapped(false), {"-withalpha"}, RGBA},
    {"GrayBackground", sparse(1, kClearFirst | kAlpha), {}, GRAY_ALPHA},
    {"RgbBackground", sparse(3, kClearFirst), {}, RGB},
    {"RgbUncovered", sparse(3, rlefix::NO_BACKGROUND), {}, RGB},
    {"MappedBackground", sparse(1, kClearFirst, mapped_header(8)), {}, PALETTE},
    {"OnePixel", gray(false, 1, 1), {}, GRAY},
    {"OnePixelRgbWithalpha", rgb(false, 1, 1), {"-withalpha"}, RGBA},
    {"Wide", rgb(true, 5000, 3), {}, RGBA},
    {"Tall", gray(false, 2, 600), {}, GRAY},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// kind_case. Without it a failure would dump the raw bytes of the struct.
void PrintTo(const kind_case& c, std::ostream* os) { *os << c.name; }

class PngKinds : public testing::TestWithParam<kind_case> {};

TEST_P(PngKinds, HoldTheSamplesOfThePnmOutput) {
  const kind_case& c = GetParam();
  arg_list args = c.args;
  args.push_back("-format=png");
  const runprog::result r = rleconv(args, c.file);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A sound file must bring no warning, so anything on standard error fails the case even when the
  // pixels are right.
  EXPECT_EQ(r.err, "");
  const pngcheck::image png = decode_png(r.out);
  EXPECT_EQ(png.color_type, c.color_type);
  EXPECT_EQ(png.bit_depth, 8);
  expect_plain_chunks(png);
  // Passes c.args rather than args, since the reference run must produce PNM. The PNG's channel
  // count tells pnm_samples whether to weave in the alpha image.
  EXPECT_EQ(png.samples, pnm_samples(c.file, c.args, png.channels));
}

INSTANTIATE_TEST_SUITE_P(Cases, PngKinds, testing::ValuesIn(kKinds),
                         [](const auto& info) { return info.param.name; });

TEST(Png, PaletteHoldsTheColoursUpToTheHighestIndexUsed) {
  // The same samples as channel 0 of mapped(false), which are the colour map indexes of that
  // image. The palette needs one entry more than the highest of them, since indexes start at 0.
  const bytes samples = texture(37, 11, 0);
  EXPECT_EQ(decode_png(rleconv({"-format=png"}, mapped(false)).out).palette_entries,
            1u + *std::max_element(samples.begin(), samples.end()));
  // The background, 9, counts as well as the samples, up to 60.
  const bytes file = sparse(1, kClearFirst, mapped_header(8));
  // The indexes in use are 9, 50 and 60, so the palette runs from 0 to 60 and has 61 entries.
  EXPECT_EQ(decode_png(rleconv({"-format=png"}, file).out).palette_entries, 61u);
}

TEST(Png, CompressionLevelsChangeTheSizeNotThePixels) {
  const bytes file = rgb(true, 300, 40);
  const runprog::result none = rleconv({"-format=png", "-compression=0"}, file);
  const runprog::result best = rleconv({"-f", "png", "-c", "9"}, file);  // abbreviated
  ASSERT_EQ(none.exit_code, 0) << none.err;
  ASSERT_EQ(best.exit_code, 0) << best.err;
  EXPECT_GT(none.out.size(), best.out.size());
  EXPECT_EQ(decode_png(none.out).samples, decode_png(best.out).samples);
  // Comparing the two PNGs alone would miss an error common to both levels, so one of them is also
  // held against the PNM output. The 4 channels make pnm_samples weave in the alpha.
  EXPECT_EQ(decode_png(best.out).samples, pnm_samples(file, {}, 4));
}

// Flat areas that go on down the picture, as a drawing has: bands of
// `band` rows, each row of a band a copy of its first, which is runs of 16
// to 79 samples of one value per channel.
bytes flat_bands(int ncolors, int width, int height, int band) {
  rlefix::planar_image img{width, height, ncolors, false, {}};
  uint32_t noise = 4321u;
  img.channels.assign(static_cast<std::size_t>(ncolors), bytes(static_cast<std::size_t>(width * height)));
  for (int y = 0; y < height; ++y) {
    // The loop header has no step: x moves on by the length of each run at the end of the body.
    for (int x = 0; x < width;) {
      noise = noise * 1103515245u + 12345u;
      // The top 6 bits give 0 to 63, hence lengths of 16 to 79. The last run of a row is cut to
      // what is left of the width, so it can be shorter.
      const int length = std::min(width - x, 16 + static_cast<int>(noise >> 26));
      for (bytes& channel : img.channels) {
        // A fresh number for each channel gives each its own value over the same run, so the
        // channels change at the same places but not to the same colours.
        noise = noise * 1103515245u + 12345u;
        for (int i = 0; i < length; ++i) {
          const std::size_t at = static_cast<std::size_t>(y * width + x + i);
          // Row 0 always counts as the first of a band, so the lookup one width back never reaches
          // before the start of the channel. With a band of 1 no row is a copy.
          channel[at] = y % band == 0 ? static_cast<uint8_t>(noise >> 24)
                                      : channel[at - static_cast<std::size_t>(width)];
        }
      }
      x += length;
    }
  }
  return rlefix::encode({}, img);
}

// A row that repeats the one above costs deflate next to nothing when it is
// filtered as zeros, where unfiltered it is matched a whole row back at some
// bits a match (a byte or more in a hundred): the bands' PNG is little more
// than that of their first rows.
TEST(Png, RowsThatRepeatTheRowAboveCostAlmostNothing) {
  constexpr int kWidth = 600, kBands = 10, kBand = 40;
  for (const int ncolors : {1, 3}) {
    SCOPED_TRACE(ncolors);
    const bytes file = flat_bands(ncolors, kWidth, kBands * kBand, kBand);
    const runprog::result bands = rleconv({"-format=png"}, file);
    // Ten rows with a band of 1, each drawn afresh, have the same make-up as the first rows of the
    // ten bands. Their PNG measures what the rows that carry new data cost.
    const runprog::result first_rows = rleconv({"-format=png"}, flat_bands(ncolors, kWidth, kBands, 1));
    ASSERT_EQ(bands.exit_code, 0) << bands.err;
    ASSERT_EQ(first_rows.exit_code, 0) << first_rows.err;
    EXPECT_EQ(decode_png(bands.out).samples, pnm_samples(file, {}, ncolors));
    // 10 bands of 40 rows hold 10 * 39 = 390 copied rows.
    const std::size_t repeated = kBands * (kBand - 1);
    const std::size_t row_bytes = kWidth * static_cast<std::size_t>(ncolors);
    // The allowance is one hundredth of the copied bytes: 390 * 600 / 100 = 2340 for gray, or 6
    // bytes a row, and 7020 for three colours, or 18 a row. The message subtracts as doubles
    // because an unsigned difference could wrap.
    EXPECT_LT(bands.out.size(), first_rows.out.size() + repeated * row_bytes / 100)
        << "bytes a repeated row: "
        << (static_cast<double>(bands.out.size()) - static_cast<double>(first_rows.out.size())) / repeated;
  }
}

TEST(Png, VerboseSaysWhatItWrites) {
  const runprog::result r = rleconv({"-format=png", "-verbose"}, gray(false));
  ASSERT_EQ(r.exit_code, 0);
  // The newline in front requires the message to start a line of its own, after at least one other
  // line.
  EXPECT_NE(r.err.find("\nWriting png file.\n"), std::string::npos) << r.err;
}

// ---- the alpha image ------------------------------------------------------------------

TEST(PngAlpha, ToAFileBesideTheImage) {
  for (const bool alpha : {false, true}) {
    temp_dir dir;
    const bytes file = rgb(alpha);
    const runprog::result r = rleconv({"-format=png", "-alphaout", dir.file("a.png")}, file);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const pngcheck::image image = decode_png(r.out);
    // Sending the alpha image to a file does not take it out of the PNG: a file with alpha still
    // gives RGBA on standard output.
    EXPECT_EQ(image.color_type, alpha ? RGBA : RGB);
    const pngcheck::image alpha_png = decode_png(read_file(dir.file("a.png")));
    EXPECT_EQ(alpha_png.color_type, GRAY);
    expect_plain_chunks(alpha_png);
    // With "-" the alpha image takes the place of the picture on standard output, which gives the
    // PGM to compare with.
    const runprog::result pgm = rleconv({"-alphaout", "-"}, file);
    EXPECT_EQ(alpha_png.samples, as_8bit(decode_pnm(pgm.out).samples)) << "alpha " << alpha;
    // A file without alpha still yields an alpha image of full size, with all 37 * 11 samples
    // zero.
    if (!alpha) {
      EXPECT_EQ(alpha_png.samples, bytes(37 * 11, 0));
    }
  }
}

TEST(PngAlpha, AloneOnStandardOutput) {
  for (const bytes& file : {gray(true), mapped(true), mapped(false)}) {
    const runprog::result r = rleconv({"-format=png", "-alphaout", "-"}, file);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const pngcheck::image png = decode_png(r.out);
    // Alpha is written as gray for mapped images too; their palette applies only to the picture.
    EXPECT_EQ(png.color_type, GRAY);
    EXPECT_EQ(png.samples, as_8bit(decode_pnm(rleconv({"-alphaout", "-"}, file).out).samples));
  }
}

// ---- comments -----------------------------------------------------------------------

struct comment_case {
  std::string comment;
  // The chunk expected for the comment: its type, its keyword and its text.
  pngcheck::text_chunk chunk;
};

// A PNG keyword holds 1 to 79 bytes, so this key is one too long; the table also uses it with one
// letter dropped, which just fits. It must be defined before the table, which reads it during
// initialisation.
const std::string kKeyOf80(80, 'k');
// A comment is split at its first "=" if the part before it can be a PNG keyword: not empty or too
// long, with no space at either end, no double space and no control character. Otherwise the whole
// comment is the text under "Comment". The text, not the key, decides the type: UTF-8 beyond ASCII
// gives iTXt, anything else tEXt.
const comment_case kComments[] = {
    {"Title=A picture", {"tEXt", "Title", "A picture"}},
    {"a=b=c", {"tEXt", "a", "b=c"}},
    {"Two words=x", {"tEXt", "Two words", "x"}},
    {"no key here", {"tEXt", "Comment", "no key here"}},
    {" lead=x", {"tEXt", "Comment", " lead=x"}},
    {"trail =x", {"tEXt", "Comment", "trail =x"}},
    {"two  spaces=x", {"tEXt", "Comment", "two  spaces=x"}},
    {"=no key", {"tEXt", "Comment", "=no key"}},
    {"tab\tkey=x", {"tEXt", "Comment", "tab\tkey=x"}},
    {kKeyOf80 + "=x", {"tEXt", "Comment", kKeyOf80 + "=x"}},
    {kKeyOf80.substr(1) + "=x", {"tEXt", kKeyOf80.substr(1), "x"}},
    // UTF-8: the key is written in Latin-1, the text as iTXt.
    {"K\xc3\xbcnstler=D\xc3\xbcrer", {"iTXt", "K\xfcnstler", "D\xc3\xbcrer"}},
    {"K\xc3\xbcnstler=Duerer", {"tEXt", "K\xfcnstler", "Duerer"}},
    {"Name=\xe6\x97\xa5\xe6\x9c\xac", {"iTXt", "Name", "\xe6\x97\xa5\xe6\x9c\xac"}},
    {"\xe6\x97\xa5=x", {"iTXt", "Comment", "\xe6\x97\xa5=x"}},  // no Latin-1 form
    {"no\xc2\xa0"
     "break=x",
     {"iTXt", "Comment",
      "no\xc2\xa0"
      "break=x"}},  // U+00A0 is no keyword's
    {"caf\xc3\xa9 au lait", {"iTXt", "Comment", "caf\xc3\xa9 au lait"}},
    // Latin-1 (not UTF-8): every byte kept, as tEXt.
    {"K\xfcnstler=D\xfcrer", {"tEXt", "K\xfcnstler", "D\xfcrer"}},
    {"caf\xe9", {"tEXt", "Comment", "caf\xe9"}},
    {"\xff", {"tEXt", "Comment", "\xff"}},
    // Empty texts are kept.
    {"", {"tEXt", "Comment", ""}},
    {"Empty=", {"tEXt", "Empty", ""}},
};

bytes commented_file() {
  rlefix::header_spec s;
  s.flags = rlefix::COMMENT;
  // The comments go in by table order, and expected_texts() follows the same order, so the text at
  // index i belongs to row i of the table.
  for (const comment_case& c : kComments) s.comments.push_back(c.comment);
  return image_file(s, 4, 3, 3, false);
}

std::vector<pngcheck::text_chunk> expected_texts() {
  std::vector<pngcheck::text_chunk> texts;
  for (const comment_case& c : kComments) texts.push_back(c.chunk);
  return texts;
}

TEST(PngComments, EveryCommentIsATextChunkInOrder) {
  temp_dir dir;
  const runprog::result r = rleconv({"-format=png", "-alphaout", dir.file("a.png")}, commented_file());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const pngcheck::image png = decode_png(r.out);
  const std::vector<pngcheck::text_chunk> want = expected_texts();
  // Fatal, because the loop below indexes both lists by the same number.
  ASSERT_EQ(png.texts.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(png.texts[i].type, want[i].type) << "comment " << i << ": " << kComments[i].comment;
    EXPECT_EQ(png.texts[i].keyword, want[i].keyword) << "comment " << i << ": " << kComments[i].comment;
    EXPECT_EQ(png.texts[i].text, want[i].text) << "comment " << i << ": " << kComments[i].comment;
  }
  expect_plain_chunks(png);
  // The PNG of the alpha image carries the same texts in the same order, not only the main
  // picture.
  EXPECT_EQ(decode_png(read_file(dir.file("a.png"))).texts, png.texts);
}

// An RLE comment block can hold thousands of comments: every one is kept,
// and the PNG still decodes (the test reader once stopped at 1,000 chunks).
TEST(PngComments, ThousandsOfCommentsAreThousandsOfChunks) {
  rlefix::header_spec s;
  s.flags = rlefix::COMMENT;
  // None of these numbers contains "=", so each is a whole text under "Comment", and the last
  // chunk must read 2999.
  for (int i = 0; i < 3000; ++i) s.comments.push_back(std::to_string(i));
  const runprog::result r = rleconv({"-format=png"}, image_file(s, 4, 3, 3, false));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const pngcheck::image png = decode_png(r.out);
  ASSERT_EQ(png.texts.size(), 3000u);
  EXPECT_EQ(png.texts.back().text, "2999");
  EXPECT_EQ(png.width, 4);
}

TEST(PngComments, NoneWithoutComments) {
  // The converter adds no text of its own: a file without comments gives a PNG without text
  // chunks.
  const pngcheck::image png = decode_png(rleconv({"-format=png"}, rgb(false)).out);
  EXPECT_TRUE(png.texts.empty());
  EXPECT_EQ(png.chunk_names.front(), "IHDR");
}

// ---- damaged data ---------------------------------------------------------------------

// 3x3 gray with a comment; the rows below `break_row` are whole, then `tail`.
bytes damaged_file(int break_row, const bytes& tail) {
  rlefix::header_spec s;
  s.flags = rlefix::NO_BACKGROUND | rlefix::COMMENT;
  s.xsize = 3;
  s.ysize = 3;
  s.comments = {"Title=broken"};
  rlefix::builder b(s);
  for (int row = 0; row < break_row; ++row) {
    const auto r = static_cast<uint8_t>(row);
    // Fills a whole row and moves on: row 0 is 10, 20, 30, row 1 is 11, 21, 30. Each row has its
    // own values, so a misplaced row would show.
    b.set_color(0).byte_data({static_cast<uint8_t>(10 + r), static_cast<uint8_t>(20 + r), 30}).skip_lines(1);
  }
  // The tail goes in as raw bytes and eof() is not called, so the file stops exactly where the
  // tail does.
  return b.raw(tail).bytes();
}

TEST(PngDamage, WrittenWithAWarningThatLocatesTheDamage) {
  struct damage_case {
    int break_row;
    bytes tail;
  };
  // Cut inside the rows; the end mark alone missing, after the last row.
  for (const damage_case& c : {damage_case{1, {0x02}}, damage_case{3, {0x02, 0x00}}}) {
    temp_dir dir;
    const std::string input = dir.file("broken.rle");
    testfiles::write_file(input, damaged_file(c.break_row, c.tail));
    // The same bytes are read once from the named file and once from standard input, because the
    // warning is checked for the file's name only where there is one.
    for (const arg_list& where : {arg_list{input}, arg_list{"-"}}) {
      arg_list args = {"-format=png"};
      args.insert(args.end(), where.begin(), where.end());
      const runprog::result r = rleconv(args, damaged_file(c.break_row, c.tail));
      // Status 1 reports the damage, yet a complete PNG is still on standard output and is decoded
      // below.
      EXPECT_EQ(r.exit_code, 1);
      const std::string prefix = "rleconv: ";
      ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
      // The only newline must be the last character, which means exactly one line was printed.
      ASSERT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      // The message without the program's name and the newline. The Warning chunk must hold
      // exactly this text, after the chunk of the file's own comment.
      const std::string line = r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1);
      if (where[0] != "-") {
        EXPECT_EQ(line.rfind(input + ": damaged image data at input byte ", 0), 0u) << line;
      }
      const pngcheck::image png = decode_png(r.out);
      ASSERT_EQ(png.texts.size(), 2u);
      EXPECT_EQ(png.texts[0], (pngcheck::text_chunk{"tEXt", "Title", "broken"}));
      EXPECT_EQ(png.texts[1], (pngcheck::text_chunk{"tEXt", "Warning", line}));
      // The pixels that survive must be the same as in PNM output, which reads the same damaged
      // bytes.
      EXPECT_EQ(png.samples, as_8bit(decode_pnm(rleconv({}, damaged_file(c.break_row, c.tail)).out).samples));
    }
  }
}

// ---- refusals ----------------------------------------------------------------------------

bytes empty_image(uint16_t width, uint16_t height) {
  rlefix::header_spec s;
  s.xsize = width;
  s.ysize = height;
  return rlefix::builder(s).eof().bytes();
}

struct refusal_case {
  std::string name;
  arg_list args;
  bytes file;
  std::string message;  // after "rleconv: "; NAME stands for the input's name
};

// The messages are compared whole, so a change of wording in the converter has to be made here
// too. Those about options carry no NAME, since they do not name the input even when it is a file.
const refusal_case kRefusals[] = {
    {"Plain",
     {"-format=png", "-plain"},
     gray(false),
     "-format=png and -plain cannot be used together: a PNG has no plain form"},
    {"PlainAbbreviated",
     {"-p", "-f=png"},
     gray(false),
     "-format=png and -plain cannot be used together: a PNG has no plain form"},
    {"AllImages",
     {"-format=png", "-image=all"},
     gray(false),
     "-format=png and -image=all cannot be used together: standard output holds only one PNG; pick one image "
     "with -image=N, or write every image to a PNG of its own with rlemigrate"},
    {"ZeroWide", {"-format=png"}, empty_image(0, 2), "NAMEa PNG cannot hold an image of 0x2 pixels"},
    {"ZeroHigh", {"-format=png"}, empty_image(5, 0), "NAMEa PNG cannot hold an image of 5x0 pixels"},
    {"ZeroWideAlpha",
     {"-format=png", "-alphaout", "-"},
     empty_image(0, 0),
     "NAMEa PNG cannot hold an image of 0x0 pixels"},
    {"UnknownFormat", {"-format=gif"}, gray(false), "-format: 'gif' is neither 'pnm' nor 'png'"},
    {"LevelTooHigh",
     {"-format=png", "-compression=10"},
     gray(false),
     "-compression: '10' is not a deflate level from 0 (none) to 9 (smallest)"},
    {"LevelNotANumber",
     {"-format=png", "-compression=x"},
     gray(false),
     "-compression: 'x' is not a deflate level from 0 (none) to 9 (smallest)"},
    {"LevelWithoutPng",
     {"-compression=9"},
     gray(false),
     "-compression sets the deflate level of a PNG: use it with -format=png"},
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class PngRefusals : public testing::TestWithParam<refusal_case> {};

TEST_P(PngRefusals, OneLineAndNothingWritten) {
  const refusal_case& c = GetParam();
  for (const bool named : {false, true}) {
    temp_dir dir;
    const std::string input = dir.file("in.rle");
    testfiles::write_file(input, c.file);
    arg_list args = c.args;
    // An alpha file is asked for in every case that does not set one itself, so the check at the
    // end can show that a refusal creates no output file.
    args.insert(args.end(), {"-alphaout", dir.file("alpha.png")});
    // A case with its own -alphaout drops the two arguments just added: ZeroWideAlpha grows from 3
    // to 5 and is cut back to 3. The input's name must be appended after this, or it would be cut
    // off as well.
    if (std::find(c.args.begin(), c.args.end(), "-alphaout") != c.args.end()) args.resize(c.args.size());
    if (named) args.push_back(input);
    const runprog::result r = rleconv(args, named ? bytes{} : c.file);
    std::string message = c.message;
    // For a named file "NAMEa PNG cannot..." becomes the path, a colon and "a PNG cannot..."; for
    // standard input the marker is simply removed.
    if (message.rfind("NAME", 0) == 0) message.replace(0, 4, named ? input + ": " : "");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "rleconv: " + message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("alpha.png")));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PngRefusals, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

// The PNG is filtered and deflated whole, beside the scanline store: an image
// whose store fits under the memory limit but not with those is refused
// before anything is written, in one line, as a store that does not fit.
TEST(PngRefusals, MemoryForTheWholePngBeyondTheLimit) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory does not fit under the limit";
  rlefix::header_spec s;
  s.xsize = 4000;
  s.ysize = 4000;
  s.ncolors = 3;
  // The file is only a header and an end mark, but its image takes 4000 * 4000 * 3 = 48,000,000
  // bytes once read.
  const bytes file = rlefix::builder(s).eof().bytes();  // 48 MB of store
  runprog::options opts;
  // 100 MiB is 104,857,600 bytes, the figure the message must quote. The store and an equally
  // large filtered copy take 96,000,000 of them, before the deflated data and the program itself.
  opts.address_space_limit = std::size_t{100} << 20;
  temp_dir dir;
  // The alpha file exists beforehand, so its contents show below that the refusal came before it
  // was opened for writing and emptied.
  testfiles::write_file(dir.file("alpha.png"), as_bytes("keep"));
  const runprog::result png = rleconv({"-format=png", "-alphaout", dir.file("alpha.png")}, file, opts);
  EXPECT_EQ(png.exit_code, 1);
  EXPECT_EQ(png.err.rfind("rleconv: the image needs ", 0), 0u) << png.err;
  EXPECT_NE(png.err.find("(104857600 bytes) this process may use\n"), std::string::npos) << png.err;
  EXPECT_EQ(png.out, "");
  EXPECT_EQ(read_file(dir.file("alpha.png")), "keep");
  // The same file under the same limit succeeds as PNM, which shows that the store alone fits and
  // that the refusal is due to the PNG's extra memory.
  const runprog::result pnm = rleconv({}, file, opts);
  EXPECT_EQ(pnm.exit_code, 0) << pnm.err;
}

// A PNG is written through the same checked writes as the other formats.
TEST(PngRefusals, FullDiskIsOneLineAndStatus1) {
  runprog::options full;
  // Every write to this device fails as if the disk were full, so the error path runs without
  // filling one.
  full.stdout_path = "/dev/full";
  const runprog::result image = rleconv({"-format=png"}, rgb(true), full);
  EXPECT_EQ(image.exit_code, 1);
  EXPECT_EQ(image.err, "rleconv: error writing standard output: No space left on device\n");
  // Here standard output works and only the alpha file fails, so the message must name that path.
  const runprog::result alpha = rleconv({"-format=png", "-alphaout", "/dev/full"}, rgb(true));
  EXPECT_EQ(alpha.exit_code, 1);
  EXPECT_EQ(alpha.err, "rleconv: error writing /dev/full: No space left on device\n");
}

TEST(PngOptions, OldAbbreviationsKeepTheirMeaning) {
  // -p is still -plain, -w -withalpha, -i -image, -a -alphaout.
  const runprog::result plain = rleconv({"-p"}, gray(false));
  // P2 is the magic number of a plain PGM and P7, below, that of a PAM, so the first bytes show
  // which option each abbreviation was taken for.
  EXPECT_EQ(plain.out.rfind("P2", 0), 0u);
  const runprog::result pam = rleconv({"-w", "-i", "1"}, gray(false));
  EXPECT_EQ(pam.out.rfind("P7", 0), 0u);
  const runprog::result pnm = rleconv({"-format=pnm"}, gray(false));
  // Naming the default format must change nothing: the output is the same byte for byte as without
  // the option.
  EXPECT_EQ(pnm.out, rleconv({}, gray(false)).out);
}

}  // namespace

// Unit tests of the RLE reader library: the header record and its failures,
// every instruction of the scanline data, clipping, empty pixels and damaged
// data. Files are built byte by byte and handed to the reader as a stream.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "rle.h"
#include "rle_build.h"

static void PrintTo(rle_status status, std::ostream* os) {
  switch (status) {
    case rle_status::ok:
      *os << "ok";
      return;
    case rle_status::empty_input:
      *os << "empty_input";
      return;
    case rle_status::not_rle:
      *os << "not_rle";
      return;
    case rle_status::truncated_header:
      *os << "truncated_header";
      return;
    case rle_status::bad_pixelbits:
      *os << "bad_pixelbits";
      return;
    case rle_status::bad_map_length:
      *os << "bad_map_length";
      return;
    case rle_status::read_error:
      *os << "read_error";
      return;
  }
  *os << "rle_status(" << static_cast<int>(status) << ")";
}

namespace {

using bytes = std::vector<uint8_t>;
using rlefix::builder;
using rlefix::header_spec;

// One scanline as the reader delivers it: the samples of channels 0, 1, ...,
// then the alpha samples when the image has alpha.
using row = std::vector<std::vector<uint8_t>>;
// Scanlines bottom first.
using image = std::vector<row>;

constexpr uint8_t kMarker = 0x5A;

struct file_closer {
  void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

file_ptr stream_of(const bytes& data) {
  file_ptr file(std::tmpfile());
  if (!file) throw std::runtime_error("cannot create a temporary file");
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), file.get()) != data.size()) {
    throw std::runtime_error("cannot write the temporary file");
  }
  std::rewind(file.get());
  return file;
}

row samples_of(const rle_channel_set& set) {
  row out;
  for (int c = 0; c < set.ncolors(); ++c) out.emplace_back(set[c].begin(), set[c].end());
  if (set.has_alpha()) out.emplace_back(set[RLE_ALPHA].begin(), set[RLE_ALPHA].end());
  return out;
}

struct decoded {
  rle_status status = rle_status::ok;
  rle_header header;
  image rows;
  std::vector<int32_t> coordinates;  // what rle_getrow returned for each row
};

// Reads the header of `file`, then `count` scanlines (ysize of them when
// count is negative), all into one reused channel set as a program would.
decoded decode(const bytes& file, int64_t count = -1) {
  decoded out;
  file_ptr in = stream_of(file);
  out.header = rle_hdr_init(nullptr);
  out.header.input_stream = in.get();
  out.status = rle_read_header(out.header);
  if (out.status == rle_status::ok) {
    rle_channel_set set;
    if (rle_row_alloc(out.header, set) != 0) throw std::runtime_error("rle_row_alloc failed");
    if (count < 0) count = int64_t{out.header.y_last} - out.header.y_first + 1;
    for (int64_t i = 0; i < count; ++i) {
      out.coordinates.push_back(rle_getrow(out.header, set));
      out.rows.push_back(samples_of(set));
    }
  }
  out.header.input_stream = nullptr;
  return out;
}

header_spec gray(uint16_t width, uint16_t height, int16_t xpos = 0, int16_t ypos = 0) {
  return {.xpos = xpos,
          .ypos = ypos,
          .xsize = width,
          .ysize = height,
          .flags = rlefix::NO_BACKGROUND,
          .ncolors = 1};
}

image gray_rows(const std::vector<std::vector<uint8_t>>& rows) {
  image out;
  for (const auto& r : rows) out.push_back(row{r});
  return out;
}

image empty_rows(int count, const row& blank) { return image(static_cast<std::size_t>(count), blank); }

// ---- header fields -------------------------------------------------------------

struct header_fields {
  int32_t x_first = 0, x_last = 0, y_first = 0, y_last = 0;
  int32_t background_mode = 0, alpha = 0;
  int32_t ncolors = 1;
  std::vector<int32_t> background{0};
  int32_t ncmap = 0, map_length_log2 = 0;
  std::vector<uint16_t> colormap{};
  std::vector<std::string> comments{};
  bool operator==(const header_fields&) const = default;
};

void PrintTo(const header_fields& f, std::ostream* os) {
  *os << "x " << f.x_first << ".." << f.x_last << ", y " << f.y_first << ".." << f.y_last << ", mode "
      << f.background_mode << ", alpha " << f.alpha << ", ncolors " << f.ncolors << ", background "
      << testing::PrintToString(f.background) << ", ncmap " << f.ncmap << ", log2 " << f.map_length_log2
      << ", " << f.colormap.size() << " colormap words " << testing::PrintToString(f.colormap)
      << ", comments " << testing::PrintToString(f.comments);
}

header_fields fields_of(const rle_header& h) {
  return {h.x_first,           h.x_last, h.y_first,         h.y_last,   h.background_mode, h.alpha, h.ncolors,
          h.background_values, h.ncmap,  h.map_length_log2, h.colormap, h.comment_texts};
}

struct header_case {
  std::string name;
  header_spec layout;
  header_fields want;
};

void PrintTo(const header_case& c, std::ostream* os) { *os << c.name; }

std::vector<uint16_t> full_colormap() {
  std::vector<uint16_t> words(65536);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(i * 40503u + 17u);
  return words;
}

std::vector<header_case> header_cases() {
  using rlefix::ALPHA, rlefix::CLEARFIRST, rlefix::COMMENT, rlefix::NO_BACKGROUND;
  const std::vector<uint16_t> big_map = full_colormap();
  return {
      {"OnePixel", gray(1, 1), {}},
      {"NegativePosition",
       gray(10, 2, -5, -300),
       {.x_first = -5, .x_last = 4, .y_first = -300, .y_last = -299}},
      {"SizesAreUnsigned", gray(40000, 40000), {.x_last = 39999, .y_last = 39999}},
      {"ExtremePositionAndSize",
       gray(65535, 65535, 32767, -32768),
       {.x_first = 32767, .x_last = 98301, .y_first = -32768, .y_last = 32766}},
      {"SizeZero", gray(0, 0, 7, -2), {.x_first = 7, .x_last = 6, .y_first = -2, .y_last = -3}},
      {"NoBackgroundWinsOverClearFirst",
       {.xsize = 1, .ysize = 1, .flags = CLEARFIRST | NO_BACKGROUND, .ncolors = 3, .background = {9, 9, 9}},
       {.background_mode = 0, .ncolors = 3, .background = {0, 0, 0}}},
      {"ClearFirst",
       {.xsize = 1, .ysize = 1, .flags = CLEARFIRST, .ncolors = 3, .background = {10, 20, 255}},
       {.background_mode = 2, .ncolors = 3, .background = {10, 20, 255}}},
      {"NoFlags",
       {.xsize = 1, .ysize = 1, .flags = 0, .ncolors = 3, .background = {10, 20, 30}},
       {.background_mode = 1, .ncolors = 3, .background = {10, 20, 30}}},
      {"EvenColoursHaveFiller",
       {.xsize = 1, .ysize = 1, .flags = 0, .ncolors = 2, .background = {7, 200}},
       {.background_mode = 1, .ncolors = 2, .background = {7, 200}}},
      // Without colours the lone filler byte must be skipped before the
      // comment length is read.
      {"NoColoursHaveOneFiller",
       {.xsize = 1, .ysize = 1, .flags = CLEARFIRST | COMMENT, .ncolors = 0, .comments = {"k=v"}},
       {.background_mode = 2, .ncolors = 0, .background = {}, .comments = {"k=v"}}},
      {"Alpha", {.xsize = 1, .ysize = 1, .flags = NO_BACKGROUND | ALPHA}, {.alpha = 1}},
      {"IgnoredFlagBits",
       {.xsize = 1, .ysize = 1, .flags = 0xF0 | CLEARFIRST, .ncolors = 1, .background = {33}},
       {.background_mode = 2, .background = {33}}},
      {"ColormapInChannelOrder",
       {.xsize = 1,
        .ysize = 1,
        .flags = NO_BACKGROUND,
        .ncmap = 3,
        .cmaplen = 1,
        .colormap = {0x0100, 0x0234, 0x1100, 0x12FF, 0xFF00, 0xFFFF}},
       {.ncmap = 3, .map_length_log2 = 1, .colormap = {0x0100, 0x0234, 0x1100, 0x12FF, 0xFF00, 0xFFFF}}},
      {"BackgroundColormapAndComments",
       {.xsize = 1,
        .ysize = 1,
        .flags = COMMENT,
        .ncolors = 2,
        .ncmap = 1,
        .cmaplen = 2,
        .background = {3, 4},
        .colormap = {0x1234, 0x5678, 0x9ABC, 0xDEF0},
        .comments = {"a=1", "image_gamma=2.2"}},
       {.background_mode = 1,
        .ncolors = 2,
        .background = {3, 4},
        .ncmap = 1,
        .map_length_log2 = 2,
        .colormap = {0x1234, 0x5678, 0x9ABC, 0xDEF0},
        .comments = {"a=1", "image_gamma=2.2"}}},
      {"LastCommentWithoutNul",
       {.xsize = 1,
        .ysize = 1,
        .flags = NO_BACKGROUND | COMMENT,
        .comment_block = bytes{'a', '=', '1', 0, 'b', '=', '2'}},
       {.comments = {"a=1", "b=2"}}},
      {"EmptyCommentBlock",
       {.xsize = 1, .ysize = 1, .flags = NO_BACKGROUND | COMMENT, .comment_block = bytes{}},
       {}},
      {"OddCommentLengthHasFiller",
       {.xsize = 1, .ysize = 1, .flags = NO_BACKGROUND | COMMENT, .comments = {"ab"}},
       {.comments = {"ab"}}},
      {"LargestColormap",
       {.xsize = 1, .ysize = 1, .flags = NO_BACKGROUND, .ncmap = 1, .cmaplen = 16, .colormap = big_map},
       {.ncmap = 1, .map_length_log2 = 16, .colormap = big_map}},
  };
}

class RleHeaderFields : public testing::TestWithParam<header_case> {};

TEST_P(RleHeaderFields, AreRead) {
  const header_case& c = GetParam();
  // A pixel right after the header shows that the reader stopped at its end.
  const bytes file = builder(c.layout).set_color(0).run_data(1, kMarker).eof().bytes();
  const decoded d = decode(file, 1);
  ASSERT_EQ(d.status, rle_status::ok);
  EXPECT_EQ(fields_of(d.header), c.want);
  if (c.layout.xsize > 0 && c.layout.ysize > 0 && c.layout.ncolors > 0) {
    ASSERT_EQ(d.rows.size(), 1u);
    EXPECT_EQ(d.rows[0][0][0], kMarker);
  }
  EXPECT_FALSE(d.header.decoder.damage.found);
}

INSTANTIATE_TEST_SUITE_P(Cases, RleHeaderFields, testing::ValuesIn(header_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- header failures -------------------------------------------------------------

struct status_case {
  std::string name;
  bytes file;
  rle_status want;
};

void PrintTo(const status_case& c, std::ostream* os) { *os << c.name; }

bytes with_byte(bytes file, std::size_t at, uint8_t value) {
  file.at(at) = value;
  return file;
}

std::vector<status_case> status_cases() {
  const bytes good = rlefix::header_bytes(gray(2, 2));
  auto header = [](uint8_t pixelbits, uint8_t ncmap, uint8_t cmaplen) {
    header_spec h = gray(2, 2);
    h.pixelbits = pixelbits;
    h.ncmap = ncmap;
    h.cmaplen = cmaplen;
    return rlefix::header_bytes(h);
  };
  header_spec short_map = gray(2, 2);
  short_map.ncmap = 1;
  short_map.cmaplen = 2;
  short_map.colormap = {1, 2, 3};
  return {
      {"EmptyInput", {}, rle_status::empty_input},
      {"OneWrongByte", {0x00}, rle_status::not_rle},
      {"WrongSecondMagicByte", with_byte(good, 1, 0xCD), rle_status::not_rle},
      {"SwappedMagic", with_byte(with_byte(good, 0, 0xCC), 1, 0x52), rle_status::not_rle},
      {"Pixelbits0", header(0, 0, 0), rle_status::bad_pixelbits},
      {"Pixelbits7", header(7, 0, 0), rle_status::bad_pixelbits},
      {"Pixelbits16", header(16, 0, 0), rle_status::bad_pixelbits},
      {"Cmaplen17", header(8, 1, 17), rle_status::bad_map_length},
      {"Cmaplen17WithoutColormap", header(8, 0, 17), rle_status::bad_map_length},
      {"Cmaplen255", header(8, 3, 255), rle_status::bad_map_length},
      {"LargestColormapAbsent", header(8, 255, 16), rle_status::truncated_header},
      {"ColormapCutShort", rlefix::header_bytes(short_map), rle_status::truncated_header},
  };
}

class RleHeaderStatus : public testing::TestWithParam<status_case> {};

TEST_P(RleHeaderStatus, IsReported) {
  const status_case& c = GetParam();
  EXPECT_EQ(decode(c.file).status, c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, RleHeaderStatus, testing::ValuesIn(status_cases()),
                         [](const auto& info) { return info.param.name; });

// Every block of the header, each filler byte included, cut at every offset.
TEST(RleHeader, CutAnywhereIsTruncated) {
  using rlefix::CLEARFIRST, rlefix::COMMENT, rlefix::NO_BACKGROUND;
  const std::vector<header_spec> layouts = {
      {.xsize = 2,
       .ysize = 2,
       .flags = CLEARFIRST | COMMENT,
       .ncolors = 2,
       .ncmap = 2,
       .cmaplen = 2,
       .background = {1, 2},
       .colormap = {1, 2, 3, 4, 5, 6, 7, 8},
       .comments = {"a=1", "bb=2"}},
      {.xsize = 2, .ysize = 2, .flags = NO_BACKGROUND | COMMENT, .ncolors = 3, .comment_block = bytes{}},
  };
  for (const header_spec& layout : layouts) {
    const bytes whole = rlefix::header_bytes(layout);
    ASSERT_EQ(decode(whole).status, rle_status::ok);
    for (std::size_t size = 1; size < whole.size(); ++size) {
      SCOPED_TRACE("cut to " + std::to_string(size) + " of " + std::to_string(whole.size()) + " bytes");
      EXPECT_EQ(decode(bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size))).status,
                rle_status::truncated_header);
    }
  }
}

TEST(RleHeader, FailedReadIsReadError) {
  file_ptr out(std::fopen("/dev/null", "w"));
  ASSERT_TRUE(out);
  rle_header h = rle_hdr_init(nullptr);
  h.input_stream = out.get();
  EXPECT_EQ(rle_read_header(h), rle_status::read_error);
}

// For a child process: 0 when `file`'s header is reported truncated while the
// address space may grow by 16 MiB only.
int decode_with_little_memory(const bytes& file) {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{16} << 20);
  const rlimit lim{.rlim_cur = limit, .rlim_max = limit};
  if (pages == 0 || setrlimit(RLIMIT_AS, &lim) != 0) return 3;
  return decode(file).status == rle_status::truncated_header ? 0 : 2;
}

// A header may promise 255 x 2^16 colormap words that are not there; the
// reader must find that out without setting aside room for them first.
TEST(RleHeaderDeathTest, AbsentColormapIsNotAllocated) {
  header_spec h = gray(1, 1);
  h.ncmap = 255;
  h.cmaplen = 16;
  const bytes file = rlefix::header_bytes(h);

  const decoded d = decode(file);
  EXPECT_EQ(d.status, rle_status::truncated_header);
  EXPECT_LT(d.header.colormap.capacity(), 4096u);

#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address space limits do not work with the address sanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "address space limits do not work with the address sanitizer";
#endif
#endif
  // The promised map is 32 MiB; the reader gets 16 MiB more than it has now.
  EXPECT_EXIT(std::_Exit(decode_with_little_memory(file)), testing::ExitedWithCode(0), "");
}

TEST(RleSetupDeathTest, FailureIsReportedWithTheCommandNameAndExits1) {
  const std::vector<bytes> files = {{}, {0x00}, rlefix::header_bytes([] {
                                      header_spec h = gray(1, 1);
                                      h.pixelbits = 16;
                                      return h;
                                    }())};
  for (const bytes& file : files) {
    SCOPED_TRACE(testing::PrintToString(file));
    EXPECT_EXIT(
        {
          file_ptr in = stream_of(file);
          rle_header h = rle_hdr_init(nullptr);
          rle_names(h, "conv", nullptr, 0);
          h.input_stream = in.get();
          rle_get_setup(h);
          std::_Exit(0);
        },
        testing::ExitedWithCode(1), "conv: [^\n]+\n");
  }
}

TEST(RleSetup, GoodHeaderReturns) {
  const bytes file = rlefix::header_bytes(gray(3, 2, -1, 4));
  file_ptr in = stream_of(file);
  rle_header h = rle_hdr_init(nullptr);
  h.input_stream = in.get();
  EXPECT_EQ(rle_get_setup(h), 0);
  EXPECT_EQ(h.x_last, 1);
  EXPECT_EQ(h.y_last, 5);
}

// ---- scanline data -------------------------------------------------------------

struct data_case {
  std::string name;
  bytes file;
  image rows;  // all ysize rows, bottom first
};

void PrintTo(const data_case& c, std::ostream* os) { *os << c.name; }

// The ShortForms instructions, every one in its long form.
bytes long_forms() {
  header_spec h = gray(4, 4);
  h.ncolors = 2;
  return builder(h)
      .long_form(true)
      .set_color(1)
      .skip_pixels(1)
      .byte_data({1, 2})
      .skip_lines(2)
      .set_color(0)
      .run_data(3, 7)
      .raw({0x47, 0x00, 0x00, 0x00})
      .long_form(false)
      .skip_lines(1)
      .set_color(0)
      .byte_data({9})
      .bytes();
}

bytes wide_byte_data(const std::vector<uint8_t>& samples) {
  return builder(gray(65535, 2)).byte_data(samples).skip_lines(1).byte_data({9}).eof().bytes();
}

std::vector<data_case> data_cases() {
  using rlefix::ALPHA, rlefix::CLEARFIRST, rlefix::NO_BACKGROUND;
  std::vector<data_case> cases;

  cases.push_back(
      {"WorkedExample",
       {0x52, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x02, 0x01, 0x08, 0x00, 0x00, 0x00,
        0x02, 0x00, 0x05, 0x01, 0x0A, 0x14, 0x01, 0x01, 0x02, 0x00, 0x06, 0x01, 0x1E, 0x00, 0x07, 0x00},
       gray_rows({{10, 20}, {30, 30}})});

  {
    header_spec h = gray(4, 4);
    h.ncolors = 2;
    const image want = {{{0, 0, 0, 0}, {0, 1, 2, 0}},
                        {{0, 0, 0, 0}, {0, 0, 0, 0}},
                        {{7, 7, 7, 0}, {0, 0, 0, 0}},
                        {{0, 0, 0, 0}, {0, 0, 0, 0}}};
    cases.push_back({"ShortForms",
                     builder(h)
                         .set_color(1)
                         .skip_pixels(1)
                         .byte_data({1, 2})
                         .skip_lines(2)
                         .set_color(0)
                         .run_data(3, 7)
                         .eof()
                         .skip_lines(1)
                         .set_color(0)
                         .byte_data({9})
                         .bytes(),
                     want});
    cases.push_back({"LongForms", long_forms(), want});
  }

  cases.push_back({"ByteDataOddCountHasFiller",
                   builder(gray(5, 1)).byte_data({1, 2, 3}).run_data(2, 9).bytes(),
                   gray_rows({{1, 2, 3, 9, 9}})});
  cases.push_back({"ByteDataEvenCountHasNoFiller",
                   builder(gray(5, 1)).byte_data({1, 2}).byte_data({3}).run_data(1, 9).bytes(),
                   gray_rows({{1, 2, 3, 9, 0}})});
  {
    std::vector<uint8_t> samples(65536);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 7 + i / 256);
    std::vector<uint8_t> top(65535, 0);
    top[0] = 9;
    cases.push_back({"ByteDataOf65536Samples", wide_byte_data(samples),
                     gray_rows({std::vector<uint8_t>(samples.begin(), samples.end() - 1), top})});
  }
  cases.push_back({"RunDataHighByteUnused",
                   builder(gray(3, 1)).raw({0x06, 0x01, 0x33, 0xEE}).byte_data({4}).bytes(),
                   gray_rows({{0x33, 0x33, 4}})});
  {
    std::vector<uint8_t> r(301, 4);
    r.back() = 0;
    cases.push_back({"RunDataLongCount", builder(gray(301, 1)).run_data(300, 4).bytes(), gray_rows({r})});
  }
  {
    std::vector<uint8_t> r(302, 0);
    r[300] = 5;
    r[301] = 6;
    cases.push_back(
        {"SkipPixelsLong", builder(gray(302, 1)).skip_pixels(300).byte_data({5, 6}).bytes(), gray_rows({r})});
  }
  cases.push_back({"SkipPixelsLeavesWrittenPixels",
                   builder(gray(4, 1))
                       .run_data(4, 1)
                       .set_color(0)
                       .skip_pixels(1)
                       .byte_data({2})
                       .skip_pixels(1)
                       .byte_data({3})
                       .bytes(),
                   gray_rows({{1, 2, 1, 3}})});
  {
    header_spec h = gray(3, 1);
    h.ncolors = 2;
    cases.push_back({"SetColorResetsX",
                     builder(h)
                         .set_color(0)
                         .byte_data({1, 2})
                         .set_color(1)
                         .byte_data({3})
                         .set_color(0)
                         .byte_data({9})
                         .bytes(),
                     {{{9, 2, 0}, {3, 0, 0}}}});
    h.ysize = 2;
    cases.push_back({"SkipLinesKeepsChannelAndResetsX",
                     builder(h).set_color(1).byte_data({1, 2}).skip_lines(1).byte_data({3}).bytes(),
                     {{{0, 0, 0}, {1, 2, 0}}, {{0, 0, 0}, {3, 0, 0}}}});
  }
  // SkipLines 0 stays on the row; like any SkipLines it sends x back to the
  // left edge.
  cases.push_back({"SkipLinesZeroStaysOnTheRow",
                   builder(gray(3, 2))
                       .byte_data({1, 2})
                       .skip_lines(0)
                       .byte_data({5})
                       .skip_pixels(1)
                       .byte_data({3})
                       .bytes(),
                   gray_rows({{5, 2, 3}, {0, 0, 0}})});
  cases.push_back({"SkipLinesLeavesRowsBetweenEmpty",
                   builder(gray(2, 4, 0, -1)).byte_data({1}).skip_lines(3).byte_data({4}).bytes(),
                   gray_rows({{1, 0}, {0, 0}, {0, 0}, {4, 0}})});
  {
    image want = empty_rows(258, row{{0}});
    want[256] = row{{6}};
    cases.push_back({"SkipLinesLong", builder(gray(1, 258)).skip_lines(256).byte_data({6}).bytes(), want});
  }

  {
    header_spec h = gray(2, 2);
    h.flags |= ALPHA;
    cases.push_back({"AlphaIsChannel255",
                     builder(h).set_color(255).byte_data({200, 201}).set_color(0).byte_data({1, 2}).bytes(),
                     {{{1, 2}, {200, 201}}, {{0, 0}, {0, 0}}}});
    // 511 is not 255 however it is truncated.
    cases.push_back(
        {"LongSetColor255IsAlphaAnd511IsNot",
         builder(h).long_form(true).set_color(255).byte_data({7}).set_color(511).run_data(2, 8).bytes(),
         {{{0, 0}, {7, 0}}, {{0, 0}, {0, 0}}}});
  }
  cases.push_back(
      {"AlphaWithoutFlagIsDropped",
       builder(gray(2, 1)).set_color(255).byte_data({200, 201}).set_color(0).byte_data({1}).bytes(),
       gray_rows({{1, 0}})});
  {
    header_spec h = gray(2, 1);
    h.ncolors = 2;
    cases.push_back({"ChannelsBeyondNcolorsAreDropped",
                     builder(h)
                         .set_color(2)
                         .byte_data({1, 2, 3})
                         .run_data(2, 9)
                         .set_color(254)
                         .byte_data({4, 4})
                         .set_color(1)
                         .byte_data({5})
                         .bytes(),
                     {{{0, 0}, {5, 0}}}});
  }
  // Column 10 is position 0 of a row.
  cases.push_back({"SamplesRightOfTheImageAreDropped",
                   builder(gray(3, 4, 10))
                       .byte_data({1, 2, 3, 4, 5})
                       .skip_lines(1)
                       .skip_pixels(2)
                       .byte_data({7, 8})
                       .skip_lines(1)
                       .skip_pixels(1)
                       .run_data(5, 9)
                       .skip_lines(1)
                       .skip_pixels(3)
                       .byte_data({6})
                       .run_data(2, 6)
                       .set_color(0)
                       .byte_data({4})
                       .bytes(),
                   gray_rows({{1, 2, 3}, {0, 0, 7}, {0, 9, 9}, {4, 0, 0}})});
  cases.push_back(
      {"NegativeXpos", builder(gray(2, 1, -3)).byte_data({1, 2, 3}).bytes(), gray_rows({{1, 2}})});
  {
    // 65537 x 65535 is 2^32 - 1: a column kept in 16 or 32 bits would come
    // back to just left of the image, and the second sample would land.
    builder b(gray(2, 2));
    for (int i = 0; i < 65537; ++i) b.skip_pixels(65535);
    b.byte_data({1, 2}).run_data(3, 3).skip_lines(1).byte_data({4});
    cases.push_back({"ColumnFarRightNeverWraps", b.bytes(), gray_rows({{0, 0}, {4, 0}})});
  }

  {
    header_spec h{.xsize = 2, .ysize = 2, .ncolors = 2, .background = {5, 6}};
    h.flags = NO_BACKGROUND | CLEARFIRST;
    const image zero_empty = {{{0, 0}, {9, 0}}, {{0, 0}, {0, 0}}};
    cases.push_back(
        {"EmptyIsZeroWithoutBackground", builder(h).set_color(1).byte_data({9}).bytes(), zero_empty});
    h.flags = 0;
    cases.push_back(
        {"EmptyIsZeroWithoutClearFirst", builder(h).set_color(1).byte_data({9}).bytes(), zero_empty});
    h.flags = CLEARFIRST | ALPHA;
    cases.push_back({"EmptyIsBackgroundWithClearFirst",
                     builder(h).set_color(1).byte_data({9}).set_color(255).byte_data({7}).eof().bytes(),
                     {{{5, 5}, {9, 6}, {7, 0}}, {{5, 5}, {6, 6}, {0, 0}}}});
  }

  cases.push_back(
      {"BytesAfterEofAreIgnored",
       builder(gray(2, 2)).byte_data({1}).eof().raw({0x00, 0x00, 0xFF}).skip_lines(1).byte_data({2}).bytes(),
       gray_rows({{1, 0}, {0, 0}})});
  cases.push_back({"InputEndsAfterHeader", rlefix::header_bytes(gray(2, 2)), gray_rows({{0, 0}, {0, 0}})});
  cases.push_back({"InputEndsAfterAnInstruction", builder(gray(2, 2)).byte_data({1}).bytes(),
                   gray_rows({{1, 0}, {0, 0}})});
  cases.push_back({"InputEndsAfterSkipLines", builder(gray(2, 3)).byte_data({1}).skip_lines(1).bytes(),
                   gray_rows({{1, 0}, {0, 0}, {0, 0}})});
  cases.push_back({"NoRows", builder(gray(3, 0)).byte_data({1, 2}).bytes(), {}});
  cases.push_back({"NoColumns", builder(gray(0, 2)).byte_data({1}).skip_lines(1).run_data(3, 2).bytes(),
                   gray_rows({{}, {}})});

  {
    // Runs and literals in every channel, written by the fixture encoder.
    rlefix::planar_image img{.width = 6, .height = 3, .ncolors = 3, .alpha = true};
    img.channels.resize(4);
    for (std::size_t c = 0; c < 4; ++c) {
      for (std::size_t i = 0; i < 18; ++i) {
        img.channels[c].push_back(static_cast<uint8_t>(i % 6 < 3 ? 100 + c : i * 13 + c));
      }
    }
    image want;
    for (std::size_t y = 0; y < 3; ++y) {
      row r;
      for (const auto& channel : img.channels)
        r.emplace_back(channel.begin() + y * 6, channel.begin() + y * 6 + 6);
      want.push_back(r);
    }
    const header_spec h{.xpos = -2, .ypos = 7, .flags = CLEARFIRST, .background = {1, 2, 3}};
    cases.push_back({"EncodedImage", rlefix::encode(h, img), want});
  }
  return cases;
}

class RleData : public testing::TestWithParam<data_case> {};

TEST_P(RleData, DecodesToRows) {
  const data_case& c = GetParam();
  const decoded d = decode(c.file);
  ASSERT_EQ(d.status, rle_status::ok);
  EXPECT_EQ(d.rows, c.rows);
  std::vector<int32_t> want_coordinates;
  for (int32_t y = d.header.y_first; y <= d.header.y_last; ++y) want_coordinates.push_back(y);
  EXPECT_EQ(d.coordinates, want_coordinates);
  EXPECT_FALSE(d.header.decoder.damage.found) << d.header.decoder.damage.reason;
}

INSTANTIATE_TEST_SUITE_P(Cases, RleData, testing::ValuesIn(data_cases()),
                         [](const auto& info) { return info.param.name; });

// Past the top the reader hands out empty rows, whatever the data still holds.
TEST(RleRows, RowsAboveTheImageAreNeverStored) {
  const bytes file = builder(gray(1, 2, 0, 3))
                         .byte_data({1})
                         .skip_lines(1)
                         .byte_data({2})
                         .skip_lines(1)
                         .byte_data({3})
                         .skip_lines(2)
                         .byte_data({4})
                         .eof()
                         .bytes();
  const decoded d = decode(file, 6);
  EXPECT_EQ(d.rows, gray_rows({{1}, {2}, {0}, {0}, {0}, {0}}));
  EXPECT_EQ(d.coordinates, (std::vector<int32_t>{3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(d.header.decoder.damage.found);
}

// ---- damaged data -------------------------------------------------------------

struct damage_case {
  std::string name;
  bytes tail;       // what follows the good data
  int32_t row = 6;  // where the data breaks off
};

void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }

// Instructions that decoding must never reach.
bytes unreachable() {
  return builder(header_spec{})
      .set_color(0)
      .skip_pixels(1)
      .byte_data({8})
      .skip_lines(1)
      .byte_data({9, 9})
      .eof()
      .bytes();
}

bytes then_unreachable(bytes tail) {
  const bytes after = unreachable();
  const std::size_t header_size = rlefix::header_bytes(header_spec{}).size();
  tail.insert(tail.end(), after.begin() + static_cast<std::ptrdiff_t>(header_size), after.end());
  return tail;
}

std::vector<damage_case> damage_cases() {
  return {
      {"InInstructionWord", {0x05}},
      {"BeforeLongOperand", {0x45, 0x00}},
      {"InLongOperand", {0x45, 0x00, 0x01}},
      {"BeforeByteDataSamples", {0x05, 0x01}},
      {"InByteDataSamples", {0x05, 0x03, 4, 4}},
      {"InByteDataFiller", {0x05, 0x02, 4, 4, 4}},
      {"InDroppedByteData", {0x02, 0x05, 0x05, 0x03, 4}},
      {"BeforeRunDataWord", {0x06, 0x01}},
      {"InRunDataWord", {0x06, 0x01, 4}},
      {"Opcode0", then_unreachable({0x00, 0x00})},
      {"Opcode4", then_unreachable({0x04, 0x01})},
      {"Opcode8", then_unreachable({0x08, 0x00})},
      {"Opcode0x87", then_unreachable({0x87, 0x00})},
      {"LongOpcode4", then_unreachable({0x44, 0x00, 0x01, 0x00})},
      {"UnknownOpcodeAfterSkipLines", then_unreachable({0x01, 0x01, 0x00, 0x00}), 7},
  };
}

class RleDamage : public testing::TestWithParam<damage_case> {};

// Rows 5, 6 and 7; channel 0 holds the good data, the break comes after
// SetColor 1 on row 6. The broken instruction's own samples are not checked.
TEST_P(RleDamage, StopsDecodingAndSaysWhere) {
  const damage_case& c = GetParam();
  header_spec h = gray(2, 3, 0, 5);
  h.ncolors = 2;
  bytes file = builder(h).set_color(0).byte_data({1, 2}).skip_lines(1).run_data(1, 3).set_color(1).bytes();
  file.insert(file.end(), c.tail.begin(), c.tail.end());

  const decoded d = decode(file);
  ASSERT_EQ(d.status, rle_status::ok);
  ASSERT_EQ(d.rows.size(), 3u);
  const std::vector<std::vector<uint8_t>> channel0 = {{1, 2}, {3, 0}, {0, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 5));
    EXPECT_EQ(d.rows[i][0], channel0[i]);
    if (static_cast<int32_t>(i) + 5 != c.row) {
      EXPECT_EQ(d.rows[i][1], (std::vector<uint8_t>{0, 0}));
    }
  }
  EXPECT_EQ(d.coordinates, (std::vector<int32_t>{5, 6, 7}));
  EXPECT_TRUE(d.header.decoder.damage.found);
  EXPECT_EQ(d.header.decoder.damage.row, c.row);
  EXPECT_FALSE(d.header.decoder.damage.reason.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RleDamage, testing::ValuesIn(damage_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- rows and header records -------------------------------------------------------------

TEST(RleRowAlloc, SizesEveryChannelToTheWidth) {
  rle_header h = rle_hdr_init(nullptr);
  h.x_first = -2;
  h.x_last = 5;
  h.ncolors = 3;
  h.alpha = 1;
  rle_channel_set set;
  ASSERT_EQ(rle_row_alloc(h, set), 0);
  EXPECT_EQ(set.width(), 8);
  EXPECT_EQ(set.ncolors(), 3);
  EXPECT_TRUE(set.has_alpha());
  // Distinct storage: each channel keeps its own value.
  for (int c = RLE_ALPHA; c < 3; ++c) {
    ASSERT_EQ(set[c].size(), 8u) << "channel " << c;
    std::fill(set[c].begin(), set[c].end(), static_cast<uint8_t>(c + 10));
  }
  const rle_channel_set& view = set;
  for (int c = RLE_ALPHA; c < 3; ++c) {
    EXPECT_EQ(std::vector<uint8_t>(view[c].begin(), view[c].end()), std::vector<uint8_t>(8, c + 10));
  }
  EXPECT_TRUE(set[3].empty());
  EXPECT_TRUE(set[-2].empty());
  EXPECT_TRUE(view[3].empty());

  h.alpha = 0;
  h.x_last = -3;  // no columns
  ASSERT_EQ(rle_row_alloc(h, set), 0);
  EXPECT_FALSE(set.has_alpha());
  EXPECT_TRUE(set[RLE_ALPHA].empty());
  EXPECT_TRUE(set[0].empty());
  EXPECT_EQ(set.width(), 0);
}

// Without a record to copy, the defaults; with one, its image description.
TEST(RleHdrInit, DefaultsOrACopyOfTheImageDescription) {
  const rle_header defaults = rle_hdr_init(nullptr);
  EXPECT_EQ(fields_of(defaults),
            (header_fields{
                .x_last = 511, .y_last = 511, .background_mode = 2, .ncolors = 3, .background = {0, 0, 0}}));
  EXPECT_EQ(defaults.input_stream, stdin);
  EXPECT_EQ(defaults.pixelbits, 8);

  header_spec layout{.xpos = -4,
                     .ypos = 9,
                     .xsize = 3,
                     .ysize = 2,
                     .flags = rlefix::CLEARFIRST | rlefix::ALPHA | rlefix::COMMENT,
                     .ncolors = 2,
                     .ncmap = 2,
                     .cmaplen = 1,
                     .background = {4, 5},
                     .colormap = {1, 2, 3, 4},
                     .comments = {"x=y"}};
  const decoded d = decode(rlefix::header_bytes(layout));
  ASSERT_EQ(d.status, rle_status::ok);
  const rle_header copy = rle_hdr_init(&d.header);
  EXPECT_EQ(fields_of(copy), fields_of(d.header));
  EXPECT_NE(fields_of(copy), fields_of(defaults));
}

TEST(RleCmdName, StripsDirectories) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/local/bin/rleconv", "rleconv"}, {"rleconv", "rleconv"}, {"../build/conv", "conv"}};
  for (const auto& [path, want] : cases) {
    std::string arg = path;
    char* argv[] = {arg.data(), nullptr};
    EXPECT_EQ(cmd_name(argv), want) << path;
  }
}

}  // namespace

// Unit tests of the RLE reader library: the header record and its failures,
// every instruction of the scanline data, clipping, empty pixels, damaged
// data and inputs of several images. Files are built byte by byte and handed
// to the reader as a stream.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "refuse_memory.h"
#include "rle.h"
#include "rle_block.h"
#include "rle_build.h"
#include "rle_legacy.h"
#include "rle_text.h"
#include "test_files.h"

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// rle_status, outside the unnamed one below. The switch has no default: a value without a case of
// its own reaches the last line and prints as its number, such as rle_status(42).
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
    case rle_status::out_of_memory:
      *os << "out_of_memory";
      return;
    case rle_status::no_more_images:
      *os << "no_more_images";
      return;
    case rle_status::over_limit:
      *os << "over_limit";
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

// The sample placed right behind each header under test. It differs from 0 and from the background
// values used there, so it can't be mistaken for an empty pixel.
constexpr uint8_t kMarker = 0x5A;

// Deleter of file_ptr. unique_ptr calls it for non-null pointers only, so a stream that could not
// be opened never reaches fclose.
struct file_closer {
  void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Returns a temporary file that holds exactly `data`, positioned at its start; the file vanishes
// when the pointer closes it. Failures are thrown because GoogleTest's ASSERT macros can't be used
// in a function that returns a value.
file_ptr stream_of(const bytes& data) {
  file_ptr file(std::tmpfile());
  if (!file) throw std::runtime_error("cannot create a temporary file");
  // An empty vector may have a null data(), so nothing is written for it; the result is then a
  // stream already at its end.
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), file.get()) != data.size()) {
    throw std::runtime_error("cannot write the temporary file");
  }
  // Writing left the position at the end of the data. A stream opened for update also needs a
  // repositioning call between writing and reading.
  std::rewind(file.get());
  return file;
}

// Copies the samples out, since the next rle_getrow writes into the same channel set. Alpha goes
// last although its index is RLE_ALPHA, so that expected rows can be written as colours first,
// alpha after them.
row samples_of(const rle_channel_set& set) {
  row out;
  for (int c = 0; c < set.ncolors(); ++c) out.emplace_back(set[c].begin(), set[c].end());
  if (set.has_alpha()) out.emplace_back(set[RLE_ALPHA].begin(), set[RLE_ALPHA].end());
  return out;
}

// All that one run of decode leaves behind. When the header is refused, rows and coordinates stay
// empty and only status tells what happened.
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
  // Only an accepted header gives a size to allocate for, so a failure skips the rows and returns
  // its status alone.
  if (out.status == rle_status::ok) {
    // One set serves all rows. A sample left standing from the row below would therefore show up
    // in the next copy and fail the comparison.
    rle_channel_set set;
    if (rle_row_alloc(out.header, set) != 0) throw std::runtime_error("rle_row_alloc failed");
    if (count < 0) count = rle_height(out.header);
    for (int64_t i = 0; i < count; ++i) {
      // The count may exceed the image's height: rows past the top are asked for in the same way,
      // and some tests do so on purpose.
      out.coordinates.push_back(rle_getrow(out.header, set));
      out.rows.push_back(samples_of(set));
    }
  }
  // `in` closes the file when this function returns, so the header must not carry the stream's
  // address out. Callers still ask the returned header for its damage and its image end.
  out.header.input_stream = nullptr;
  return out;
}

// The plainest layout: one colour channel, no background, no alpha. Cases that need more change
// single fields of the result, so each differs from a valid header only where it means to.
header_spec gray(uint16_t width, uint16_t height, int16_t xpos = 0, int16_t ypos = 0) {
  return {.xpos = xpos,
          .ypos = ypos,
          .xsize = width,
          .ysize = height,
          .flags = rlefix::NO_BACKGROUND,
          .ncolors = 1};
}

// Wraps each list of samples as a row with one channel. row{r} makes a row holding r as its only
// channel rather than a copy of r's samples.
image gray_rows(const std::vector<std::vector<uint8_t>>& rows) {
  image out;
  for (const auto& r : rows) out.push_back(row{r});
  return out;
}

// The parentheses pick the constructor that repeats `blank` count times. count must not be
// negative, since the cast would turn it into a huge size.
image empty_rows(int count, const row& blank) { return image(static_cast<std::size_t>(count), blank); }

// ---- header fields -------------------------------------------------------------

struct header_fields {
  // The defaults describe a 1 x 1 gray image at the origin, so a case lists only what differs from
  // that and OnePixel can expect plain {}. The last coordinates are inclusive.
  int32_t x_first = 0, x_last = 0, y_first = 0, y_last = 0;
  // The cases expect mode 0 when NO_BACKGROUND is set, whatever else is, mode 2 for CLEARFIRST
  // without it, and mode 1 when neither flag is set.
  int32_t background_mode = 0, alpha = 0;
  int32_t ncolors = 1;
  // One value per colour channel. Without a background the values are zeros, but there are still
  // as many as there are colours, and none at all for an image without colours.
  std::vector<int32_t> background{0};
  int32_t ncmap = 0, map_length_log2 = 0;
  std::vector<uint16_t> colormap{};
  std::vector<std::string> comments{};
  // Compares every member, so a new field takes part in the comparison by itself. It still has to
  // be filled in by fields_of and written by PrintTo.
  bool operator==(const header_fields&) const = default;
};

void PrintTo(const header_fields& f, std::ostream* os) {
  *os << "x " << f.x_first << ".." << f.x_last << ", y " << f.y_first << ".." << f.y_last << ", mode "
      << f.background_mode << ", alpha " << f.alpha << ", ncolors " << f.ncolors << ", background "
      << testing::PrintToString(f.background) << ", ncmap " << f.ncmap << ", log2 " << f.map_length_log2
      << ", " << f.colormap.size() << " colormap words " << testing::PrintToString(f.colormap)
      << ", comments " << testing::PrintToString(f.comments);
}

// The values are matched to the members of header_fields by position alone. Many neighbours are
// plain integers, so an entry out of order would compile and compare the wrong fields.
header_fields fields_of(const rle_header& h) {
  return {h.x_first,           h.x_last, h.y_first,         h.y_last,   h.background_mode, h.alpha, h.ncolors,
          h.background_values, h.ncmap,  h.map_length_log2, h.colormap, h.comment_texts};
}

struct header_case {
  // Becomes part of the GoogleTest test name, so it may hold only letters, digits and underscores
  // and must be unique within its list.
  std::string name;
  header_spec layout;
  header_fields want;
};

// Without this, a failure would print the whole case, and for the largest colormap that means
// 65536 words twice over.
void PrintTo(const header_case& c, std::ostream* os) { *os << c.name; }

// Fills the largest map of one channel, 2^16 words. The factor is odd, so no two words are equal
// modulo 65536 and a shifted or swapped word shows up. The first three are 17, 40520 and 15487.
std::vector<uint16_t> full_colormap() {
  std::vector<uint16_t> words(65536);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(i * 40503u + 17u);
  return words;
}

std::vector<header_case> header_cases() {
  using rlefix::ALPHA, rlefix::CLEARFIRST, rlefix::COMMENT, rlefix::NO_BACKGROUND;
  // Used both as the input and as the expected result of LargestColormap, so it is built once.
  const std::vector<uint16_t> big_map = full_colormap();
  // The last coordinate is position + size - 1, which needs more than 16 bits: 32767 + 65535 - 1
  // is 98301. By the same rule a size of 0 at position 7 gives x_last 6, one below x_first, and so
  // a width of 0.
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
  // Asks for one row even where the height is 0, so that the data behind the header is read in
  // every case.
  const decoded d = decode(file, 1);
  ASSERT_EQ(d.status, rle_status::ok);
  EXPECT_EQ(fields_of(d.header), c.want);
  // An image without rows, columns or colours has no place for the marker, so for those cases only
  // the header fields and the damage are checked. Elsewhere the marker belongs to the first column
  // of the bottom row in channel 0.
  if (c.layout.xsize > 0 && c.layout.ysize > 0 && c.layout.ncolors > 0) {
    ASSERT_EQ(d.rows.size(), 1u);
    EXPECT_EQ(d.rows[0][0][0], kMarker);
  }
  // The file does carry its end mark here, so no damage at all is accepted, not even a missing
  // end.
  EXPECT_FALSE(rle_damage_so_far(d.header).found);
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

// Takes the file by value and changes the copy, so the caller's good header can serve for further
// cases. at() throws if the offset lies outside the file.
bytes with_byte(bytes file, std::size_t at, uint8_t value) {
  file.at(at) = value;
  return file;
}

// Each file differs from a valid 2 x 2 header in one respect, so that the status can only come
// from that. OneWrongByte is not_rle although it is short: 0x00 can't begin the magic number 0x52
// 0xCC, whereas a lone 0x52 counts as a truncated header.
std::vector<status_case> status_cases() {
  const bytes good = rlefix::header_bytes(gray(2, 2));
  // Changes the three fields that the reader checks against limits. A map length of 17 is refused
  // even when there is no colormap to apply it to, while 16 is accepted in the header cases above.
  auto header = [](uint8_t pixelbits, uint8_t ncmap, uint8_t cmaplen) {
    header_spec h = gray(2, 2);
    h.pixelbits = pixelbits;
    h.ncmap = ncmap;
    h.cmaplen = cmaplen;
    return rlefix::header_bytes(h);
  };
  // One channel with a length exponent of 2 promises 2^2 = 4 words and only 3 follow, so the
  // header ends two bytes early.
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
  // decode returns before it allocates a row when the header fails, so these files need no
  // scanline data.
  EXPECT_EQ(decode(c.file).status, c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, RleHeaderStatus, testing::ValuesIn(status_cases()),
                         [](const auto& info) { return info.param.name; });

// Every block of the header, each filler byte included, cut at every offset.
TEST(RleHeader, CutAnywhereIsTruncated) {
  using rlefix::CLEARFIRST, rlefix::COMMENT, rlefix::NO_BACKGROUND;
  // The first layout has an even number of colours and 4 + 5 = 9 comment bytes, terminators
  // included, so both the background and the comments end in a filler byte. The second ends with a
  // comment length of zero, so its last cuts fall inside that length.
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
    // The uncut header has to be accepted first. Otherwise a layout that is broken in itself could
    // pass for truncated at every cut.
    ASSERT_EQ(decode(whole).status, rle_status::ok);
    // Starts at 1 because an input of no bytes has a status of its own, empty_input.
    for (std::size_t size = 1; size < whole.size(); ++size) {
      SCOPED_TRACE("cut to " + std::to_string(size) + " of " + std::to_string(whole.size()) + " bytes");
      EXPECT_EQ(decode(bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size))).status,
                rle_status::truncated_header);
    }
  }
}

TEST(RleHeader, FailedReadIsReadError) {
  // Opened for writing only, so a read fails with an error instead of meeting the end of the file.
  // Opened for reading, /dev/null would look like an empty input.
  file_ptr out(std::fopen("/dev/null", "w"));
  ASSERT_TRUE(out);
  rle_header h = rle_hdr_init(nullptr);
  h.input_stream = out.get();
  EXPECT_EQ(rle_read_header(h), rle_status::read_error);
}

// For a child process: 0 when `file`'s header is reported truncated while the
// address space may grow by 16 MiB only.
int decode_with_little_memory(const bytes& file) {
  // The first number in statm is the process's whole virtual size in pages, which is the quantity
  // RLIMIT_AS limits.
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{16} << 20);
  const rlimit lim{.rlim_cur = limit, .rlim_max = limit};
  // Exit code 3 means that the limit could not be set up, 2 that the header got another status.
  // Lowering rlim_max can't be undone by an ordinary process, which is why this must not run in
  // the test process itself.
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
  // Looks at the capacity and not the size, because a reserve for the promised 255 x 65536 =
  // 16,711,680 words would leave the size at 0 and go unnoticed.
  EXPECT_LT(d.header.colormap.capacity(), 4096u);

#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer reserves a vast range of addresses for its own records, so a limit near the
  // current size can't hold. The checks above have already run when the test leaves here.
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
  // Three different failures: no input at all, a wrong magic number, and a good magic number with
  // an unsupported pixel size. Each has to end the program in the same way.
  const std::vector<bytes> files = {{}, {0x00}, rlefix::header_bytes([] {
                                      header_spec h = gray(1, 1);
                                      h.pixelbits = 16;
                                      return h;
                                    }())};
  for (const bytes& file : files) {
    SCOPED_TRACE(testing::PrintToString(file));
    // The block runs in a child process. rle_get_setup must not return there; if it did, _Exit(0)
    // would miss the expected code 1. The pattern asks for the command name, a message that is not
    // empty, and a line end on standard error.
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
  // -1 + 3 - 1 = 1, and for the rows 4 + 2 - 1 = 5.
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
  // The same layout as ShortForms, since both cases are compared with the same expected rows.
  header_spec h = gray(4, 4);
  h.ncolors = 2;
  // 0x47 is the end mark 0x07 with the long bit 0x40. The short instructions after it would put a
  // 9 at the start of row 3 if decoding went on, and the expected row 3 is empty.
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
  // The width is the largest a header can hold, 65535, yet a literal may have 65536 samples, so
  // the last one falls to the right of the image. The 9 on the next row shows that the reader
  // found the following instruction.
  return builder(gray(65535, 2)).byte_data(samples).skip_lines(1).byte_data({9}).eof().bytes();
}

std::vector<data_case> data_cases() {
  using rlefix::ALPHA, rlefix::CLEARFIRST, rlefix::NO_BACKGROUND;
  std::vector<data_case> cases;

  // The first 16 bytes are the header of a 2 x 2 gray image. Then 02 00 selects channel 0, 05 01
  // 0A 14 is a literal of 1 + 1 samples, 10 and 20, 01 01 goes up one row, 06 01 1E 00 is a run of
  // 1 + 1 samples of 30, and 07 00 ends the image.
  cases.push_back(
      {"WorkedExample",
       {0x52, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x02, 0x01, 0x08, 0x00, 0x00, 0x00,
        0x02, 0x00, 0x05, 0x01, 0x0A, 0x14, 0x01, 0x01, 0x02, 0x00, 0x06, 0x01, 0x1E, 0x00, 0x07, 0x00},
       gray_rows({{10, 20}, {30, 30}})});

  {
    header_spec h = gray(4, 4);
    h.ncolors = 2;
    // Channel 1 of row 0 skips one column and takes 1 and 2. Two lines up, channel 0 of row 2 gets
    // the run of three 7s. The 9 behind the end mark would have landed on row 3, which stays
    // empty.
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

  // Instructions begin at even offsets, so three samples are followed by a filler byte. A reader
  // that did not skip it would take it for the opcode of the run.
  cases.push_back({"ByteDataOddCountHasFiller",
                   builder(gray(5, 1)).byte_data({1, 2, 3}).run_data(2, 9).bytes(),
                   gray_rows({{1, 2, 3, 9, 9}})});
  // The literal of two has no filler and the literal of one has, so an error in either direction
  // loses the 9 that follows. The fifth column is not written and stays 0.
  cases.push_back({"ByteDataEvenCountHasNoFiller",
                   builder(gray(5, 1)).byte_data({1, 2}).byte_data({3}).run_data(1, 9).bytes(),
                   gray_rows({{1, 2, 3, 9, 0}})});
  {
    std::vector<uint8_t> samples(65536);
    // i * 7 alone repeats every 256 samples. The i / 256 term shifts each block by one, so that
    // sample 0 is 0 and sample 256 is 1, and a misplaced block can't go unseen.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 7 + i / 256);
    std::vector<uint8_t> top(65535, 0);
    top[0] = 9;
    // Columns run from 0 to 65534, so the last of the 65536 samples is left out of the expected
    // row.
    cases.push_back({"ByteDataOf65536Samples", wide_byte_data(samples),
                     gray_rows({std::vector<uint8_t>(samples.begin(), samples.end() - 1), top})});
  }
  // The operand 01 means two pixels. Their value comes as a 16-bit word, 33 EE, of which only the
  // low byte 0x33 is the sample.
  cases.push_back({"RunDataHighByteUnused",
                   builder(gray(3, 1)).raw({0x06, 0x01, 0x33, 0xEE}).byte_data({4}).bytes(),
                   gray_rows({{0x33, 0x33, 4}})});
  {
    // Operands hold the count less one, so a run of 300 has the operand 299, too large for the
    // one-byte form. The last column lies outside the run and stays 0.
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
  // The run fills the row with 1s, and SetColor returns to the left edge. Column 0 is skipped,
  // column 1 becomes 2, column 2 is skipped and column 3 becomes 3. Skipping moves the position
  // but must not clear what is there.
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
    // Channel 0 is chosen twice. The second time, writing starts at column 0 again, so the 9
    // replaces the 1 and the 2 beside it remains.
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
    // No SetColor follows the SkipLines, so the 3 has to go to channel 1 still, at column 0 and
    // not at column 2 where the row below stopped.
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
  // The rows are -1 to 2 and the data jumps from the first to the last. The two between must come
  // out empty although the reader fills the same buffers each time.
  cases.push_back({"SkipLinesLeavesRowsBetweenEmpty",
                   builder(gray(2, 4, 0, -1)).byte_data({1}).skip_lines(3).byte_data({4}).bytes(),
                   gray_rows({{1, 0}, {0, 0}, {0, 0}, {4, 0}})});
  {
    // The low byte of 256 is 0, so an operand cut to one byte would leave the 6 on row 0 instead
    // of row 256.
    image want = empty_rows(258, row{{0}});
    want[256] = row{{6}};
    cases.push_back({"SkipLinesLong", builder(gray(1, 258)).skip_lines(256).byte_data({6}).bytes(), want});
  }

  {
    header_spec h = gray(2, 2);
    h.flags |= ALPHA;
    // The file writes alpha first, as channel 255, but the expected row has it last because
    // samples_of puts it there.
    cases.push_back({"AlphaIsChannel255",
                     builder(h).set_color(255).byte_data({200, 201}).set_color(0).byte_data({1, 2}).bytes(),
                     {{{1, 2}, {200, 201}}, {{0, 0}, {0, 0}}}});
    // 511 is not 255 however it is truncated.
    cases.push_back(
        {"LongSetColor255IsAlphaAnd511IsNot",
         builder(h).long_form(true).set_color(255).byte_data({7}).set_color(511).run_data(2, 8).bytes(),
         {{{0, 0}, {7, 0}}, {{0, 0}, {0, 0}}}});
  }
  // Without the flag the row has no alpha channel, so 200 and 201 have nowhere to go. They must
  // still be read past, and they must not end up in channel 0.
  cases.push_back(
      {"AlphaWithoutFlagIsDropped",
       builder(gray(2, 1)).set_color(255).byte_data({200, 201}).set_color(0).byte_data({1}).bytes(),
       gray_rows({{1, 0}})});
  {
    header_spec h = gray(2, 1);
    h.ncolors = 2;
    // Dropped instructions have to be consumed in full. The first literal has three samples and a
    // filler, and the 5 reaches channel 1 only if the reader steps over all four bytes.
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
  // The image covers columns -3 and -2. Writing starts at its left edge, so the third sample falls
  // on column -1, just right of it.
  cases.push_back(
      {"NegativeXpos", builder(gray(2, 1, -3)).byte_data({1, 2, 3}).bytes(), gray_rows({{1, 2}})});
  {
    // 65537 x 65535 is 2^32 - 1: a column kept in 16 or 32 bits would come
    // back to just left of the image, and the second sample would land.
    builder b(gray(2, 2));
    for (int i = 0; i < 65537; ++i) b.skip_pixels(65535);
    // The literal and the run are dropped far to the right. SkipLines then returns to the left
    // edge, so the 4 on row 1 shows that decoding went on normally.
    b.byte_data({1, 2}).run_data(3, 3).skip_lines(1).byte_data({4});
    cases.push_back({"ColumnFarRightNeverWraps", b.bytes(), gray_rows({{0, 0}, {4, 0}})});
  }

  {
    header_spec h{.xsize = 2, .ysize = 2, .ncolors = 2, .background = {5, 6}};
    // Both flags at once: NO_BACKGROUND wins, so the values 5 and 6 must not appear in the empty
    // pixels.
    h.flags = NO_BACKGROUND | CLEARFIRST;
    const image zero_empty = {{{0, 0}, {9, 0}}, {{0, 0}, {0, 0}}};
    cases.push_back(
        {"EmptyIsZeroWithoutBackground", builder(h).set_color(1).byte_data({9}).bytes(), zero_empty});
    // The header still reports the background values in this mode, but empty pixels are 0 unless
    // CLEARFIRST is set.
    h.flags = 0;
    cases.push_back(
        {"EmptyIsZeroWithoutClearFirst", builder(h).set_color(1).byte_data({9}).bytes(), zero_empty});
    // Each colour is cleared to its own value, 5 or 6, while empty alpha is 0. Beside the 9 in
    // channel 1, column 1 is therefore 6, and beside the 7 in alpha it is 0.
    h.flags = CLEARFIRST | ALPHA;
    cases.push_back({"EmptyIsBackgroundWithClearFirst",
                     builder(h).set_color(1).byte_data({9}).set_color(255).byte_data({7}).eof().bytes(),
                     {{{5, 5}, {9, 6}, {7, 0}}, {{5, 5}, {6, 6}, {0, 0}}}});
  }

  cases.push_back(
      {"BytesAfterEofAreIgnored",
       builder(gray(2, 2)).byte_data({1}).eof().raw({0x00, 0x00, 0xFF}).skip_lines(1).byte_data({2}).bytes(),
       gray_rows({{1, 0}, {0, 0}})});
  // This and the next two cases stop without an end mark. The rows read so far must come out right
  // all the same; what is reported about the missing mark is the subject of a later test.
  cases.push_back({"InputEndsAfterHeader", rlefix::header_bytes(gray(2, 2)), gray_rows({{0, 0}, {0, 0}})});
  cases.push_back({"InputEndsAfterAnInstruction", builder(gray(2, 2)).byte_data({1}).bytes(),
                   gray_rows({{1, 0}, {0, 0}})});
  cases.push_back({"InputEndsAfterSkipLines", builder(gray(2, 3)).byte_data({1}).skip_lines(1).bytes(),
                   gray_rows({{1, 0}, {0, 0}, {0, 0}})});
  // decode asks for as many rows as the image has, here none, so the literal in the data is never
  // fetched.
  cases.push_back({"NoRows", builder(gray(3, 0)).byte_data({1, 2}).bytes(), {}});
  // Two rows are delivered, each with one channel of no samples. Both the literal and the run lie
  // wholly to the right of the image.
  cases.push_back({"NoColumns", builder(gray(0, 2)).byte_data({1}).skip_lines(1).run_data(3, 2).bytes(),
                   gray_rows({{}, {}})});

  {
    // Runs and literals in every channel, written by the fixture encoder.
    rlefix::planar_image img{.width = 6, .height = 3, .ncolors = 3, .alpha = true};
    img.channels.resize(4);
    for (std::size_t c = 0; c < 4; ++c) {
      for (std::size_t i = 0; i < 18; ++i) {
        // Columns 0 to 2 are equal, which makes a run, and columns 3 to 5 differ, which makes a
        // literal. Row 1 of channel 0 is 100, 100, 100, 117, 130, 143.
        img.channels[c].push_back(static_cast<uint8_t>(i % 6 < 3 ? 100 + c : i * 13 + c));
      }
    }
    image want;
    for (std::size_t y = 0; y < 3; ++y) {
      row r;
      // The encoder takes each channel as one block of 18 samples, while the reader delivers rows.
      // This cuts row y out of every channel, from y * 6 to y * 6 + 6, with alpha as the last.
      for (const auto& channel : img.channels)
        r.emplace_back(channel.begin() + y * 6, channel.begin() + y * 6 + 6);
      want.push_back(r);
    }
    // Gives only the position, the flags and the background. The size, the three colours and the
    // alpha of the expected rows are those of `img`.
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
  // Checks the returned coordinates as well as the samples: they go from y_first to y_last one by
  // one, and an image without rows returns none.
  std::vector<int32_t> want_coordinates;
  for (int32_t y = d.header.y_first; y <= d.header.y_last; ++y) want_coordinates.push_back(y);
  EXPECT_EQ(d.coordinates, want_coordinates);
  // Most cases leave out the end mark, which is what they may lack.
  const rle_damage& damage = rle_damage_so_far(d.header);
  EXPECT_TRUE(!damage.found || damage.kind == rle_damage_kind::no_end_mark) << rle_damage_text(damage);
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
  // The image has rows 3 and 4 only, and six rows are asked for. The data places a 3 on row 5 and
  // a 4 on row 7, and neither may appear in the four empty rows above the image.
  const decoded d = decode(file, 6);
  EXPECT_EQ(d.rows, gray_rows({{1}, {2}, {0}, {0}, {0}, {0}}));
  EXPECT_EQ(d.coordinates, (std::vector<int32_t>{3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(rle_damage_so_far(d.header).found);
}

// ---- damaged data -------------------------------------------------------------

struct damage_case {
  std::string name;
  bytes tail;          // what follows the good data
  // 6 is the row on which good_data_then stops. A tail that goes up a line before it breaks needs
  // another value.
  int32_t row = 6;     // where the data breaks off
  // Stays 0 unless whole instructions come first, as in the tail that begins with a SetColor of
  // two bytes.
  std::size_t at = 0;  // where in `tail` the broken instruction begins
};

void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }

// Instructions that decoding must never reach.
bytes unreachable() {
  // If they were decoded after the good data, these would put an 8 at column 1 of channel 0 on the
  // current row and two 9s on the next, both of which the row comparison would catch.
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
  // The builder's output begins with a header, and only the instructions after it are wanted. The
  // same default spec is used in both places, so the length cut off matches.
  const std::size_t header_size = rlefix::header_bytes(header_spec{}).size();
  tail.insert(tail.end(), after.begin() + static_cast<std::ptrdiff_t>(header_size), after.end());
  return tail;
}

// A literal of 65536 samples of which the input holds 100: taken piece by
// piece, since it is longer than the input buffer.
bytes long_literal_cut_short() {
  // The operand 0xFFFF stands for 65535 + 1 samples.
  bytes tail = {0x45, 0x00, 0xFF, 0xFF};
  tail.resize(tail.size() + 100, 4);
  return tail;
}

std::vector<damage_case> damage_cases() {
  // The first group ends in the middle of an instruction: in its word, its long operand, its
  // samples or its filler. The second has opcodes the reader doesn't know, followed by good
  // instructions. 0x87 and 0xC7 are the end marks 0x07 and 0x47 with the top bit set: a reader
  // that masked the bit off would see a proper end and report nothing.
  return {
      {"InInstructionWord", {0x05}},
      {"BeforeLongOperand", {0x45, 0x00}},
      {"InLongOperand", {0x45, 0x00, 0x01}},
      {"BeforeByteDataSamples", {0x05, 0x01}},
      {"InByteDataSamples", {0x05, 0x03, 4, 4}},
      {"InByteDataFiller", {0x05, 0x02, 4, 4, 4}},
      {"InLongByteData", long_literal_cut_short()},
      {"InDroppedByteData", {0x02, 0x05, 0x05, 0x03, 4}, 6, 2},
      {"BeforeRunDataWord", {0x06, 0x01}},
      {"InRunDataWord", {0x06, 0x01, 4}},
      {"InLongRunDataWord", {0x46, 0x00, 0x01, 0x01, 4}},
      {"Opcode0", then_unreachable({0x00, 0x00})},
      {"Opcode4", then_unreachable({0x04, 0x01})},
      {"Opcode8", then_unreachable({0x08, 0x00})},
      {"Opcode0x87", then_unreachable({0x87, 0x00})},
      {"Opcode0xC7", then_unreachable({0xC7, 0x00, 0x00, 0x00})},
      {"LongOpcode4", then_unreachable({0x44, 0x00, 0x01, 0x00})},
      {"UnknownOpcodeAfterSkipLines", then_unreachable({0x01, 0x01, 0x00, 0x00}), 7, 2},
  };
}

// Rows 5, 6 and 7 of two channels; channel 0 holds the good data, and the
// data breaks off after SetColor 1 on row 6, where `c`'s tail begins.
bytes good_data_then(const damage_case& c, std::size_t* tail_offset = nullptr) {
  header_spec h = gray(2, 3, 0, 5);
  h.ncolors = 2;
  // Row 5 of channel 0 gets 1 and 2, row 6 a single 3. The last SetColor moves to channel 1, so
  // what a broken instruction writes before it fails lands there and leaves channel 0 comparable.
  bytes file = builder(h).set_color(0).byte_data({1, 2}).skip_lines(1).run_data(1, 3).set_color(1).bytes();
  // Taken before the tail is added and with the header included, so it is the offset of the tail's
  // first byte in the file.
  if (tail_offset != nullptr) *tail_offset = file.size();
  file.insert(file.end(), c.tail.begin(), c.tail.end());
  return file;
}

class RleDamage : public testing::TestWithParam<damage_case> {};

// The broken instruction's own samples are not checked.
TEST_P(RleDamage, StopsDecodingAndSaysWhere) {
  const damage_case& c = GetParam();
  std::size_t tail_offset = 0;
  decoded d = decode(good_data_then(c, &tail_offset));
  ASSERT_EQ(d.status, rle_status::ok);
  ASSERT_EQ(d.rows.size(), 3u);
  const std::vector<std::vector<uint8_t>> channel0 = {{1, 2}, {3, 0}, {0, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 5));
    EXPECT_EQ(d.rows[i][0], channel0[i]);
    // On the row of the break, channel 1 may hold samples that arrived before the instruction
    // failed, so it is compared on the other rows only.
    if (static_cast<int32_t>(i) + 5 != c.row) {
      EXPECT_EQ(d.rows[i][1], (std::vector<uint8_t>{0, 0}));
    }
  }
  EXPECT_EQ(d.coordinates, (std::vector<int32_t>{5, 6, 7}));
  EXPECT_TRUE(rle_damage_so_far(d.header).found);
  EXPECT_EQ(rle_damage_so_far(d.header).row, c.row);
  // The offset is that of the instruction's first byte, not of the place where its bytes ran out.
  // For InDroppedByteData that is 2 bytes into the tail, behind the SetColor.
  EXPECT_EQ(rle_damage_so_far(d.header).offset, tail_offset + c.at);
  EXPECT_FALSE(rle_damage_text(rle_damage_so_far(d.header)).empty());
  // After damage the reader can't tell where the image ends, so it must not announce another one.
  EXPECT_FALSE(rle_end_image(d.header).next_image);
}

INSTANTIATE_TEST_SUITE_P(Cases, RleDamage, testing::ValuesIn(damage_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- several images in one input ---------------------------------------------------

using rlefix::join;

// Reads one input image after image, as a program does: a header, rows or
// none, rle_skip_image, and the next header while next_image says so.
struct stream_reader {
  // The header keeps only the address of this stream, so the file has to live as long as the
  // header is read from. Owning it here ties the two together.
  file_ptr in;
  rle_header header = rle_hdr_init(nullptr);

  explicit stream_reader(const bytes& file) : in(stream_of(file)) { header.input_stream = in.get(); }

  // `count` rows, all of them when negative.
  image rows(int64_t count = -1) {
    // A fresh set is made for each image, because the images of one input differ in width and in
    // channels.
    rle_channel_set set;
    if (rle_row_alloc(header, set) != 0) throw std::runtime_error("rle_row_alloc failed");
    if (count < 0) count = rle_height(header);
    image out;
    for (int64_t i = 0; i < count; ++i) {
      // Expects to start at the bottom row, so rows() may be called only once after each header:
      // rle_getrow goes on from the row it had reached, while i begins at 0 again.
      EXPECT_EQ(rle_getrow(header, set), header.y_first + i);
      out.push_back(samples_of(set));
    }
    return out;
  }

  const rle_damage& damage() const { return rle_damage_so_far(header); }
};

// Pixels of every kind of instruction the encoder writes: runs and literals.
rlefix::planar_image pattern(int width, int height, int ncolors, bool alpha, int seed) {
  rlefix::planar_image img{.width = width, .height = height, .ncolors = ncolors, .alpha = alpha};
  const int channels = ncolors + (alpha ? 1 : 0);
  for (int c = 0; c < channels; ++c) {
    std::vector<uint8_t> samples;
    for (int i = 0; i < width * height; ++i) {
      // The left half of each row is constant and the right half changes by 13 from sample to
      // sample, reduced to a byte. With width 4 and seed 50, row 0 of channel 0 is 50, 50, 120,
      // 133.
      samples.push_back(static_cast<uint8_t>(i % width < width / 2 ? seed + c : seed * 7 + i * 13 + c));
    }
    img.channels.push_back(samples);
  }
  return img;
}

bytes gray_image() { return rlefix::encode(gray(0, 0, 3, -2), pattern(7, 3, 1, false, 1)); }

// Background values, a comment of odd length and alpha: header and data of
// other lengths than the gray image's.
bytes rgb_alpha_image() {
  const header_spec h{.xpos = -1,
                      .flags = rlefix::CLEARFIRST | rlefix::COMMENT,
                      .background = {5, 6, 7},
                      .comments = {"k=v"}};
  return rlefix::encode(h, pattern(4, 2, 3, true, 50));
}

bytes mapped_image() {
  header_spec h = gray(0, 0, 0, 10);
  // Three channels of 2^2 words make the 12 entries below. The header is thereby longer than the
  // other images' headers, and its map must not remain when the next one is read.
  h.ncmap = 3;
  h.cmaplen = 2;
  h.colormap = {0x0100, 0x0200, 0x0300, 0x0400, 0x1100, 0x1200,
                0x1300, 0x1400, 0x2100, 0x2200, 0x2300, 0x2400};
  return rlefix::encode(h, pattern(3, 5, 1, false, 90));
}

// Data for rows above the image after its last row, then its end.
bytes data_above_image() {
  // The data reaches row 1, then skips two lines to row 3, which is above the two rows of the
  // image. Reading all rows therefore leaves instructions before the end mark.
  return builder(gray(2, 2))
      .byte_data({1, 2})
      .skip_lines(1)
      .run_data(2, 3)
      .skip_lines(2)
      .byte_data({4})
      .eof()
      .bytes();
}

// The second member lets one list mix images that are read whole, in part, or not at all.
struct joined_part {
  bytes file;         // one whole image
  int64_t rows = -1;  // rows read before rle_skip_image; -1: all of them
};

struct joined_case {
  std::string name;
  std::vector<joined_part> parts;
};

void PrintTo(const joined_case& c, std::ostream* os) { *os << c.name; }

std::vector<joined_case> joined_cases() {
  return {
      {"GrayThenRgbAlpha", {{gray_image()}, {rgb_alpha_image()}}},
      {"RgbAlphaMappedGrayEachSkipped", {{rgb_alpha_image(), 0}, {mapped_image(), 0}, {gray_image(), 0}}},
      {"RowsThenSkippedThenRows", {{mapped_image()}, {gray_image(), 0}, {rgb_alpha_image()}}},
      {"SomeRowsThenTheRestSkipped", {{gray_image(), 1}, {mapped_image(), 4}, {rgb_alpha_image(), 1}}},
      {"DataAboveTheImageIsSkipped", {{data_above_image()}, {gray_image()}, {data_above_image(), 1}}},
      {"SameImageTwice", {{rgb_alpha_image()}, {rgb_alpha_image()}}},
  };
}

class RleJoined : public testing::TestWithParam<joined_case> {};

// Every image of the input reads as it would alone.
TEST_P(RleJoined, EachImageReadsAsAlone) {
  const joined_case& c = GetParam();
  bytes file;
  for (const joined_part& part : c.parts) file.insert(file.end(), part.file.begin(), part.file.end());
  stream_reader r(file);
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i + 1));
    // The reference result comes from the same bytes in a file of their own, so whatever one image
    // leaves behind in the shared header shows up as a difference.
    const decoded alone = decode(c.parts[i].file);
    ASSERT_EQ(rle_read_header(r.header), rle_status::ok);
    EXPECT_EQ(fields_of(r.header), fields_of(alone.header));
    const image rows = r.rows(c.parts[i].rows);
    // Only as many rows as were read are compared, counted from the bottom.
    EXPECT_EQ(rows, image(alone.rows.begin(), alone.rows.begin() + static_cast<std::ptrdiff_t>(rows.size())));
    // Called even when all the rows were read, since instructions and the end mark may still
    // follow the last of them.
    rle_skip_image(r.header);
    EXPECT_FALSE(r.damage().found) << rle_damage_text(r.damage());
    // True for every image but the last. A wrong answer stops the test here, because the next
    // header would then be read from the wrong place.
    ASSERT_EQ(rle_end_image(r.header).next_image, i + 1 < c.parts.size());
  }
  // Once the last image is done, another header gives the same status as an input without any
  // bytes.
  EXPECT_EQ(rle_read_header(r.header), rle_status::empty_input);
}

INSTANTIATE_TEST_SUITE_P(Cases, RleJoined, testing::ValuesIn(joined_cases()),
                         [](const auto& info) { return info.param.name; });

// A 1x1 image of the sample 9 at (3, 4). Its data has no SetColor: it reads
// right only if the reader starts it on channel 0, column 3 and row 4.
bytes nine() { return builder(gray(1, 1, 3, 4)).run_data(1, 9).eof().bytes(); }

struct after_eof_case {
  std::string name;
  bytes end;  // the end mark, or what stands in its place
  bytes after;
  bool next_image = false;
  bool damaged = false;
  rle_status next_status = rle_status::ok;  // of the next header, when there is one
};

void PrintTo(const after_eof_case& c, std::ostream* os) { *os << c.name; }

// Pairs what ends the first image with what follows it. Both bytes of the magic number are needed
// to announce an image: 0x52 alone is not enough, while 0x52 0xCC alone is, and the header then
// turns out truncated.
std::vector<after_eof_case> after_eof_cases() {
  const bytes eof = {0x07, 0x00};
  // The long end mark is two bytes with no operand after it. If a reader fetched one, it would
  // swallow the magic number of the image that follows.
  const bytes long_eof = {0x47, 0x00};
  return {
      {"JunkAfterEof", eof, {0x00, 0x00, 0xFF}},
      {"InputEndsAfterEof", eof, {}},
      {"OneByteAfterEof", eof, {0x52}},
      {"SwappedMagicAfterEof", eof, {0xCC, 0x52, 0x00, 0x00}},
      {"ImageAfterEof", eof, nine(), true},
      {"MagicAloneAfterEof", eof, {0x52, 0xCC}, true, false, rle_status::truncated_header},
      {"EofWithDatumAtTheEnd", {0x07, 0xA5}, {}},
      {"EofWithDatumThenImage", {0x07, 0x52}, nine(), true},
      {"LongEofAtTheEnd", long_eof, {}},
      {"LongEofThenOneByte", long_eof, {0x52}},
      {"LongEofThenImage", long_eof, nine(), true},
      {"LongEofWithDatumThenImage", {0x47, 0x9C}, nine(), true},
      {"NoEofInputEnds", {}, {}, false, true},
      // Without an end mark the magic is an unknown long instruction.
      {"NoEofThenImage", {}, nine(), false, true},
      {"UnknownOpcodeThenImage", {0x00, 0x00}, nine(), false, true},
      {"CutInstructionThenImage", {0x46, 0x00}, {0x52, 0xCC}, false, true},
  };
}

class RleAfterEof : public testing::TestWithParam<std::tuple<after_eof_case, bool>> {};

// The image ends with the channel and the column elsewhere than where an
// image starts; read with its rows or skipped.
TEST_P(RleAfterEof, TellsWhetherAnotherImageFollows) {
  const auto& [c, with_rows] = GetParam();
  // Leaves the position on channel 5, column 1 and row 1. If any of these carried over, the single
  // sample of the next image would miss its place, since its data sets none of them.
  const bytes first =
      builder(gray(2, 2)).byte_data({1, 2}).skip_lines(1).byte_data({3}).set_color(5).skip_pixels(1).bytes();
  stream_reader r(join({first, c.end, c.after}));
  ASSERT_EQ(rle_read_header(r.header), rle_status::ok);
  if (with_rows) {
    EXPECT_EQ(r.rows(), gray_rows({{1, 2}, {3, 0}}));
  }
  rle_skip_image(r.header);
  EXPECT_EQ(r.damage().found, c.damaged) << rle_damage_text(r.damage());
  ASSERT_EQ(rle_end_image(r.header).next_image, c.next_image);
  // Nothing more can be read unless another image was announced. The later return is for a header
  // that was announced but is cut short.
  if (!c.next_image) return;
  ASSERT_EQ(rle_read_header(r.header), c.next_status);
  if (c.next_status != rle_status::ok) return;
  EXPECT_EQ(r.rows(), gray_rows({{9}}));
  rle_skip_image(r.header);
  EXPECT_FALSE(r.damage().found) << rle_damage_text(r.damage());
  EXPECT_FALSE(rle_end_image(r.header).next_image);
}

INSTANTIATE_TEST_SUITE_P(Cases, RleAfterEof,
                         testing::Combine(testing::ValuesIn(after_eof_cases()), testing::Bool()),
                         [](const auto& info) {
                           // Both halves go into the name, because each case runs twice, once with
                           // its rows read and once skipped.
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) ? "Rows" : "Skipped");
                         });

// An intact image ends with its end mark: an input that ends where an
// instruction would begin was cut there. The damage lies at the input's end,
// on the row the data had reached.
TEST(RleData, InputEndingBeforeTheEndMarkIsDamage) {
  struct cut_case {
    const char* name;
    bytes file;
    int64_t row;
  };
  // The row is where the data had got to, which may lie above the image: three lines up from row 0
  // gives 3 although the last image has one row only.
  const cut_case cases[] = {
      {"after the header", rlefix::header_bytes(gray(2, 2)), 0},
      {"after an instruction", builder(gray(2, 2)).byte_data({1}).bytes(), 0},
      {"after SkipLines", builder(gray(2, 3)).byte_data({1}).skip_lines(1).bytes(), 1},
      {"after the rows", builder(gray(1, 1)).byte_data({1}).skip_lines(3).bytes(), 3},
  };
  for (const cut_case& c : cases) {
    stream_reader r(c.file);
    ASSERT_EQ(rle_read_header(r.header), rle_status::ok) << c.name;
    rle_skip_image(r.header);
    EXPECT_TRUE(r.damage().found) << c.name;
    EXPECT_EQ(r.damage().kind, rle_damage_kind::no_end_mark) << c.name;
    // No instruction is broken here, so the offset is the length of the file, where the next one
    // would have begun.
    EXPECT_EQ(r.damage().offset, c.file.size()) << c.name;
    EXPECT_EQ(r.damage().row, c.row) << c.name;
    EXPECT_FALSE(rle_end_image(r.header).next_image) << c.name;
  }
}

// Where the damaged image stands in the input, and how it is read.
enum class placement { first, second, after_large };

// Three rows of 60000 samples, each a literal: they run past the input
// buffer, so that offsets after this image count bytes of earlier buffers.
bytes large_image() {
  std::vector<uint8_t> samples(60000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 5);
  return builder(gray(60000, 3))
      .byte_data(samples)
      .skip_lines(1)
      .byte_data(samples)
      .skip_lines(1)
      .byte_data(samples)
      .eof()
      .bytes();
}

class RleDamageOffset : public testing::TestWithParam<std::tuple<damage_case, placement, bool>> {};

// The offset counts from the start of the input, earlier images included,
// whether the rows are read or the image is skipped.
TEST_P(RleDamageOffset, CountsFromTheStartOfTheInput) {
  const auto& [c, where, with_rows] = GetParam();
  // Chooses what stands before the damaged image: nothing, a small image, or one too long for a
  // single buffer.
  const bytes before = where == placement::first    ? bytes{}
                       : where == placement::second ? rgb_alpha_image()
                                                    : large_image();
  std::size_t tail_offset = 0;
  stream_reader r(join({before, good_data_then(c, &tail_offset)}));
  if (!before.empty()) {
    ASSERT_EQ(rle_read_header(r.header), rle_status::ok);
    if (with_rows) r.rows();
    rle_skip_image(r.header);
    ASSERT_FALSE(r.damage().found) << rle_damage_text(r.damage());
    ASSERT_TRUE(rle_end_image(r.header).next_image);
  }
  ASSERT_EQ(rle_read_header(r.header), rle_status::ok);
  // Reads only row 5. The break is on row 6 or 7, so rle_skip_image has to take over from a
  // half-read image and arrive at the same place as when it reads everything itself.
  if (with_rows) r.rows(1);
  rle_skip_image(r.header);
  EXPECT_TRUE(r.damage().found);
  EXPECT_EQ(r.damage().row, c.row);
  // Three parts add up: the images before, the good part of this one with its header, and the
  // instructions in the tail ahead of the broken one.
  EXPECT_EQ(r.damage().offset, before.size() + tail_offset + c.at);
  EXPECT_FALSE(rle_end_image(r.header).next_image);
}

INSTANTIATE_TEST_SUITE_P(Cases, RleDamageOffset,
                         testing::Combine(testing::ValuesIn(damage_cases()),
                                          testing::Values(placement::first, placement::second,
                                                          placement::after_large),
                                          testing::Bool()),
                         [](const auto& info) {
                           const placement where = std::get<1>(info.param);
                           return std::get<0>(info.param).name +
                                  (where == placement::first    ? "InImage1"
                                   : where == placement::second ? "InImage2"
                                                                : "AfterALargeImage") +
                                  (std::get<2>(info.param) ? "Rows" : "Skipped");
                         });

// rle_getrow stops at the last row; what lies above it is found by
// rle_skip_image, however many rows the data skips.
TEST(RleSkipImage, FindsDamageAboveTheLastRow) {
  const bytes good = builder(gray(2, 2, 0, 10))
                         .byte_data({1, 2})
                         .skip_lines(1)
                         .run_data(2, 3)
                         .skip_lines(65535)
                         .skip_lines(65535)
                         .byte_data({4})
                         .bytes();
  // The added bytes are a run of one pixel whose value word lacks its second byte.
  stream_reader r(join({good, {0x06, 0x00, 0x09}}));
  ASSERT_EQ(rle_read_header(r.header), rle_status::ok);
  EXPECT_EQ(r.rows(), gray_rows({{1, 2}, {3, 3}}));
  EXPECT_FALSE(r.damage().found);
  rle_skip_image(r.header);
  EXPECT_TRUE(r.damage().found);
  // The first row is 10, one line up comes the run, then two skips of 65535 lines: 10 + 1 + 131070
  // = 131081, more than 16 bits can hold.
  EXPECT_EQ(r.damage().row, 10 + 1 + 2 * 65535);
  EXPECT_EQ(r.damage().offset, good.size());
  EXPECT_FALSE(rle_end_image(r.header).next_image);

  // Decoding has ended: skipping again reads nothing more.
  const rle_damage was = r.damage();
  rle_skip_image(r.header);
  EXPECT_EQ(r.damage().offset, was.offset);
  EXPECT_EQ(r.damage().row, was.row);
}

// The gray image padded with instructions that do nothing up to `size` bytes.
bytes padded_gray_image(std::size_t size) {
  builder b(gray(2, 1));
  b.byte_data({1, 2});
  while (b.bytes().size() + 2 < size) b.skip_pixels(0);
  b.eof();
  // The shortest result is the header of 16 bytes, the literal of 4 and the end mark of 2. Padding
  // adds two bytes at a time, so an odd size can't be met and is refused here.
  if (b.bytes().size() != size) throw std::invalid_argument("the size must be even and at least 22");
  return b.bytes();
}

// The buffer holds 64 KiB of input at a time; the second image's header
// begins at even offsets on either side of its end.
TEST(RleJoinedInput, SecondHeaderAcrossTheInputBuffer) {
  const bytes second = rgb_alpha_image();
  const decoded alone = decode(second);
  // A third image whose last instruction is a run cut inside its value word. Its damage offset
  // shows whether the count of bytes stayed right after the buffer was refilled.
  const bytes cut = join({rlefix::header_bytes(gray(2, 1)), {0x05, 0x01, 7, 8, 0x06, 0x00, 0x05}});
  for (std::size_t start = 65536 - 40; start <= 65536 + 8; start += 2) {
    SCOPED_TRACE("second image at " + std::to_string(start));
    // The start goes up by 2, so reading the rows and skipping them take turns from one position
    // to the next.
    const bool with_rows = start % 4 == 0;
    stream_reader r(join({padded_gray_image(start), second, cut}));
    ASSERT_EQ(rle_read_header(r.header), rle_status::ok);
    if (with_rows) {
      EXPECT_EQ(r.rows(), gray_rows({{1, 2}}));
    }
    rle_skip_image(r.header);
    ASSERT_TRUE(rle_end_image(r.header).next_image);
    ASSERT_EQ(rle_read_header(r.header), rle_status::ok);
    EXPECT_EQ(fields_of(r.header), fields_of(alone.header));
    if (with_rows) {
      EXPECT_EQ(r.rows(), alone.rows);
    }
    rle_skip_image(r.header);
    ASSERT_TRUE(rle_end_image(r.header).next_image);
    ASSERT_EQ(rle_read_header(r.header), rle_status::ok);
    rle_skip_image(r.header);
    EXPECT_TRUE(r.damage().found);
    // The broken run is the last 3 bytes of the input, so its first byte lies that far before the
    // end.
    EXPECT_EQ(r.damage().offset, start + second.size() + cut.size() - 3);
  }
}

// A header after an end mark that the input holds only in part: with its
// magic number there, the next image is announced and its header is cut.
TEST(RleJoinedInput, LaterHeaderCutShort) {
  const bytes first = gray_image();
  header_spec h{.xsize = 2,
                .ysize = 2,
                .flags = rlefix::COMMENT,
                .ncolors = 2,
                .ncmap = 1,
                .cmaplen = 1,
                .background = {1, 2},
                .colormap = {3, 4},
                .comments = {"a=1"}};
  const bytes header = rlefix::header_bytes(h);
  for (std::size_t size = 1; size < header.size(); ++size) {
    SCOPED_TRACE("header cut to " + std::to_string(size) + " of " + std::to_string(header.size()) + " bytes");
    stream_reader r(join({first, bytes(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(size))}));
    ASSERT_EQ(rle_read_header(r.header), rle_status::ok);
    rle_skip_image(r.header);
    // One byte can't be told from stray data after the end mark. From two bytes on, the magic
    // number is complete and the image counts as present.
    ASSERT_EQ(rle_end_image(r.header).next_image, size >= 2);
    if (size >= 2) {
      EXPECT_EQ(rle_read_header(r.header), rle_status::truncated_header);
    }
  }
}

// ---- messages --------------------------------------------------------------------

// The message for `file` read as `name` (standard input when null) by "conv".
std::string message_for(const bytes& file, const char* name, rle_status want) {
  file_ptr in = stream_of(file);
  rle_header h = rle_hdr_init(nullptr);
  rle_names(h, "conv", name, 0);
  h.input_stream = in.get();
  EXPECT_EQ(rle_read_header(h), want);
  // The header has to be the one that was read, with its names still set, since the message is
  // made from it as well as from the status.
  return rle_status_message(h, want);
}

TEST(RleMessage, ReadErrorNamesStandardInputOnly) {
  const testfiles::temp_dir dir;
  const std::string path = dir.file("pictures");
  ASSERT_TRUE(std::filesystem::create_directory(path));
  // The cast gives both entries the type const char*, without which the list would have no common
  // element type.
  for (const char* name : {path.c_str(), static_cast<const char*>(nullptr)}) {
    // Without a name, the directory stands for standard input.
    file_ptr in(std::fopen(path.c_str(), "rb"));
    // On Linux a directory can be opened for reading, but reading from it fails with EISDIR. That
    // gives a real read error behind a stream that opened normally.
    ASSERT_TRUE(in);
    rle_header h = rle_hdr_init(nullptr);
    rle_names(h, "conv", name, 0);
    h.input_stream = in.get();
    ASSERT_EQ(rle_read_header(h), rle_status::read_error);
    // A named input is named by the caller, ahead of the message.
    const std::string what = name != nullptr ? "read error: " : "cannot read standard input: ";
    EXPECT_EQ(rle_status_message(h, rle_status::read_error), what + std::strerror(EISDIR));
  }
}

// The reader alone reads no compressed data (rle_compressed.h does): to it, a
// compressed file is not an image, and the message says no more.
TEST(RleCompressedInput, TheReaderAloneTakesItForNoImage) {
  // None begins with 0x52 0xCC. The second has a 0x52 further on, which must not count.
  const bytes starts[] = {
      {0x1F, 0x8B, 0x08, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 'p', 'i', 'c', 0x00, 0x00, 0x00},
      {0x1F, 0x9D, 0x90, 0x52, 0x98},
      {'B', 'Z', 'h', '9', '1', 'A', 'Y', '&', 'S', 'Y'},
      {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 0x00, 0x04, 0xE6, 0xD6, 0xB4, 0x46},
      {0x28, 0xB5, 0x2F, 0xFD, 0x04, 0x58},
  };
  for (const bytes& start : starts) {
    // Reads each input once under a file name with a compressed suffix and once as standard input;
    // the message has to be the same for both.
    for (const char* name : {"pic.rle.gz", static_cast<const char*>(nullptr)}) {
      EXPECT_EQ(message_for(start, name, rle_status::not_rle),
                "input is not an RLE image (bad magic number)");
    }
  }
}

// ---- rows and header records -------------------------------------------------------------

TEST(RleRowAlloc, SizesEveryChannelToTheWidth) {
  rle_header h = rle_hdr_init(nullptr);
  // Columns -2 to 5 make a width of 8. Only the fields that rle_row_alloc needs are set, so no
  // input is read.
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
  // Reads the samples back through a const reference, so that the const access is tested along
  // with the other one.
  const rle_channel_set& view = set;
  for (int c = RLE_ALPHA; c < 3; ++c) {
    EXPECT_EQ(std::vector<uint8_t>(view[c].begin(), view[c].end()), std::vector<uint8_t>(8, c + 10));
  }
  // An index outside the set, above the colours or below alpha, gives an empty range rather than
  // an error.
  EXPECT_TRUE(set[3].empty());
  EXPECT_TRUE(set[-2].empty());
  EXPECT_TRUE(view[3].empty());

  // Allocates into the same set again: the alpha channel and the eight columns of the first call
  // must be gone. -3 - (-2) + 1 is 0 columns.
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
  // The default image is 512 x 512, coordinates 0 to 511. Whatever the expected value leaves out,
  // such as alpha and the colormap, has the defaults of header_fields.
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
  // Makes sure that the equality above means something: a copy that had ignored its source would
  // hold the defaults.
  EXPECT_NE(fields_of(copy), fields_of(defaults));
}

// Only a record that read from the same stream goes on where it stopped: a
// copy, or a record given another stream, reads from the stream's position.
TEST(RleHdrInit, CopyOrOtherStreamStartsAfresh) {
  const bytes first = gray_image();
  stream_reader r(join({first, rgb_alpha_image()}));
  ASSERT_EQ(rle_read_header(r.header), rle_status::ok);
  rle_skip_image(r.header);
  ASSERT_TRUE(rle_end_image(r.header).next_image);

  // Taken when the original stands before the second image. Once the stream is rewound, the copy
  // has to read the first image again, not the bytes that the original had already taken in.
  rle_header copy = rle_hdr_init(&r.header);
  std::rewind(r.in.get());
  ASSERT_EQ(rle_read_header(copy), rle_status::ok);
  EXPECT_EQ(fields_of(copy), fields_of(decode(first).header));

  const bytes other = mapped_image();
  file_ptr in = stream_of(other);
  // The original may still hold input from the joined file. With another stream set, that must be
  // dropped, or the header read next would be the one of the second image.
  r.header.input_stream = in.get();
  ASSERT_EQ(rle_read_header(r.header), rle_status::ok);
  EXPECT_EQ(fields_of(r.header), fields_of(decode(other).header));
}

TEST(RleCmdName, StripsDirectories) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/local/bin/rleconv", "rleconv"}, {"rleconv", "rleconv"}, {"../build/conv", "conv"}};
  for (const auto& [path, want] : cases) {
    // argv holds pointers to writable characters, so the constant path is copied first.
    std::string arg = path;
    char* argv[] = {arg.data(), nullptr};
    // `want` is a std::string, so the characters are compared and not two addresses.
    EXPECT_EQ(cmd_name(argv), want) << path;
  }
}

// ---- no memory to be had ----------------------------------------------------

// Every reading call reports a lack of memory as a status or as damage; an
// exception would escape through a C caller or a Python module.
TEST(RleNoMemory, IsAStatusNeverAnException) {
  // From the start: not even the input's buffer can be had.
  {
    stream_reader r(gray_image());
    rle_status status = rle_status::ok;
    bool threw = false;
    {
      // Memory is refused only while this object lives. The block therefore holds nothing but the
      // call under test, and the checks come after it because GoogleTest may allocate itself.
      const refuse_memory none;
      try {
        status = rle_read_header(r.header);
      } catch (...) {
        threw = true;
      }
    }
    EXPECT_FALSE(threw);
    EXPECT_EQ(status, rle_status::read_error);
    // A missing input buffer is reported as a read error, with the reason kept in read_errno.
    EXPECT_EQ(rle_input(r.header).read_errno, ENOMEM);
  }
  // After the header: every row and the end of the image are read without
  // taking more memory.
  {
    stream_reader r(rgb_alpha_image());
    ASSERT_EQ(rle_read_header(r.header), rle_status::ok);
    // Decoded before memory is refused, since decode allocates freely.
    const image want = decode(rgb_alpha_image()).rows;
    rle_channel_set set;
    ASSERT_EQ(rle_row_alloc(r.header, set), 0);
    // Room for three colours and alpha in every row is set aside beforehand, so that copying the
    // samples in the refused part needs no memory of its own.
    std::vector<std::vector<uint8_t>> got(want.size(), std::vector<uint8_t>(set[0].size() * 4));
    bool threw = false;
    rle_image_end end;
    {
      const refuse_memory none;
      try {
        for (std::vector<uint8_t>& samples : got) {
          rle_getrow(r.header, set);
          std::size_t at = 0;
          for (const int c : {0, 1, 2, RLE_ALPHA}) {
            std::copy(set[c].begin(), set[c].end(), samples.begin() + static_cast<std::ptrdiff_t>(at));
            // The channels lie one behind another, the same order in which the expected row is
            // flattened below.
            at += set[c].size();
          }
        }
        end = rle_end_image(r.header);
      } catch (...) {
        threw = true;
      }
    }
    ASSERT_FALSE(threw);
    EXPECT_FALSE(end.damage.found);
    for (std::size_t y = 0; y < want.size(); ++y) {
      std::vector<uint8_t> flat;
      for (const auto& channel : want[y]) flat.insert(flat.end(), channel.begin(), channel.end());
      EXPECT_EQ(got[y], flat) << "row " << y;
    }
  }
}

// ---- UTF-8 ------------------------------------------------------------------

// The one reading of UTF-8 that the PNG texts and the shown names share:
// every length, and each form that is not well-formed, at a sequence's
// first byte and at its edges.
TEST(RleUtf8, CodePointsOfWellFormedSequencesOnly) {
  struct utf8_case {
    std::string_view text;
    char32_t value;
    std::size_t length;  // 0: not well-formed
  };
  // The malformed forms sit just past a limit. E0 9F BF would give U+07FF, which fits in two
  // bytes, ED A0 80 would give U+D800, the first surrogate, and F4 90 80 80 would give U+110000.
  const utf8_case cases[] = {
      {"A", U'A', 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xd0\x9f", 0x41F, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xe2\x82", 0, 0},          // cut short
      {"\x80", 0, 0},              // a continuation byte on its own
      {"\xff", 0, 0},
  };
  for (const utf8_case& c : cases) {
    const rle_code_point point = rle_utf8_at(c.text, 0);
    EXPECT_EQ(point.length, c.length) << testing::PrintToString(std::string(c.text));
    // For a malformed sequence only the length 0 is promised, so its value is not looked at.
    if (c.length != 0) {
      EXPECT_EQ(point.value, c.value) << testing::PrintToString(std::string(c.text));
    }
  }
  // An offset equal to the length of the text is allowed and finds no character there.
  EXPECT_EQ(rle_utf8_at("ab", 2).length, 0u);
}

// ---- large blocks ---------------------------------------------------------

// A block of a large page or more starts on a large page, whatever size it
// is; any block can be written to its last byte; a size that cannot be had
// is refused without ending the process.
TEST(LargeBlocks, AlignedWhenLargeAndRefusedWhenImpossible) {
  // The sizes lie on either side of the limit at which alignment starts. The last is not a
  // multiple of a large page, and 0 must give a block too.
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, rle_large_page - 1, rle_large_page,
                                  rle_large_page + 1, 3 * rle_large_page - 7}) {
    SCOPED_TRACE(bytes);
    const rle_block block = rle_large_block(bytes);
    ASSERT_NE(block, nullptr);
    const auto address = reinterpret_cast<std::uintptr_t>(block.get());
    if (bytes >= rle_large_page) {
      EXPECT_EQ(address % rle_large_page, 0u);
    }
    // Writes the block to its last byte, and one byte even when the size asked for was 0.
    std::memset(block.get(), 0xA5, std::max<std::size_t>(bytes, 1));
  }
  EXPECT_EQ(rle_large_block(SIZE_MAX), nullptr);
  // The smallest size to which a whole large page can't be added without wrapping round to 0. A
  // sum made for the alignment could come out tiny here and seem to succeed.
  EXPECT_EQ(rle_large_block(SIZE_MAX - rle_large_page + 1), nullptr);
}

}  // namespace

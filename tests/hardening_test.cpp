// Hostile and damaged input: memory the program cannot have, headers that
// promise more than the file holds, uninitialised memory under valgrind, and
// every fixture cut short at every byte or with bytes flipped at random. Every
// run must end by itself with a defined status and message.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "hardening_fixtures.h"
#include "pnm_check.h"
#include "rle.h"
#include "rle_build.h"
#include "run_program.h"
#include "run_rleconv.h"
#include "test_files.h"

// Valgrind cannot run a program built with AddressSanitizer, and the
// sanitizer's shadow memory does not fit under an address-space limit.
#if defined(__SANITIZE_ADDRESS__)
#define HARDENING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HARDENING_ASAN 1
#endif
#endif
#ifndef HARDENING_ASAN
#define HARDENING_ASAN 0
#endif

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;
using hardening::fixture;
using rlefix::builder;
using rlefix::header_spec;
using runprog::rleconv;
using testfiles::as_bytes;
using testfiles::as_text;
using testfiles::read_file;

constexpr std::size_t kGiB = std::size_t{1} << 30;

// The program ends every run through exit(), so the sanitizer's leak check
// at its end finds nothing to report and only doubles the cost of the sweep's
// thousands of sanitized runs. The fuzzers check the same code for leaks.
void skip_leak_check_in_children() {
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string options = given != nullptr ? given : "";
  if (options.find("detect_leaks") != std::string::npos) return;
  options += options.empty() ? "detect_leaks=0" : ":detect_leaks=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
}

// The sweep's runs get an address-space limit, so that a corrupted size can
// never make a run take the machine's memory.
runprog::options bounded() {
  runprog::options opts;
  if (HARDENING_ASAN) {
    skip_leak_check_in_children();
  } else {
    opts.address_space_limit = kGiB;
  }
  opts.timeout_seconds = 30;
  return opts;
}

std::string describe(const runprog::result& r) {
  return "exit " + std::to_string(r.exit_code) + ", signal " + std::to_string(r.signal) +
         (r.timed_out ? ", timed out" : "") + ", stderr: \"" + r.err + "\"";
}

uint16_t word_at(std::span<const uint8_t> file, std::size_t offset) {
  return static_cast<uint16_t>(file[offset] | (file[offset + 1] << 8));
}

// ---- the end-to-end property ------------------------------------------------

// The ways the sweep runs the program; the alpha image on standard output has
// the image's size too.
const std::vector<std::vector<std::string>> kOptionSets = {{}, {"-plain"}, {"-alphaout", "-"}};

// The one line a success may print: the first image was converted and more
// follow it.
const std::string kMoreImagesNote =
    "rleconv: the input holds more images after the first; -image=all converts them all\n";

// Every run ends by itself with status 0, 1 or 255. A failure is told in one
// line on standard error; a success writes a complete image of the header's
// size (with -image=all, one such image first and maybe more after it) and on
// standard error nothing but the note of more images. Returns what broke the
// rule, if anything.
std::optional<std::string> broken_rule(std::span<const uint8_t> input,
                                       const std::vector<std::string>& options) {
  const runprog::result r = rleconv(options, input, bounded());
  if (r.timed_out || r.signal != 0) return "did not end by itself: " + describe(r);
  if (r.exit_code != 0 && r.exit_code != 1 && r.exit_code != 255) return "unexpected status: " + describe(r);
  if (r.exit_code != 0) {
    if (r.err.empty() || r.err.back() != '\n' || std::count(r.err.begin(), r.err.end(), '\n') != 1) {
      return "failure not told in exactly one line: " + describe(r);
    }
    return std::nullopt;
  }
  if (!r.err.empty() && r.err != kMoreImagesNote) return "success with a message: " + describe(r);
  std::string why;
  const bool all = std::find(options.begin(), options.end(), "-image=all") != options.end();
  const auto images = all ? pnmcheck::parse_stream(as_bytes(r.out), &why) : std::nullopt;
  const auto image =
      all ? (images ? std::optional(images->front()) : std::nullopt) : pnmcheck::parse(as_bytes(r.out), &why);
  if (!image) return "output is not a complete PNM image: " + why;
  const int width = word_at(input, 6);
  const int height = word_at(input, 8);
  if (image->width != width || image->height != height) {
    return "output is " + std::to_string(image->width) + "x" + std::to_string(image->height) +
           ", the header says " + std::to_string(width) + "x" + std::to_string(height);
  }
  return std::nullopt;
}

// Runs every input, reporting at most a few broken ones in full.
class sweep_report {
 public:
  void check(std::span<const uint8_t> input, const std::vector<std::string>& options,
             const std::string& what) {
    ++runs_;
    const auto broken = broken_rule(input, options);
    if (!broken) return;
    if (++failures_ <= 5) {
      std::string args;
      for (const std::string& a : options) args += " " + a;
      ADD_FAILURE() << what << " (options:" << args << "): " << *broken;
    }
  }
  ~sweep_report() { EXPECT_EQ(failures_, 0) << "of " << runs_ << " runs"; }

 private:
  int runs_ = 0;
  int failures_ = 0;
};

std::vector<fixture> all_fixtures() {
  std::vector<fixture> all = hardening::example_files(RLECONV_SOURCE_DIR);
  for (fixture& f : hardening::small_fixtures()) all.push_back(std::move(f));
  return all;
}

// Small files are cut at every byte. Long ones at every byte of their start
// and their end, and at an odd stride in between, so that the cuts land on
// both halves of the words; the library sweep below takes every byte.
std::vector<std::size_t> cut_points(std::size_t size) {
  constexpr std::size_t kEvery = 160;
  constexpr std::size_t kHead = 48;
  constexpr std::size_t kTail = 48;
  constexpr std::size_t kBetween = 64;
  std::vector<std::size_t> cuts;
  for (std::size_t k = 0; k < size; ++k) {
    const bool keep =
        size <= kEvery || k < kHead || k + kTail >= size || (k - kHead) % ((size / kBetween) | 1) == 0;
    if (keep) cuts.push_back(k);
  }
  return cuts;
}

class ProcessSweep : public testing::TestWithParam<std::string> {
 protected:
  fixture find() const {
    for (fixture& f : all_fixtures()) {
      if (f.name == GetParam()) return f;
    }
    throw std::runtime_error("no fixture " + GetParam());
  }
};

TEST_P(ProcessSweep, EveryCutEndsWithADefinedStatusAndMessage) {
  const fixture f = find();
  sweep_report report;
  const std::vector<std::size_t> cuts = cut_points(f.bytes.size());
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const std::span<const uint8_t> cut(f.bytes.data(), cuts[i]);
    report.check(cut, kOptionSets[i % kOptionSets.size()],
                 f.name + " cut at byte " + std::to_string(cuts[i]));
  }
  report.check(f.bytes, {}, f.name + " whole");
}

// Declared samples above this are not tried: large images cost time and
// memory without reaching new code. The resource tests below take them on.
constexpr uint64_t kMaxDeclaredSamples = uint64_t{1} << 20;

bool modest(std::span<const uint8_t> file) {
  if (file.size() < 15) return true;
  const uint64_t planes = uint64_t{file[11]} + ((file[10] & rlefix::ALPHA) != 0 ? 1 : 0) + 1;
  return uint64_t{word_at(file, 6)} * word_at(file, 8) * planes <= kMaxDeclaredSamples;
}

// One to four bytes of the file replaced, half of them in its first 32 bytes,
// where the header is.
bytes mutate(const bytes& original, std::mt19937& random) {
  for (;;) {
    bytes b = original;
    const unsigned flips = 1 + random() % 4;
    for (unsigned i = 0; i < flips; ++i) {
      const std::size_t span = random() % 2 == 0 ? std::min<std::size_t>(b.size(), 32) : b.size();
      const std::size_t at = random() % span;
      switch (random() % 4) {
        case 0:
          b[at] = static_cast<uint8_t>(random());
          break;
        case 1:
          b[at] ^= static_cast<uint8_t>(1u << (random() % 8));
          break;
        case 2:
          b[at] = 0xFF;
          break;
        default:
          b[at] = 0x00;
          break;
      }
    }
    if (modest(b)) return b;
  }
}

TEST_P(ProcessSweep, FlippedBytesEndWithADefinedStatusAndMessage) {
  constexpr int kMutations = 50;
  const fixture f = find();
  std::seed_seq seed(f.name.begin(), f.name.end());
  std::mt19937 random(seed);
  sweep_report report;
  for (int i = 0; i < kMutations; ++i) {
    const bytes damaged = mutate(f.bytes, random);
    report.check(damaged, kOptionSets[static_cast<std::size_t>(i) % kOptionSets.size()],
                 f.name + " mutation " + std::to_string(i));
  }
}

std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  for (const fixture& f : all_fixtures()) names.push_back(f.name);
  return names;
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ProcessSweep, testing::ValuesIn(fixture_names()), test_name);

// Damaged and absurd inputs (made by fuzz/make_regressions) and the ones the
// fuzzers found: plain RLE files, each run the three ways. A missing or empty
// directory fails, or this test would pass without running anything.
TEST(FuzzRegressions, EveryInputEndsWithADefinedStatusAndMessage) {
  const fs::path dir = fs::path(RLECONV_SOURCE_DIR) / "fuzz" / "regressions";
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) files.push_back(entry.path());
  ASSERT_FALSE(files.empty()) << "no inputs in " << dir << (error ? ": " + error.message() : "");
  std::sort(files.begin(), files.end());
  sweep_report report;
  for (const fs::path& file : files) {
    const std::string input = read_file(file.string());
    // Every image of the input, and image with alpha, reach the paths
    // of inputs that hold several images and of PAM output.
    for (const auto& options : kOptionSets) {
      report.check(as_bytes(input), options, file.filename().string());
    }
    for (const auto& options :
         {std::vector<std::string>{"-image=all"}, std::vector<std::string>{"-withalpha"}}) {
      report.check(as_bytes(input), options, file.filename().string());
    }
  }
}

// ---- the library on every prefix ----------------------------------------------

struct decoded {
  rle_status status = rle_status::ok;
  rle_header header;
  std::vector<rle_channel_set> rows;  // bottom row first
  std::size_t header_length = 0;
  uint64_t data_end = 0;  // input offset after the image's data, end mark included
};

decoded decode(std::span<const uint8_t> file) {
  decoded d;
  FILE* in = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
  if (in == nullptr) throw std::runtime_error("fmemopen failed");
  d.header = rle_hdr_init(nullptr);
  d.header.input_stream = in;
  d.status = rle_read_header(d.header);
  d.header_length = rle_input(d.header).position;
  if (d.status == rle_status::ok) {
    const auto height = rle_height(d.header);
    d.rows.resize(static_cast<std::size_t>(height));
    for (rle_channel_set& row : d.rows) {
      if (rle_row_alloc(d.header, row) < 0) throw std::runtime_error("rle_row_alloc failed");
      rle_getrow(d.header, row);
    }
    rle_skip_image(d.header);
    d.data_end = rle_input(d.header).position;
  }
  std::fclose(in);
  d.header.input_stream = nullptr;
  return d;
}

// What a pixel no instruction wrote holds.
uint8_t empty_sample(const rle_header& h, int channel) {
  if (channel == RLE_ALPHA || h.background_mode != 2) return 0;
  return static_cast<uint8_t>(h.background_values[static_cast<std::size_t>(channel)]);
}

// A file cut short decodes like the whole file up to the row where its data
// broke off, that row holds only whole-file samples or empty ones, and every
// row above it is empty. Returns what broke the rule, if anything.
std::optional<std::string> prefix_rule(const decoded& whole, std::span<const uint8_t> file, std::size_t cut) {
  const decoded part = decode(file.first(cut));
  const std::string at = "cut at byte " + std::to_string(cut) + ": ";
  if (cut < whole.header_length) {
    const bool expected = part.status == (cut == 0 ? rle_status::empty_input : rle_status::truncated_header);
    if (!expected)
      return at + "header not reported cut short: " + rle_status_message(part.header, part.status);
    return std::nullopt;
  }
  if (part.status != rle_status::ok)
    return at + "header lost: " + rle_status_message(part.header, part.status);
  // An intact image ends with its end mark: any cut before it is damage.
  if (!rle_damage_so_far(whole.header).found && cut < whole.data_end && !rle_damage_so_far(part.header).found)
    return at + "reported intact";
  // The row the data broke off on; a part that holds the whole image decodes as it.
  const rle_damage& broken = rle_damage_so_far(part.header);
  const int64_t stop = broken.found ? broken.row : INT64_MAX;
  const rle_header& h = whole.header;
  for (std::size_t i = 0; i < whole.rows.size(); ++i) {
    const int64_t y = h.y_first + static_cast<int64_t>(i);
    for (int c = h.alpha != 0 ? RLE_ALPHA : 0; c < h.ncolors; ++c) {
      const auto full = whole.rows[i][c];
      const auto got = part.rows[i][c];
      const uint8_t empty = empty_sample(h, c);
      for (std::size_t x = 0; x < full.size(); ++x) {
        const bool ok = y < stop   ? got[x] == full[x]
                        : y > stop ? got[x] == empty
                                   : got[x] == full[x] || got[x] == empty;
        if (!ok) {
          return at + "row " + std::to_string(y) + " channel " + std::to_string(c) + " column " +
                 std::to_string(x) + " holds " + std::to_string(got[x]) + ", whole file " +
                 std::to_string(full[x]) + ", data stopped at row " + std::to_string(stop);
        }
      }
    }
  }
  return std::nullopt;
}

TEST(LibrarySweep, EveryPrefixDecodesLikeTheWholeFileUpToTheBreak) {
  for (const fixture& f : all_fixtures()) {
    const decoded whole = decode(f.bytes);
    ASSERT_EQ(whole.status, rle_status::ok) << f.name;
    // A fixture may lack its end mark on purpose; that is the only damage.
    const rle_damage& damage = rle_damage_so_far(whole.header);
    EXPECT_TRUE(!damage.found || damage.kind == rle_damage_kind::no_end_mark)
        << f.name << ": " << rle_damage_text(damage);
    int failures = 0;
    for (std::size_t cut = 0; cut < f.bytes.size() && failures < 3; ++cut) {
      if (const auto broken = prefix_rule(whole, f.bytes, cut)) {
        ADD_FAILURE() << f.name << ", " << *broken;
        ++failures;
      }
    }
  }
}

// The reader takes its input in large blocks; files longer than one block
// must decode the same whichever instruction the block boundary splits. The
// comment block shifts where the boundary falls.
TEST(LibrarySweep, FilesLongerThanTheReadBlockDecodeWholeAndCutNearTheBoundary) {
  constexpr int kWidth = 600;
  constexpr int kHeight = 120;
  std::mt19937 random(7);
  rlefix::planar_image img{kWidth, kHeight, 3, false, {}};
  img.channels.assign(3, bytes(static_cast<std::size_t>(kWidth * kHeight)));
  for (auto& channel : img.channels) {
    for (std::size_t i = 0; i < channel.size(); ++i) {
      // Noise with runs in it, so that both literal and run data cross.
      channel[i] = (i / 37) % 3 == 0 ? static_cast<uint8_t>(i / 37) : static_cast<uint8_t>(random());
    }
  }
  for (const std::string comment : {"", "a", "abc", "abcde"}) {
    header_spec fields;
    fields.flags = rlefix::NO_BACKGROUND | rlefix::COMMENT;
    fields.comments = {comment};
    const bytes file = rlefix::encode(fields, img);
    ASSERT_GT(file.size(), std::size_t{70000});
    const decoded whole = decode(file);
    ASSERT_EQ(whole.status, rle_status::ok);
    EXPECT_FALSE(rle_damage_so_far(whole.header).found);
    for (int y = 0; y < kHeight; ++y) {
      for (int c = 0; c < 3; ++c) {
        const auto row = whole.rows[static_cast<std::size_t>(y)][c];
        const auto source = std::span(img.channels[static_cast<std::size_t>(c)])
                                .subspan(static_cast<std::size_t>(y * kWidth), kWidth);
        ASSERT_TRUE(std::equal(row.begin(), row.end(), source.begin(), source.end()))
            << "comment \"" << comment << "\", row " << y << ", channel " << c;
      }
    }
    constexpr std::size_t kBlock = 65536;
    for (std::size_t cut = kBlock - 40; cut <= kBlock + 40; ++cut) {
      if (const auto broken = prefix_rule(whole, file, cut))
        FAIL() << "comment \"" << comment << "\", " << *broken;
    }
  }
}

// ---- resource bounds ------------------------------------------------------------

bytes header_then_eof(header_spec fields) { return builder(fields).eof().bytes(); }

TEST(ResourceBounds, ScanlineStoreBeyondTheMemoryLimitFailsWithOneLine) {
  if (HARDENING_ASAN) GTEST_SKIP() << "the sanitizer's shadow memory does not fit under the limit";
  header_spec fields;
  fields.xsize = 65535;
  fields.ysize = 65535;
  fields.ncolors = 3;
  fields.flags = rlefix::ALPHA;
  runprog::options opts;
  opts.address_space_limit = kGiB;
  opts.timeout_seconds = 120;
  const auto r = rleconv({}, header_then_eof(fields), opts);
  ASSERT_EQ(r.signal, 0) << describe(r);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // Refused before anything is allocated or written.
  EXPECT_TRUE(r.err.starts_with("rleconv: the image needs 16.0 GiB (")) << r.err;
  EXPECT_EQ(r.out, "");
}

// A store that the limit allows on paper, but not beside what the process
// already holds, is refused with both sizes, what is in use counted in, and
// before any byte of the image goes out: standard output holds nothing of
// it, the alpha file is as it was, and with -image=all the images before it
// are written whole.
TEST(ResourceBounds, ScanlineStoreThatCannotBeAllocatedLeavesTheOutputsAlone) {
  if (HARDENING_ASAN) GTEST_SKIP() << "the sanitizer's shadow memory does not fit under the limit";
  header_spec fields;
  fields.xsize = 8000;
  fields.ysize = 8000;
  fields.ncolors = 3;
  fields.flags = rlefix::ALPHA;
  const bytes large = header_then_eof(fields);
  const bytes small = rlefix::encode({}, rlefix::planar_image{2, 1, 1, false, {{7, 8}}});
  testfiles::temp_dir dir;
  const std::string alpha = dir.file("alpha.pgm");
  runprog::options opts;
  opts.address_space_limit = std::size_t{8000} * 8000 * 4 + (std::size_t{1} << 20);

  testfiles::write_file(alpha, testfiles::as_bytes("keep"));
  const auto alone = rleconv({"-alphaout", alpha}, large, opts);
  ASSERT_EQ(alone.signal, 0) << describe(alone);
  EXPECT_EQ(alone.exit_code, 1) << describe(alone);
  const std::string limit =
      " (" + std::to_string(*opts.address_space_limit) + " bytes) this process may use\n";
  EXPECT_TRUE(alone.err.starts_with("rleconv: the image needs ")) << alone.err;
  EXPECT_TRUE(alone.err.ends_with(limit)) << alone.err;
  EXPECT_EQ(std::count(alone.err.begin(), alone.err.end(), '\n'), 1) << alone.err;
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(testfiles::read_file(alpha), "keep");

  bytes both = small;
  both.insert(both.end(), large.begin(), large.end());
  const auto second = rleconv({"-image=all", "-alphaout", alpha}, both, opts);
  ASSERT_EQ(second.signal, 0) << describe(second);
  EXPECT_EQ(second.exit_code, 1) << describe(second);
  EXPECT_TRUE(second.err.starts_with("rleconv: image 2: the image needs ")) << second.err;
  EXPECT_TRUE(second.err.ends_with(limit)) << second.err;
  EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;
  EXPECT_EQ(second.out, std::string("P5\n2 1\n255\n\x07\x08"));
  EXPECT_EQ(testfiles::read_file(alpha), std::string("P5\n2 1\n255\n\0\0", 13));
}

// A colormap that the process cannot find room for is one line and status
// 1, not an uncaught exception that loses what was written: the image
// before it stays written. 64 channels of 2^16 entries are 8 MiB of map,
// all there in the input, under a 6 MiB limit.
TEST(ResourceBounds, ColormapThatCannotBeAllocatedFailsWithOneLine) {
  if (HARDENING_ASAN) GTEST_SKIP() << "the sanitizer's shadow memory does not fit under the limit";
  header_spec fields;
  fields.xsize = 1;
  fields.ysize = 1;
  fields.ncmap = 64;
  fields.cmaplen = 16;
  fields.colormap.assign(std::size_t{64} << 16, 0x1234);
  bytes input = rlefix::encode({}, rlefix::planar_image{2, 1, 1, false, {{7, 8}}});
  const bytes mapped = header_then_eof(fields);
  input.insert(input.end(), mapped.begin(), mapped.end());
  runprog::options opts;
  opts.address_space_limit = std::size_t{6} << 20;
  const auto r = rleconv({"-image=all"}, input, opts);
  ASSERT_EQ(r.signal, 0) << describe(r);
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_EQ(r.err, "rleconv: image 2: out of memory: cannot allocate memory for the colormap\n");
  EXPECT_EQ(r.out, std::string("P5\n2 1\n255\n\x07\x08"));
}

// 255 channels of 65536 entries are promised, a few bytes are there: the
// header is cut short, found without reading or allocating the whole map.
TEST(ResourceBounds, HugeDeclaredColormapWithLittleDataIsACutShortHeader) {
  header_spec fields;
  fields.xsize = 4;
  fields.ysize = 4;
  fields.ncmap = 255;
  fields.cmaplen = 16;
  fields.colormap = {0x1234, 0x5678, 0x9ABC};
  runprog::options opts;
  if (!HARDENING_ASAN) opts.address_space_limit = kGiB;
  const auto r = rleconv({}, rlefix::header_bytes(fields), opts);
  ASSERT_EQ(r.signal, 0) << describe(r);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A large image whose file holds nothing but the end mark is all empty
// pixels, written in full.
TEST(ResourceBounds, LargeDeclaredSizeWithOnlyTheEndMarkConvertsInFull) {
  header_spec fields;
  fields.xsize = 4000;
  fields.ysize = 4000;
  fields.flags = rlefix::CLEARFIRST;
  fields.background = {9};
  testfiles::temp_dir dir;
  runprog::options opts;
  opts.stdout_path = dir.file("out.pgm");
  opts.timeout_seconds = 120;
  const auto r = rleconv({}, header_then_eof(fields), opts);
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  const auto image = pnmcheck::parse(as_bytes(read_file(*opts.stdout_path)));
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 4000);
  EXPECT_EQ(image->height, 4000);
  EXPECT_TRUE(std::all_of(image->samples.begin(), image->samples.end(), [](uint32_t s) { return s == 9; }));
}

// ---- uninitialised memory --------------------------------------------------------

std::optional<std::string> valgrind_path() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t stop = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, stop - start) + "/valgrind";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = stop + 1;
  }
  return std::nullopt;
}

enum class kind { gray, mapped, rgb_mapped, rgb };

struct memcheck_case {
  kind image_kind;
  int background_mode;  // 0, 1 or 2
  bool alpha;
  bool plain;
  bool damaged;  // the data breaks off inside an instruction
};

std::string case_name(const memcheck_case& c) {
  const char* kinds[] = {"gray", "mapped", "rgbmapped", "rgb"};
  return std::string(kinds[static_cast<int>(c.image_kind)]) + "_mode" + std::to_string(c.background_mode) +
         (c.alpha ? "_alpha" : "_noalpha") + (c.plain ? "_plain" : "_raw") + (c.damaged ? "_damaged" : "");
}

std::string test_case_name(const testing::TestParamInfo<memcheck_case>& info) {
  return case_name(info.param);
}

void PrintTo(const memcheck_case& c, std::ostream* os) { *os << case_name(c); }

// Rows that the data covers in part, a row it skips and, unless damaged,
// the end mark before the top row.
bytes partly_covered(const memcheck_case& c) {
  header_spec fields;
  fields.xsize = 7;
  fields.ysize = 4;
  fields.xpos = 3;
  fields.ncolors = c.image_kind == kind::gray || c.image_kind == kind::mapped ? 1 : 3;
  fields.ncmap = c.image_kind == kind::mapped || c.image_kind == kind::rgb_mapped ? 3 : 0;
  fields.cmaplen = fields.ncmap != 0 ? 8 : 0;
  for (int i = 0; i < fields.ncmap * 256; ++i) fields.colormap.push_back(static_cast<uint16_t>(i * 97));
  fields.flags =
      static_cast<uint8_t>((c.alpha ? rlefix::ALPHA : 0) | (c.background_mode == 0   ? rlefix::NO_BACKGROUND
                                                            : c.background_mode == 2 ? rlefix::CLEARFIRST
                                                                                     : 0));
  fields.background = {40, 50, 60};
  builder b(fields);
  for (unsigned ch = 0; ch < fields.ncolors; ++ch) b.set_color(ch).skip_pixels(3 + ch).byte_data({1, 2});
  if (c.alpha) b.set_color(255).run_data(2, 200);
  b.skip_lines(2).set_color(0).run_data(3, 17);
  if (c.damaged) return b.raw({0x05, 0x04, 0x01}).bytes();
  return b.eof().bytes();
}

class Memcheck : public testing::TestWithParam<memcheck_case> {};

TEST_P(Memcheck, NoUninitialisedMemoryIsUsed) {
  if (HARDENING_ASAN) GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer";
  const auto valgrind = valgrind_path();
  if (!valgrind) GTEST_SKIP() << "valgrind is not installed";
  const memcheck_case& c = GetParam();
  testfiles::temp_dir dir;
  // Tracing where each uninitialised value came from, and reading the
  // inlined frames of its stack, take a third of memcheck's time and find
  // nothing more: only a run that found something is made again with them,
  // for its report.
  const auto memcheck = [&](std::vector<std::string> tracing) {
    std::vector<std::string> args = {*valgrind, "--tool=memcheck", "--error-exitcode=99"};
    args.insert(args.end(), tracing.begin(), tracing.end());
    args.insert(args.end(), {"-q", RLECONV_BINARY, "-alphaout", dir.file("alpha.pgm")});
    if (c.plain) args.push_back("-plain");
    runprog::options opts;
    opts.timeout_seconds = 120;
    return runprog::run(args, as_text(partly_covered(c)), opts);
  };
  const auto r = memcheck({"--read-inline-info=no"});
  if (r.err.find("I can't recover") != std::string::npos) {
    GTEST_SKIP() << "valgrind cannot read this build's debug information (try -gdwarf-4): " << r.err;
  }
  ASSERT_FALSE(r.timed_out);
  const bool found = r.exit_code == 99 || r.err.find("uninitialised") != std::string::npos;
  const std::string report = found ? memcheck({"--track-origins=yes"}).err : r.err;
  EXPECT_NE(r.exit_code, 99) << report;
  EXPECT_EQ(r.err.find("uninitialised"), std::string::npos) << report;
  EXPECT_EQ(r.exit_code, c.damaged ? 1 : 0) << report;
  const auto image = pnmcheck::parse(as_bytes(r.out));
  const auto alpha = pnmcheck::parse(as_bytes(read_file(dir.file("alpha.pgm"))));
  ASSERT_TRUE(image && alpha);
  EXPECT_EQ(image->width, 7);
  EXPECT_EQ(alpha->height, 4);
}

// Every kind in every background mode with and without alpha; raw and plain
// take turns, so that each mode and alpha pair is also seen both ways, on two
// kinds each. A valgrind run costs over a second.
std::vector<memcheck_case> memcheck_cases() {
  std::vector<memcheck_case> cases;
  int turn = 0;
  for (const kind k : {kind::gray, kind::mapped, kind::rgb_mapped, kind::rgb}) {
    for (const int mode : {0, 1, 2}) {
      for (const bool alpha : {false, true}) {
        const bool plain = (static_cast<int>(k) + mode + (alpha ? 1 : 0)) % 2 != 0;
        cases.push_back({k, mode, alpha, plain, false});
      }
    }
    cases.push_back({k, 2, true, turn++ % 2 != 0, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Images, Memcheck, testing::ValuesIn(memcheck_cases()), test_case_name);

}  // namespace

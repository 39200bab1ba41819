// The reader takes its input from a stdio stream, a file descriptor, a block
// of memory or a read function, and each gives the same images, rows, damage
// and offsets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "hardening_fixtures.h"
#include "rle.h"
#include "rle_build.h"

namespace {

namespace fs = std::filesystem;

// A 3x2 gray image.
std::vector<uint8_t> small_gray() {
  rlefix::header_spec spec;
  spec.flags = rlefix::NO_BACKGROUND;
  return rlefix::encode(spec, {3, 2, 1, false, {{1, 2, 3, 4, 5, 6}}});
}
using hardening::fixture;

// Images larger than this many samples have their rows skipped, not read.
constexpr int64_t kMaxSamples = 1 << 22;

// Every input the tests know: the examples, the small fixtures, the fuzz
// seeds and regressions.
std::vector<fixture> every_fixture() {
  std::vector<fixture> all = hardening::example_files(RLECONV_SOURCE_DIR);
  for (fixture& f : hardening::small_fixtures()) all.push_back(std::move(f));
  for (const char* dir : {"fuzz/regressions", "fuzz/corpus/reader", "fuzz/corpus/check"}) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(fs::path(RLECONV_SOURCE_DIR) / dir))
      paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) {
      std::ifstream in(path, std::ios::binary);
      all.push_back({std::string(dir) + "/" + path.filename().string(),
                     std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})});
    }
  }
  return all;
}

// Everything a reading of the input finds, as text, so that two readings
// compare in one assertion and a difference shows where it lies.
std::string reading(const rle_source& source) {
  rle_header h = rle_hdr_init(nullptr);
  h.source = source;
  std::string found;
  for (int image = 0; image < 64; ++image) {
    const rle_status status = rle_next_image(h);
    if (status == rle_status::no_more_images) break;
    found += "image " + std::to_string(image) + ": status " + std::to_string(static_cast<int>(status));
    if (status != rle_status::ok) {
      found += " (" + rle_status_message(h, status) + ")\n";
      break;
    }
    found += ", " + std::to_string(rle_width(h)) + "x" + std::to_string(rle_height(h)) + " at " +
             std::to_string(h.x_first) + "," + std::to_string(h.y_first) + ", flags " +
             std::to_string(h.flags) + ", channels " + std::to_string(h.ncolors) + "+" +
             std::to_string(h.alpha) + ", map " + std::to_string(h.colormap.size()) + ", comments " +
             std::to_string(h.comment_texts.size()) + "\n";
    if (rle_width(h) * rle_height(h) * (h.ncolors + h.alpha) <= kMaxSamples) {
      rle_channel_set row;
      EXPECT_EQ(rle_row_alloc(h, row), 0);
      uint64_t sum = 0;
      for (int64_t y = 0; y < rle_height(h); ++y) {
        rle_getrow(h, row);
        for (int c = RLE_ALPHA; c < h.ncolors; ++c) {
          for (const uint8_t v : row[c]) sum = sum * 31 + v;
        }
      }
      found += "  rows " + std::to_string(sum) + "\n";
    }
    const rle_image_end end = rle_end_image(h);
    found += "  end at " + std::to_string(end.offset) + ", next " + std::to_string(end.next_image) +
             ", trailing " + std::to_string(end.trailing);
    if (end.damage.found) {
      found += ", damaged: " + rle_damage_text(end.damage) + " at " + std::to_string(end.damage.offset) +
               ", row " + std::to_string(end.damage.row);
    }
    found += "\n";
    EXPECT_EQ(rle_end_image(h).offset, end.offset);  // the same value again
  }
  const rle_input_state in = rle_input(h);
  return found + "stopped at " + std::to_string(in.position) + "\n";
}

// A read function over a block of memory that hands out at most `piece`
// bytes a call, so that instructions arrive split at every place.
struct pieces {
  std::span<const uint8_t> bytes;
  std::size_t piece = 1;
  std::size_t taken = 0;
  int interruptions = 0;  // calls that fail with EINTR first
};

std::ptrdiff_t read_pieces(void* context, uint8_t* into, std::size_t room) {
  pieces& p = *static_cast<pieces*>(context);
  if (p.interruptions > 0) {
    --p.interruptions;
    errno = EINTR;
    return -1;
  }
  const std::size_t n = std::min({room, p.piece, p.bytes.size() - p.taken});
  if (n > 0) std::memcpy(into, p.bytes.data() + p.taken, n);
  p.taken += n;
  return static_cast<std::ptrdiff_t>(n);
}

// A file holding `bytes`, removed at the end.
struct temporary_file {
  fs::path path;
  explicit temporary_file(std::span<const uint8_t> bytes) {
    char name[] = "/tmp/rleconv-sources-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path = name;
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("write failed");
    close(fd);
  }
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;
  ~temporary_file() { fs::remove(path); }
};

TEST(Sources, EveryFixtureReadsAlikeFromEachSource) {
  const std::vector<fixture> fixtures = every_fixture();
  ASSERT_GT(fixtures.size(), std::size_t{100});
  for (const fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    const std::string from_memory = reading(rle_source_memory(f.bytes));

    const temporary_file file(f.bytes);
    FILE* stream = std::fopen(file.path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(reading(rle_source_stream(stream)), from_memory);
    std::fclose(stream);

    // A stream without a file descriptor goes through the stdio calls.
    // (fmemopen takes no empty buffer: given none, it writes into one of its own.)
    FILE* in_memory =
        f.bytes.empty() ? nullptr : fmemopen(const_cast<uint8_t*>(f.bytes.data()), f.bytes.size(), "rb");
    if (in_memory != nullptr) {
      EXPECT_EQ(reading(rle_source_stream(in_memory)), from_memory);
      std::fclose(in_memory);
    }

    const int fd = open(file.path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(reading(rle_source_descriptor(fd)), from_memory);
    close(fd);

    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      pieces p{f.bytes, piece, 0, 2};
      EXPECT_EQ(reading(rle_source_function(read_pieces, &p)), from_memory) << "pieces of " << piece;
    }
  }
}

// The legacy input_stream and a source of the same stream are one input.
TEST(Sources, InputStreamIsAStreamSource) {
  const std::vector<uint8_t> file = small_gray();
  FILE* a = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
  ASSERT_NE(a, nullptr);
  rle_header h = rle_hdr_init(nullptr);
  h.input_stream = a;
  ASSERT_EQ(rle_read_header(h), rle_status::ok);
  const rle_image_end end = rle_end_image(h);
  EXPECT_FALSE(end.damage.found);
  EXPECT_EQ(end.offset, file.size());
  std::fclose(a);
}

// A read function that fails: a header read error, or damage of the data,
// with its errno.
TEST(Sources, FailingReadFunctionIsAReadError) {
  const std::vector<uint8_t> file = small_gray();
  struct failing {
    std::span<const uint8_t> bytes;
    std::size_t good = 0;  // bytes handed out before the failure
    std::size_t taken = 0;
  };
  const auto read_then_fail = [](void* context, uint8_t* into, std::size_t room) -> std::ptrdiff_t {
    failing& f = *static_cast<failing*>(context);
    const std::size_t n = std::min(room, f.good - f.taken);
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    std::memcpy(into, f.bytes.data() + f.taken, n);
    f.taken += n;
    return static_cast<std::ptrdiff_t>(n);
  };

  failing at_start{file, 0};
  rle_header h = rle_hdr_init(nullptr);
  h.source = rle_source_function(read_then_fail, &at_start);
  EXPECT_EQ(rle_read_header(h), rle_status::read_error);
  EXPECT_EQ(rle_input(h).read_errno, EIO);

  failing in_data{file, file.size() - 3};
  h = rle_hdr_init(nullptr);
  h.source = rle_source_function(read_then_fail, &in_data);
  ASSERT_EQ(rle_read_header(h), rle_status::ok);
  const rle_image_end end = rle_end_image(h);
  ASSERT_TRUE(end.damage.found);
  EXPECT_EQ(end.damage.kind, rle_damage_kind::read_error);
  EXPECT_EQ(end.damage.read_errno, EIO);
  EXPECT_EQ(rle_damage_text(end.damage), std::string("read error: ") + std::strerror(EIO));
}

// rle_next_image goes from image to image, reading past the rows a caller
// left, and says when there is none; an image's end is one value.
TEST(Iteration, GoesThroughEveryImageThenSaysNoMore) {
  const std::vector<uint8_t> one = small_gray();
  const std::vector<uint8_t> joined = rlefix::join({one, one, one});
  struct step {
    const char* name;
    int rows_read;  // of each image before going on
  };
  for (const step& c : {step{"no rows", 0}, step{"one row", 1}, step{"every row", 2}}) {
    SCOPED_TRACE(c.name);
    rle_header h = rle_hdr_init(nullptr);
    h.source = rle_source_memory(joined);
    for (int image = 1; image <= 3; ++image) {
      ASSERT_EQ(rle_next_image(h), rle_status::ok);
      rle_channel_set row;
      ASSERT_EQ(rle_row_alloc(h, row), 0);
      for (int y = 0; y < c.rows_read; ++y) EXPECT_EQ(rle_getrow(h, row), y);
      if (image == 2) continue;  // its end left to rle_next_image
      const rle_image_end end = rle_end_image(h);
      EXPECT_FALSE(end.damage.found);
      EXPECT_EQ(end.next_image, image < 3);
      EXPECT_EQ(end.offset, one.size() * static_cast<std::size_t>(image));
    }
    EXPECT_EQ(rle_next_image(h), rle_status::no_more_images);
    EXPECT_EQ(rle_next_image(h), rle_status::no_more_images);
  }
}

TEST(Iteration, DamageOrARefusedHeaderEndsTheInput) {
  const std::vector<uint8_t> one = small_gray();
  std::vector<uint8_t> damaged = one;
  damaged.resize(damaged.size() - 2);  // without its end mark
  std::vector<uint8_t> refused = rlefix::join({one, one});
  refused.resize(one.size() + 5);  // the second header cut short
  std::vector<uint8_t> trailing = one;
  trailing.push_back(0);  // a byte after the end mark that begins no image

  rle_header h = rle_hdr_init(nullptr);
  h.source = rle_source_memory(damaged);
  ASSERT_EQ(rle_next_image(h), rle_status::ok);
  rle_image_end end = rle_end_image(h);
  EXPECT_TRUE(end.damage.found);
  EXPECT_EQ(end.damage.kind, rle_damage_kind::no_end_mark);
  EXPECT_EQ(end.damage.offset, damaged.size());
  EXPECT_EQ(end.offset, damaged.size());
  EXPECT_FALSE(end.next_image);
  EXPECT_EQ(rle_next_image(h), rle_status::no_more_images);

  h = rle_hdr_init(nullptr);
  h.source = rle_source_memory(refused);
  ASSERT_EQ(rle_next_image(h), rle_status::ok);
  EXPECT_EQ(rle_next_image(h), rle_status::truncated_header);
  EXPECT_EQ(rle_next_image(h), rle_status::no_more_images);

  h = rle_hdr_init(nullptr);
  h.source = rle_source_memory(trailing);
  ASSERT_EQ(rle_next_image(h), rle_status::ok);
  end = rle_end_image(h);
  EXPECT_FALSE(end.damage.found);
  EXPECT_FALSE(end.next_image);
  EXPECT_TRUE(end.trailing);
  EXPECT_EQ(end.offset, one.size());
  EXPECT_EQ(rle_next_image(h), rle_status::no_more_images);

  h = rle_hdr_init(nullptr);
  h.source = rle_source_memory({});
  EXPECT_EQ(rle_next_image(h), rle_status::empty_input);
  EXPECT_EQ(rle_next_image(h), rle_status::no_more_images);
}

// The reader keeps no state outside its records: two threads reading
// different inputs at once find what each finds alone. Built with
// ThreadSanitizer in CI, which also reports any shared write.
TEST(Threads, TwoInputsAtOnceReadAsOneAfterTheOther) {
  const std::vector<fixture> fixtures = every_fixture();
  std::vector<std::string> alone;
  for (const fixture& f : fixtures) alone.push_back(reading(rle_source_memory(f.bytes)));

  // Each thread reads every fixture, the two in opposite orders, so that
  // different inputs are decoded at the same time.
  std::vector<std::string> forward(fixtures.size());
  std::vector<std::string> backward(fixtures.size());
  std::thread first([&] {
    for (std::size_t i = 0; i < fixtures.size(); ++i)
      forward[i] = reading(rle_source_memory(fixtures[i].bytes));
  });
  std::thread second([&] {
    for (std::size_t i = fixtures.size(); i-- > 0;)
      backward[i] = reading(rle_source_memory(fixtures[i].bytes));
  });
  first.join();
  second.join();
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    EXPECT_EQ(forward[i], alone[i]) << fixtures[i].name;
    EXPECT_EQ(backward[i], alone[i]) << fixtures[i].name;
  }
}

// Each limit refuses a header over it with its status, before the reader
// allocates or reads what the header asks for: the headers below promise far
// more than the input holds, which without the limit is a header cut short
// (or, for the image's size, a refusal only when rows are allocated).
TEST(Limits, EachRefusesAHeaderOverItBeforeReadingOn) {
  struct limit_case {
    const char* name;
    rlefix::header_spec spec;
    rle_limits limits;
    rle_status without;  // the status with no limit set
  };
  rlefix::header_spec large;
  large.flags = rlefix::NO_BACKGROUND;
  large.xsize = 60000;
  large.ysize = 50000;
  large.ncolors = 3;
  rlefix::header_spec mapped;
  mapped.flags = rlefix::NO_BACKGROUND;
  mapped.xsize = 2;
  mapped.ysize = 2;
  mapped.ncmap = 3;
  mapped.cmaplen = 16;
  mapped.colormap = {0x1234};  // of 3 x 65536 entries
  rlefix::header_spec commented;
  commented.flags = rlefix::NO_BACKGROUND | rlefix::COMMENT;
  commented.xsize = 2;
  commented.ysize = 2;
  commented.comment_block = std::vector<uint8_t>(100, 'a');
  const limit_case cases[] = {
      {"pixels", large, {.pixels = 60000ull * 50000 - 1}, rle_status::ok},
      {"image bytes", large, {.image_bytes = 1 << 30}, rle_status::ok},
      {"colormap entries", mapped, {.colormap_entries = 3 * 65536 - 1}, rle_status::truncated_header},
      {"comment bytes", commented, {.comment_bytes = 99}, rle_status::ok},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = rlefix::header_bytes(c.spec);
    rle_header h = rle_hdr_init(nullptr);
    h.source = rle_source_memory(file);
    EXPECT_EQ(rle_next_image(h), c.without);

    h = rle_hdr_init(nullptr);
    h.source = rle_source_memory(file);
    h.limits = c.limits;
    EXPECT_EQ(rle_next_image(h), rle_status::over_limit);
    EXPECT_EQ(rle_status_message(h, rle_status::over_limit),
              std::string("RLE image is over the limit of ") + c.name + " set for it");
    EXPECT_TRUE(h.colormap.empty());
    EXPECT_TRUE(h.comment_texts.empty());
    EXPECT_EQ(rle_next_image(h), rle_status::no_more_images);

    // A limit the header keeps to changes nothing.
    rle_limits roomy = c.limits;
    for (uint64_t* value :
         {&roomy.pixels, &roomy.image_bytes, &roomy.colormap_entries, &roomy.comment_bytes}) {
      if (*value != 0) *value = UINT64_MAX;
    }
    h = rle_hdr_init(nullptr);
    h.source = rle_source_memory(file);
    h.limits = roomy;
    EXPECT_EQ(rle_next_image(h), c.without);
  }
}

}  // namespace

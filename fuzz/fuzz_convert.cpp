// Fuzzes the whole conversion: header analysis and report, loading the
// scanlines, and writing image and alpha rows, raw or plain. What is written
// is checked against the reader's rows, so that a fault in the row loops
// shows up too, not only a crash.
//
// The first input byte picks the run's options (see below); the rest is the
// RLE file. Images the program would refuse are skipped, because refusing
// ends the process.
//
//   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DRLECONV_FUZZ=ON -DRLECONV_TESTS=OFF
//   cmake --build build-fuzz -j2 --target fuzz_convert
//   mkdir -p /tmp/convert-new
//   build-fuzz/fuzz/fuzz_convert -max_total_time=600 -rss_limit_mb=2048 -timeout=20 \
//       /tmp/convert-new fuzz/corpus/convert
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "anymap/raster.h"
#include "rle.h"
#include "rle/header.h"
#include "run.h"

namespace {

constexpr uint8_t kPlain = 0x01;
constexpr uint8_t kAlphaStream = 0x02;
constexpr uint8_t kNoImageStream = 0x04;
constexpr uint8_t kVerbose = 0x08;

// Larger images cost time, not coverage.
constexpr int64_t kMaxSamples = 1 << 20;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// True when the program would convert the image rather than end the run.
bool convertible(std::span<const uint8_t> file) {
  FILE* in = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
  if (in == nullptr) return false;
  rle_header h = rle_hdr_init(nullptr);
  h.input_stream = in;
  const bool ok = rle_read_header(h) == rle_status::ok;
  std::fclose(in);
  if (!ok) return false;
  const bool supported = (h.ncolors == 1 || h.ncolors == 3) && (h.ncmap == 0 || h.ncmap == 3);
  const int64_t width = int64_t{h.x_last} - h.x_first + 1;
  const int64_t height = int64_t{h.y_last} - h.y_first + 1;
  const int64_t planes = int64_t{h.ncolors} + h.alpha + 3;   // with the output row
  return supported && std::max<int64_t>(width, 1) * std::max<int64_t>(height, 1) * planes <= kMaxSamples;
}

// An output stream in memory, so that what was written can be checked.
struct memory_stream {
  char* data = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  memory_stream() = default;
  memory_stream(const memory_stream&) = delete;
  memory_stream& operator=(const memory_stream&) = delete;
  ~memory_stream() {
    if (stream != nullptr) std::fclose(stream);
    std::free(data);
  }
};

// The samples of rows written without a header: raw is one byte per
// sample; plain is decimal samples of at most 255 between blanks and line
// breaks.
std::vector<uint8_t> samples_of(memory_stream& out, bool plain) {
  std::fflush(out.stream);
  const auto* bytes = reinterpret_cast<const uint8_t*>(out.data);
  if (!plain) return std::vector<uint8_t>(bytes, bytes + out.size);
  std::vector<uint8_t> samples;
  for (std::size_t i = 0; i < out.size;) {
    if (bytes[i] == ' ' || bytes[i] == '\n') {
      ++i;
      continue;
    }
    check(std::isdigit(bytes[i]) != 0);
    unsigned value = 0;
    for (; i < out.size && std::isdigit(bytes[i]) != 0; ++i) {
      value = value * 10 + static_cast<unsigned>(bytes[i] - '0');
      check(value <= 255);
    }
    samples.push_back(static_cast<uint8_t>(value));
  }
  return samples;
}

struct expected_output {
  std::vector<uint8_t> image;
  std::vector<uint8_t> alpha;
};

// What the conversion must write, worked out from the reader's rows on
// their own: the rows top first, colour samples looked up for the mapped
// kinds, alpha samples as they are (0 without an alpha channel).
expected_output expected(std::span<const uint8_t> file, const image_info& info) {
  FILE* in = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
  check(in != nullptr);
  rle_header h = rle_hdr_init(nullptr);
  h.input_stream = in;
  check(rle_read_header(h) == rle_status::ok);
  std::vector<rle_channel_set> rows(static_cast<std::size_t>(info.height));
  for (rle_channel_set& row : rows) {
    check(rle_row_alloc(h, row) == 0);
    rle_getrow(h, row);
  }
  std::fclose(in);

  expected_output out;
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    for (std::size_t x = 0; x < static_cast<std::size_t>(info.width); ++x) {
      const uint8_t c0 = (*row)[0][x];
      switch (info.kind) {
        case KIND_GRAY:
          out.image.push_back(c0);
          break;
        case KIND_RGB:
          out.image.insert(out.image.end(), {c0, (*row)[1][x], (*row)[2][x]});
          break;
        case KIND_MAPPED:
          out.image.insert(out.image.end(),
                           {colormap_value(info, 0, c0), colormap_value(info, 1, c0), colormap_value(info, 2, c0)});
          break;
        case KIND_RGB_MAPPED:
          out.image.insert(out.image.end(), {colormap_value(info, 0, c0), colormap_value(info, 1, (*row)[1][x]),
                                             colormap_value(info, 2, (*row)[2][x])});
          break;
      }
      out.alpha.push_back(h.alpha != 0 ? (*row)[RLE_ALPHA][x] : uint8_t{0});
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::span<const uint8_t> file(data + 1, size - 1);
  if (!convertible(file)) return 0;

  run = run_state{};
  run.options.plain = (flags & kPlain) != 0 ? 1 : 0;
  run.options.verbose = (flags & kVerbose) != 0 ? 1 : 0;
  run.header = rle_hdr_init(nullptr);
  rle_names(run.header, "fuzz_convert", nullptr, 0);

  FILE* in = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
  if (in == nullptr) return 0;
  memory_stream image;
  memory_stream alpha;
  FILE* image_stream = (flags & kNoImageStream) != 0 ? nullptr : image.stream;
  FILE* alpha_stream = (flags & kAlphaStream) != 0 ? alpha.stream : nullptr;

  // The report goes to standard error; keep it out of the fuzzer's log.
  // libFuzzer and the sanitizers write to their own handles, not this one.
  FILE* const saved_stderr = stderr;
  FILE* const quiet = std::fopen("/dev/null", "w");
  if (quiet != nullptr) stderr = quiet;
  inspect_header(in);
  stderr = saved_stderr;
  if (quiet != nullptr) std::fclose(quiet);

  const image_info& info = run.image;
  if (info.kind == KIND_GRAY) {
    write_gray_raster(image_stream, alpha_stream);
  } else {
    write_color_raster(image_stream, alpha_stream);
  }
  std::fclose(in);

  const expected_output want = expected(file, info);
  const bool plain = run.options.plain != 0;
  if (image_stream != nullptr) check(samples_of(image, plain) == want.image);
  if (alpha_stream != nullptr) check(samples_of(alpha, plain) == want.alpha);
  return 0;
}

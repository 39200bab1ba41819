// Fuzzes the whole conversion: header analysis and report, loading the
// scanlines, and writing image and alpha rows (raw or plain) or PAM tuples,
// for every image of an input that holds several. What is written is checked
// against the reader's rows, so that a fault in the row loops shows up too,
// not only a crash.
//
// The first input byte picks the run's options (see below); the rest is the
// RLE input. Images the program would refuse are skipped, as are images too
// large to be worth the time.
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
constexpr uint8_t kPam = 0x10;

// Images read from one input, at most.
constexpr int kMaxImages = 8;

// Larger images cost time, not coverage.
constexpr int64_t kMaxSamples = 1 << 20;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// Whether an image is small enough to be converted here.
bool small(const image_info& info, const rle_header& h) {
  const int64_t planes = int64_t{h.ncolors} + h.alpha + 4;  // with the output row
  return int64_t{std::max(info.width, 1)} * std::max(info.height, 1) * planes <= kMaxSamples;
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

// The samples of rows written without a header (PAM rows included): raw is one byte per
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
  std::vector<uint8_t> pam;
};

// What the conversion must write, worked out from the reader's rows on
// their own, read through `ref`, a second reader of the same input standing
// at the same image: the rows top first, colour samples looked up for the
// mapped kinds, alpha samples as they are (0 without an alpha channel, 255
// in PAM tuples).
expected_output expected(rle_header& ref, const image_info& info) {
  std::vector<rle_channel_set> rows(static_cast<std::size_t>(info.height));
  for (rle_channel_set& row : rows) {
    check(rle_row_alloc(ref, row) == 0);
    rle_getrow(ref, row);
  }

  expected_output out;
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    for (std::size_t x = 0; x < static_cast<std::size_t>(info.width); ++x) {
      const uint8_t c0 = (*row)[0][x];
      std::vector<uint8_t> colour;
      switch (info.kind) {
        case KIND_GRAY:
          colour = {c0};
          break;
        case KIND_RGB:
          colour = {c0, (*row)[1][x], (*row)[2][x]};
          break;
        case KIND_MAPPED:
          colour = {colormap_value(info, 0, c0), colormap_value(info, 1, c0), colormap_value(info, 2, c0)};
          break;
        case KIND_RGB_MAPPED:
          colour = {colormap_value(info, 0, c0), colormap_value(info, 1, (*row)[1][x]),
                    colormap_value(info, 2, (*row)[2][x])};
          break;
      }
      const uint8_t a = ref.alpha != 0 ? (*row)[RLE_ALPHA][x] : uint8_t{0};
      out.image.insert(out.image.end(), colour.begin(), colour.end());
      out.alpha.push_back(a);
      out.pam.insert(out.pam.end(), colour.begin(), colour.end());
      out.pam.push_back(ref.alpha != 0 ? a : uint8_t{255});
    }
  }
  return out;
}

// Converts one image whose header run.header holds, as the program would,
// into fresh memory streams, and checks what was written.
void convert_and_check(const image_info& info, uint8_t flags, rle_header& ref) {
  memory_stream image;
  memory_stream alpha;
  memory_stream report;
  const bool pam = (flags & kPam) != 0;
  FILE* image_stream = (flags & kNoImageStream) != 0 && !pam ? nullptr : image.stream;
  FILE* alpha_stream = (flags & kAlphaStream) != 0 && !pam ? alpha.stream : nullptr;
  if ((flags & kVerbose) != 0) report_header(report.stream, run.header, info);

  if (pam) {
    write_pam_raster(image_stream);
  } else if (info.kind == KIND_GRAY) {
    write_gray_raster(image_stream, alpha_stream);
  } else {
    write_color_raster(image_stream, alpha_stream);
  }

  const expected_output want = expected(ref, info);
  const bool plain = run.options.plain != 0;
  if (pam) {
    check(samples_of(image, false) == want.pam);
    return;
  }
  if (image_stream != nullptr) check(samples_of(image, plain) == want.image);
  if (alpha_stream != nullptr) check(samples_of(alpha, plain) == want.alpha);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::span<const uint8_t> file(data + 1, size - 1);

  run = run_state{};
  run.options.plain = (flags & (kPlain | kPam)) == kPlain ? 1 : 0;
  run.options.verbose = (flags & kVerbose) != 0 ? 1 : 0;
  run.options.withalpha = (flags & kPam) != 0 ? 1 : 0;
  run.header = rle_hdr_init(nullptr);
  rle_names(run.header, "fuzz_convert", nullptr, 0);
  rle_header ref = rle_hdr_init(nullptr);

  FILE* in = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
  FILE* ref_in = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
  if (in == nullptr || ref_in == nullptr) {
    if (in != nullptr) std::fclose(in);
    if (ref_in != nullptr) std::fclose(ref_in);
    return 0;
  }
  run.header.input_stream = in;
  ref.input_stream = ref_in;

  // Every image of the input in turn, as -image=all reads them.
  for (int number = 1; number <= kMaxImages; ++number) {
    if (rle_read_header(run.header) != rle_status::ok) break;
    check(rle_read_header(ref) == rle_status::ok);
    image_info& info = run.image;
    info = image_info{};
    const bool convertible = describe_image(run.header, info) && small(info, run.header);
    if (convertible) convert_and_check(info, flags, ref);
    rle_skip_image(run.header);
    rle_skip_image(ref);
    // Both readers found the same end of the image.
    const rle_decoder& d = run.header.decoder;
    check(d.damage.found == ref.decoder.damage.found && d.next_image == ref.decoder.next_image);
    check(!d.damage.found || d.damage.offset == ref.decoder.damage.offset);
    if (d.damage.found || !d.next_image) break;
  }
  std::fclose(in);
  std::fclose(ref_in);
  return 0;
}

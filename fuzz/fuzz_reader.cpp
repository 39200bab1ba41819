// Fuzzes the RLE reader on its own: the header, then every scanline.
//
//   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DRLECONV_FUZZ=ON -DRLECONV_TESTS=OFF
//   cmake --build build-fuzz -j2 --target fuzz_reader
//   mkdir -p /tmp/reader-new
//   build-fuzz/fuzz/fuzz_reader -max_total_time=600 -rss_limit_mb=2048 -timeout=20 \
//       /tmp/reader-new fuzz/corpus/reader
//
// New inputs land in the first directory, so the committed seeds stay as
// they are. An input that crashes is replayed by giving its path instead.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "rle.h"

namespace {

// Images above this many samples are skipped: they cost time, not coverage.
constexpr int64_t kMaxSamples = 1 << 20;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// One decoding of the input, for decoding it twice side by side.
struct decoding {
  FILE* stream = nullptr;
  rle_header header = rle_hdr_init(nullptr);
  rle_channel_set row;

  explicit decoding(std::span<const uint8_t> input)
      : stream(fmemopen(const_cast<uint8_t*>(input.data()), input.size(), "rb")) {
    header.input_stream = stream;
  }
  decoding(const decoding&) = delete;
  decoding& operator=(const decoding&) = delete;
  ~decoding() {
    if (stream != nullptr) std::fclose(stream);
  }

  // The next row, decoded into samples that all held `fill` before.
  int32_t next_row(uint8_t fill) {
    for (int c = RLE_ALPHA; c < header.ncolors; ++c) {
      const auto samples = row[c];
      std::fill(samples.begin(), samples.end(), fill);
    }
    return rle_getrow(header, row);
  }
};

// Every sample of a row must be defined by the decoder: each row is decoded
// twice, once into samples that held 0x00 and once into samples that held
// 0xFF, and the two must agree.
void decode(std::span<const uint8_t> input, decoding& low) {
  rle_header& h = low.header;
  const int64_t width = int64_t{h.x_last} - h.x_first + 1;
  const int64_t height = int64_t{h.y_last} - h.y_first + 1;
  check(width >= 0 && width <= 65535 && height >= 0 && height <= 65535);
  const int64_t planes = int64_t{h.ncolors} + h.alpha;
  if (std::max<int64_t>(width, 1) * std::max<int64_t>(height, 1) * std::max<int64_t>(planes, 1) > kMaxSamples) {
    return;
  }
  check(h.colormap.size() == (static_cast<std::size_t>(h.ncmap) << h.map_length_log2));
  check(h.background_values.size() == static_cast<std::size_t>(h.ncolors));

  decoding high(input);
  check(high.stream != nullptr && rle_read_header(high.header) == rle_status::ok);
  check(rle_row_alloc(h, low.row) == 0 && rle_row_alloc(high.header, high.row) == 0);
  check(low.row.width() == width);
  for (int64_t i = 0; i < height; ++i) {
    check(low.next_row(0x00) == h.y_first + i);
    check(high.next_row(0xFF) == h.y_first + i);
    for (int c = RLE_ALPHA; c < h.ncolors; ++c) {
      const auto a = low.row[c];
      const auto b = high.row[c];
      check(a.size() == (c == RLE_ALPHA && h.alpha == 0 ? 0 : static_cast<std::size_t>(width)));
      check(std::equal(a.begin(), a.end(), b.begin(), b.end()));
    }
  }
  const rle_damage& damage = h.decoder.damage;
  if (damage.found) check(!damage.reason.empty() && damage.row >= h.y_first);
  check(damage.found == high.header.decoder.damage.found);
  rle_row_free(h, low.row);
  rle_row_free(high.header, high.row);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> input(data, size);
  decoding low(input);
  if (low.stream == nullptr) return 0;
  const rle_status status = rle_read_header(low.header);
  if (status == rle_status::ok) {
    decode(input, low);
  } else {
    check(!rle_status_message(low.header, status).empty());
  }
  return 0;
}

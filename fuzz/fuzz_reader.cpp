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

#include "rle.h"

namespace {

// Images above this many samples are skipped: they cost time, not coverage.
constexpr int64_t kMaxSamples = 16 * 1024 * 1024;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void decode(rle_header& h) {
  const int64_t width = int64_t{h.x_last} - h.x_first + 1;
  const int64_t height = int64_t{h.y_last} - h.y_first + 1;
  check(width >= 0 && width <= 65535 && height >= 0 && height <= 65535);
  const int64_t planes = int64_t{h.ncolors} + h.alpha;
  if (std::max<int64_t>(width, 1) * std::max<int64_t>(height, 1) * std::max<int64_t>(planes, 1) > kMaxSamples) {
    return;
  }
  check(h.colormap.size() == (static_cast<std::size_t>(h.ncmap) << h.map_length_log2));
  check(h.background_values.size() == static_cast<std::size_t>(h.ncolors));

  rle_channel_set row;
  check(rle_row_alloc(h, row) == 0);
  check(row.width() == width);
  for (int64_t i = 0; i < height; ++i) {
    check(rle_getrow(h, row) == h.y_first + i);
    for (int c = RLE_ALPHA; c < h.ncolors; ++c) {
      const std::size_t expected = c == RLE_ALPHA && h.alpha == 0 ? 0 : static_cast<std::size_t>(width);
      check(row[c].size() == expected);
    }
  }
  const rle_damage& damage = h.decoder.damage;
  if (damage.found) check(!damage.reason.empty() && damage.row >= h.y_first);
  rle_row_free(h, row);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (in == nullptr) return 0;
  rle_header h = rle_hdr_init(nullptr);
  h.input_stream = in;
  const rle_status status = rle_read_header(h);
  if (status == rle_status::ok) {
    decode(h);
  } else {
    check(!rle_status_message(h, status).empty());
  }
  std::fclose(in);
  return 0;
}

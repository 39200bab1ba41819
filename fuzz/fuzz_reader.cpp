// Fuzzes the RLE reader on its own: every image of the input, its header,
// then every scanline, or its data skipped. An image it reads as intact is
// read once more from the input cut right before its end mark, which must
// then be damage: an intact image always ends with its end mark.
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DRLECONV_FUZZ=ON -DRLECONV_TESTS=OFF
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
// Images read from one input; more only repeat what the first ones reach.
constexpr int kMaxImages = 8;

// The instruction that ends an image, and the bit that may come with it.
constexpr uint8_t kEndOfImage = 7;
constexpr uint8_t kLongOperand = 0x40;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// One decoding of the input, for decoding it several times side by side.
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
// 0xFF, and the two must agree. Large images are left to rle_skip_image.
void decode_rows(decoding& low, decoding& high) {
  const rle_header& h = low.header;
  const int64_t width = int64_t{h.x_last} - h.x_first + 1;
  const int64_t height = int64_t{h.y_last} - h.y_first + 1;
  check(width >= 0 && width <= 65535 && height >= 0 && height <= 65535);
  check(h.colormap.size() == (static_cast<std::size_t>(h.ncmap) << h.map_length_log2));
  check(h.background_values.size() == static_cast<std::size_t>(h.ncolors));
  const int64_t planes = int64_t{h.ncolors} + h.alpha;
  if (std::max<int64_t>(width, 1) * std::max<int64_t>(height, 1) * std::max<int64_t>(planes, 1) >
      kMaxSamples) {
    return;
  }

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
  rle_row_free(h, low.row);
  rle_row_free(high.header, high.row);
}

// How an image's data ended: the same whether its rows were read first or
// not. Damage lies inside the input, or at its very end when the data ends
// without its end mark, and rules out a next image. An image the reader calls
// intact ends with the two bytes of an end mark.
void check_same_end(const decoding& one, const decoding& other, std::span<const uint8_t> input) {
  const rle_decoder& a = one.header.decoder;
  const rle_decoder& b = other.header.decoder;
  check(a.finished && b.finished);
  check(a.next_image == b.next_image);
  check(a.damage.found == b.damage.found);
  if (!a.damage.found) {
    const uint64_t end = a.base + a.pos;
    check(end == b.base + b.pos);
    check(end >= 2 && end <= input.size() && (input[end - 2] & ~kLongOperand) == kEndOfImage);
    return;
  }
  check(!a.damage.reason.empty() && a.damage.reason == b.damage.reason);
  check(a.damage.row >= one.header.y_first && a.damage.row == b.damage.row);
  check(a.damage.offset <= input.size() && a.damage.offset == b.damage.offset);
  check((a.damage.offset == input.size()) == (a.damage.reason == RLE_NO_END_MARK));
  check(!a.next_image);
}

// The input cut right before the end mark of image `image` (counted from 0),
// which ends at input offset `end`: that image's data then ends without its
// end mark, which is damage, found where the mark was; the images before it
// are intact as they were.
void check_end_mark_cut(std::span<const uint8_t> input, int image, uint64_t end) {
  decoding cut(input.first(static_cast<std::size_t>(end - 2)));
  if (cut.stream == nullptr) return;
  for (int i = 0;; ++i) {
    check(rle_read_header(cut.header) == rle_status::ok);
    rle_skip_image(cut.header);
    const rle_decoder& d = cut.header.decoder;
    if (i == image) {
      check(d.damage.found && d.damage.reason == RLE_NO_END_MARK && d.damage.offset == end - 2);
      check(!d.next_image);
      return;
    }
    check(!d.damage.found && d.next_image);
  }
}

}  // namespace

// Each image is read three times: twice with its rows (see decode_rows), and
// once skipped whole with rle_skip_image; an intact one a fourth time without
// its end mark.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> input(data, size);
  decoding low(input);
  decoding high(input);
  decoding skipped(input);
  if (low.stream == nullptr || high.stream == nullptr || skipped.stream == nullptr) return 0;
  for (int image = 0; image < kMaxImages; ++image) {
    const rle_status status = rle_read_header(low.header);
    check(rle_read_header(high.header) == status && rle_read_header(skipped.header) == status);
    if (status != rle_status::ok) {
      check(!rle_status_message(low.header, status).empty());
      break;
    }
    decode_rows(low, high);
    rle_skip_image(low.header);
    rle_skip_image(high.header);
    rle_skip_image(skipped.header);
    check_same_end(low, high, input);
    check_same_end(low, skipped, input);
    const rle_decoder& d = low.header.decoder;
    if (!d.damage.found) check_end_mark_cut(input, image, d.base + d.pos);
    if (!low.header.decoder.next_image) break;
  }
  return 0;
}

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
// 0xFF, and the two must agree; of rows that no data reaches, the first of
// each stretch. Large images are left to rle_skip_image.
void decode_rows(decoding& low, decoding& high) {
  const rle_header& h = low.header;
  const int64_t width = rle_width(h);
  const int64_t height = rle_height(h);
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
  int64_t y = h.y_first;
  while (y <= h.y_last) {
    check(low.next_row(0x00) == y);
    check(high.next_row(0xFF) == y);
    for (int c = RLE_ALPHA; c < h.ncolors; ++c) {
      const auto a = low.row[c];
      const auto b = high.row[c];
      check(a.size() == (c == RLE_ALPHA && h.alpha == 0 ? 0 : static_cast<std::size_t>(width)));
      check(std::equal(a.begin(), a.end(), b.begin(), b.end()));
    }
    ++y;
    // Every row that no data reaches comes out as the one just compared: the
    // rest of them are passed over by count, so that an image declared
    // thousands of rows tall with a few instructions costs what they do.
    check(rle_row_has_data(low.header) == rle_row_has_data(high.header));
    if (!rle_row_has_data(low.header)) {
      const int64_t next = rle_skip_rows_without_data(low.header);
      check(rle_skip_rows_without_data(high.header) == next && next >= y);
      y = next;
    }
  }
  rle_row_free(h, low.row);
  rle_row_free(high.header, high.row);
}

// How an image's data ended: the same whether its rows were read first or
// not. Damage lies inside the input, or at its very end when the data ends
// without its end mark, and rules out a next image. An image the reader calls
// intact ends with the two bytes of an end mark.
void check_same_end(const rle_header& h, const rle_image_end& a, const rle_image_end& b,
                    std::span<const uint8_t> input) {
  check(a.next_image == b.next_image);
  check(a.damage.found == b.damage.found);
  check(a.offset == b.offset);
  if (!a.damage.found) {
    const uint64_t end = a.offset;
    check(end >= 2 && end <= input.size() && (input[end - 2] & ~kLongOperand) == kEndOfImage);
    check(a.trailing == b.trailing && !(a.trailing && a.next_image));
    check(a.trailing == (!a.next_image && end < input.size()));
    return;
  }
  check(a.damage.kind == b.damage.kind && a.damage.kind != rle_damage_kind::read_error);
  check(!rle_damage_text(a.damage).empty());
  check(a.damage.row >= h.y_first && a.damage.row == b.damage.row);
  check(a.damage.offset <= input.size() && a.damage.offset == b.damage.offset);
  check((a.damage.offset == input.size()) == (a.damage.kind == rle_damage_kind::no_end_mark));
  check(!a.next_image && !a.trailing);
}

// The input cut right before the end mark of image `image` (counted from 0),
// which ends at input offset `end`: that image's data then ends without its
// end mark, which is damage, found where the mark was; the images before it
// are intact as they were.
void check_end_mark_cut(std::span<const uint8_t> input, int image, uint64_t end) {
  decoding cut(input.first(static_cast<std::size_t>(end - 2)));
  if (cut.stream == nullptr) return;
  for (int i = 0;; ++i) {
    check(rle_next_image(cut.header) == rle_status::ok);
    const rle_image_end e = rle_end_image(cut.header);
    if (i == image) {
      check(e.damage.found && e.damage.kind == rle_damage_kind::no_end_mark && e.damage.offset == end - 2);
      check(!e.next_image);
      return;
    }
    check(!e.damage.found && e.next_image);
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
    const rle_status status = rle_next_image(low.header);
    check(rle_next_image(high.header) == status && rle_next_image(skipped.header) == status);
    if (status == rle_status::no_more_images) break;
    if (status != rle_status::ok) {
      check(!rle_status_message(low.header, status).empty());
      break;
    }
    decode_rows(low, high);
    const rle_image_end end = rle_end_image(low.header);
    check_same_end(low.header, end, rle_end_image(high.header), input);
    check_same_end(low.header, end, rle_end_image(skipped.header), input);
    if (!end.damage.found) check_end_mark_cut(input, image, end.offset);
  }
  return 0;
}

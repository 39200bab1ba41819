#include "png/filter.h"

#include <cstdlib>

#include "row_loop.h"

namespace {

enum filter_type : uint8_t { NONE = 0, SUB = 1, UP = 2, AVERAGE = 3, PAETH = 4 };

// The loops below run over every byte of the image, so they are built twice:
// for AVX2 and for any x86-64 processor; the program picks one when it
// starts. Each output byte depends on input bytes only, so they vectorise.

inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Filters bytes [bpp, n) of `x` with `type`; the first bpp bytes, which have
// no left neighbour, are done by the caller.
ROW_LOOP void filter_rest(filter_type type, const uint8_t* __restrict x, const uint8_t* __restrict b,
                          std::size_t bpp, std::size_t n, uint8_t* __restrict out) {
  switch (type) {
    case NONE:
      for (std::size_t i = bpp; i < n; ++i) out[i] = x[i];
      break;
    case SUB:
      for (std::size_t i = bpp; i < n; ++i) out[i] = static_cast<uint8_t>(x[i] - x[i - bpp]);
      break;
    case UP:
      for (std::size_t i = bpp; i < n; ++i) out[i] = static_cast<uint8_t>(x[i] - b[i]);
      break;
    case AVERAGE:
      for (std::size_t i = bpp; i < n; ++i) out[i] = static_cast<uint8_t>(x[i] - ((x[i - bpp] + b[i]) >> 1));
      break;
    case PAETH:
      for (std::size_t i = bpp; i < n; ++i) {
        out[i] = static_cast<uint8_t>(x[i] - paeth(x[i - bpp], b[i], b[i - bpp]));
      }
      break;
  }
}

void filter_with(filter_type type, const uint8_t* x, const uint8_t* b, std::size_t bpp, std::size_t n,
                 uint8_t* out) {
  const std::size_t head = bpp < n ? bpp : n;
  for (std::size_t i = 0; i < head; ++i) {
    // Left of the row, a and c are 0: Average takes b / 2, Paeth takes b.
    const uint8_t left_free[] = {x[i], x[i], static_cast<uint8_t>(x[i] - b[i]),
                                 static_cast<uint8_t>(x[i] - (b[i] >> 1)), static_cast<uint8_t>(x[i] - b[i])};
    out[i] = left_free[type];
  }
  filter_rest(type, x, b, bpp, n, out);
}

// The sum of the filtered bytes read as signed, in magnitude: small when the
// row is mostly small differences, which deflate codes in few bits.
ROW_LOOP uint64_t magnitude(const uint8_t* __restrict bytes, std::size_t n) {
  uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = static_cast<int8_t>(bytes[i]);
    sum += static_cast<uint64_t>(v < 0 ? -v : v);
  }
  return sum;
}

ROW_LOOP std::size_t zeros(const uint8_t* __restrict bytes, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += bytes[i] == 0 ? 1 : 0;
  return count;
}

// Whether Up would leave at least half of the row zero, told from a sample
// read without writing Up's output: the first 64 bytes of every 1024. A
// row of runs lies in long stretches, like the row above or not, so that a
// sixteenth of it tells as well as all of it, for a sixteenth of the
// reading (a whole pass cost 3 % more instructions on rows of runs unlike
// the row above).
ROW_LOOP bool mostly_as_above(const uint8_t* __restrict x, const uint8_t* __restrict b, std::size_t n) {
  constexpr std::size_t kSample = 64;
  constexpr std::size_t kStride = 1024;
  std::size_t same = 0;
  std::size_t read = 0;
  for (std::size_t at = 0; at < n; at += kStride) {
    const std::size_t stop = at + kSample < n ? at + kSample : n;
    for (std::size_t i = at; i < stop; ++i) same += x[i] == b[i] ? 1 : 0;
    read += stop - at;
  }
  return same * 2 >= read;
}

}  // namespace

void filter_row(std::span<const uint8_t> row, std::span<const uint8_t> above, std::size_t bpp, bool palette,
                std::span<uint8_t> out) {
  const std::size_t n = row.size();
  uint8_t* const bytes = out.data() + 1;
  if (palette) {
    out[0] = NONE;
    filter_with(NONE, row.data(), above.data(), bpp, n, bytes);
    return;
  }
  // Sub is tried first, straight into the output: where it leaves at least
  // seven bytes in eight zero, the row is runs of one colour. Such a row
  // goes out unfiltered, where deflate finds the runs and the colours
  // themselves again, unless about half of it or more repeats the row above
  // (flat areas that go on down the picture): then Up makes that part zeros,
  // a run a byte back to deflate, where unfiltered it is matched a whole
  // row back.
  filter_with(SUB, row.data(), above.data(), bpp, n, bytes);
  if (zeros(bytes, n) * 8 >= n * 7) {
    const filter_type type = mostly_as_above(row.data(), above.data(), n) ? UP : NONE;
    out[0] = type;
    filter_with(type, row.data(), above.data(), bpp, n, bytes);
    return;
  }
  filter_type best = SUB;
  uint64_t least = magnitude(bytes, n);
  // The winner is computed once more at the end: cheaper than keeping a
  // scratch row per candidate.
  for (const filter_type type : {UP, PAETH, AVERAGE, NONE}) {
    filter_with(type, row.data(), above.data(), bpp, n, bytes);
    const uint64_t sum = magnitude(bytes, n);
    if (sum < least) least = sum, best = type;
  }
  out[0] = best;
  if (best != NONE) filter_with(best, row.data(), above.data(), bpp, n, bytes);
}

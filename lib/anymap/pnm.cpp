// The PNM writers: PPM, PGM and PAM headers and rows, raw and plain.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "anymap.h"
#include "row_loop.h"
#include "write.h"

namespace {

// ---- rows ----------------------------------------------------------------

// Output goes through a stack buffer handed to fwrite in large pieces; the row
// writers never call a function per sample.
constexpr std::size_t chunk_bytes = 64 * 1024;
using chunk = std::array<unsigned char, chunk_bytes>;

void check_maxval(gray maxval) {
  if (maxval == 0 || maxval > PNM_MAXMAXVAL) pm_error("invalid maxval %u", maxval);
}

void check_row(std::size_t size, int cols, gray maxval) {
  if (cols < 0 || static_cast<std::size_t>(cols) > size) {
    pm_error("cannot write %d columns from a row of %zu elements", cols, size);
  }
  check_maxval(maxval);
}

// Plain index loops over contiguous arrays so the compiler can vectorize them.
// The two that every raw 8-bit row goes through are also built for AVX2,
// which narrows twice the samples per instruction; the program picks the
// version for its processor when it starts.
ROW_LOOP void narrow(const gray* __restrict in, unsigned char* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(in[i]);
}

ROW_LOOP void narrow_pixels(const pixel* __restrict in, unsigned char* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out[3 * i] = static_cast<unsigned char>(in[i].r);
    out[3 * i + 1] = static_cast<unsigned char>(in[i].g);
    out[3 * i + 2] = static_cast<unsigned char>(in[i].b);
  }
}

int write_raw(FILE* stream, const gray* samples, std::size_t count, gray maxval) {
  chunk buffer;
  if (maxval < 256) {
    for (std::size_t start = 0; start < count; start += chunk_bytes) {
      const std::size_t n = std::min(chunk_bytes, count - start);
      narrow(samples + start, buffer.data(), n);
      if (const int error = put(stream, buffer.data(), n)) return error;
    }
  } else {
    constexpr std::size_t per_chunk = chunk_bytes / 2;
    for (std::size_t start = 0; start < count; start += per_chunk) {
      const std::size_t n = std::min(per_chunk, count - start);
      const gray* in = samples + start;
      unsigned char* out = buffer.data();
      for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<unsigned char>(in[i] >> 8);
        out[2 * i + 1] = static_cast<unsigned char>(in[i]);
      }
      if (const int error = put(stream, out, 2 * n)) return error;
    }
  }
  return 0;
}

// The tokens of 0..255 preceded by their blank, built at compile time, so
// that a sample costs one four-byte copy.
struct small_token {
  std::array<unsigned char, 4> text;  // " 7", " 42", " 255", unused bytes zero
  std::uint32_t length;               // with the blank
};

constexpr std::array<small_token, 256> small_tokens = [] {
  std::array<small_token, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    small_token& token = table[v];
    token.text[0] = ' ';
    std::uint32_t length = 1;
    if (v >= 100) token.text[length++] = static_cast<unsigned char>('0' + v / 100);
    if (v >= 10) token.text[length++] = static_cast<unsigned char>('0' + v / 10 % 10);
    token.text[length++] = static_cast<unsigned char>('0' + v % 10);
    token.length = length;
  }
  return table;
}();

// Writes the decimal digits of a sample of 256 or more at `out` and returns
// their count; two-byte samples take the unrolled path.
[[gnu::always_inline]] inline std::size_t format_large(gray value, unsigned char* out) {
  if (value < 100000) {
    const std::size_t length = value >= 10000 ? 5 : value >= 1000 ? 4 : 3;
    out[length - 1] = static_cast<unsigned char>('0' + value % 10);
    out[length - 2] = static_cast<unsigned char>('0' + value / 10 % 10);
    out[length - 3] = static_cast<unsigned char>('0' + value / 100 % 10);
    if (length > 3) out[length - 4] = static_cast<unsigned char>('0' + value / 1000 % 10);
    if (length > 4) out[0] = static_cast<unsigned char>('0' + value / 10000);
    return length;
  }
  // Above any valid maxval: a caller's error, still written faithfully.
  std::array<unsigned char, 10> reversed{};
  std::size_t length = 0;
  while (value > 0) {
    reversed[length++] = static_cast<unsigned char>('0' + value % 10);
    value /= 10;
  }
  for (std::size_t i = 0; i < length; ++i) out[i] = reversed[length - 1 - i];
  return length;
}

constexpr std::size_t max_line = 70;

// Samples as decimal tokens separated by single blanks; a token that would
// carry the line past 70 characters starts a new one. A row begins its own
// line and ends it. Every token is written with a blank in front, which
// becomes a newline where the line breaks; the row's first token is written
// one byte early, into a spare byte, so that its blank is never sent. The
// text goes to a buffer outside the object: stores into it then cannot touch
// the counts, which can stay in registers. No write follows one that failed,
// but the formatting goes on to the end of the piece in hand (a check in the
// token loop cost more than the formatting it would save on a full disk);
// the callers look at error() between pieces of a row.
class plain_row {
 public:
  // Room past the chunk for a line's worth of tokens and the row's final
  // newline.
  static constexpr std::size_t slack = 80;
  using buffer = std::array<unsigned char, 1 + chunk_bytes + slack>;

  plain_row(FILE* stream, buffer& storage) : stream_(stream), storage_(storage.data()) {}
  plain_row(const plain_row&) = delete;
  plain_row& operator=(const plain_row&) = delete;

  [[gnu::always_inline]] void first(gray sample) {
    const std::size_t length = token(sample, storage_);
    used_ = length - 1;
    line_ = length - 1;
  }

  [[gnu::always_inline]] void add(gray sample) {
    if (used_ > chunk_bytes - slack) flush();
    unsigned char* at = storage_ + 1 + used_;
    const std::size_t length = token(sample, at);
    if (line_ + length > max_line) {
      at[0] = '\n';
      line_ = length - 1;
    } else {
      line_ += length;
    }
    used_ += length;
  }

  // The same as add(sample) for each of `count` samples, but as long as the
  // line has room for four bytes a token, small samples go without the
  // checks for a line break and for a full buffer.
  void add(const gray* samples, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
      if (used_ > chunk_bytes - slack) flush();
      const std::size_t fits = std::min((max_line - line_) / 4, count - i);
      unsigned char* const start = storage_ + 1 + used_;
      unsigned char* out = start;
      std::size_t n = 0;
      for (; n < fits && samples[i + n] < 256; ++n) {
        const small_token& entry = small_tokens[samples[i + n]];
        std::memcpy(out, entry.text.data(), entry.text.size());
        out += entry.length;
      }
      const auto length = static_cast<std::size_t>(out - start);
      used_ += length;
      line_ += length;
      i += n;
      // A line about to break, or a large sample: the careful way.
      if (n < fits || fits == 0) add(samples[i++]);
    }
  }

  // The status of the row: 0, or the reason of the write that failed.
  int finish() {
    storage_[1 + used_++] = '\n';
    return flush();
  }

  int error() const { return error_; }

 private:
  // Writes " <digits>" at `at` and returns its length.
  [[gnu::always_inline]] static std::size_t token(gray sample, unsigned char* at) {
    if (sample < 256) {
      const small_token& entry = small_tokens[sample];
      std::memcpy(at, entry.text.data(), entry.text.size());
      return entry.length;
    }
    at[0] = ' ';
    return 1 + format_large(sample, at + 1);
  }

  int flush() {
    if (error_ == 0) error_ = put(stream_, storage_ + 1, used_);
    used_ = 0;
    return error_;
  }

  FILE* stream_;
  unsigned char* storage_;
  std::size_t used_ = 0;
  std::size_t line_ = 0;
  int error_ = 0;
};

int write_header(FILE* stream, const char* magic, int cols, int rows, gray maxval) {
  if (cols < 0 || rows < 0) pm_error("invalid image size %d x %d", cols, rows);
  check_maxval(maxval);
  std::array<char, 64> text{};
  const int length = std::snprintf(text.data(), text.size(), "%s\n%d %d\n%u\n", magic, cols, rows, maxval);
  return put(stream, text.data(), static_cast<std::size_t>(length));
}

}  // namespace

// ---- PPM and PGM ---------------------------------------------------------

int pm_writebytes(FILE* stream, std::span<const uint8_t> bytes) {
  return put(stream, bytes.data(), bytes.size());
}

int ppm_writeppminit(FILE* stream, int cols, int rows, gray maxval, int plain) {
  return write_header(stream, plain ? "P3" : "P6", cols, rows, maxval);
}

int pgm_writepgminit(FILE* stream, int cols, int rows, gray maxval, int plain) {
  return write_header(stream, plain ? "P2" : "P5", cols, rows, maxval);
}

int ppm_writeppmrow(FILE* stream, std::span<const pixel> row, int cols, gray maxval, int plain) {
  check_row(row.size(), cols, maxval);
  const std::size_t count = static_cast<std::size_t>(cols);
  if (plain) {
    plain_row::buffer storage;
    plain_row out(stream, storage);
    if (count > 0) {
      out.first(row[0].r);
      out.add(row[0].g);
      out.add(row[0].b);
    }
    // The samples of the other pixels in a row, piece by piece.
    static_assert(sizeof(pixel) == 3 * sizeof(gray));
    constexpr std::size_t per_piece = 1024;
    std::array<gray, 3 * per_piece> samples;
    for (std::size_t start = 1; start < count && out.error() == 0; start += per_piece) {
      const std::size_t n = std::min(per_piece, count - start);
      std::memcpy(samples.data(), row.data() + start, n * sizeof(pixel));
      out.add(samples.data(), 3 * n);
    }
    return out.finish();
  }
  chunk buffer;
  unsigned char* out = buffer.data();
  const pixel* in = row.data();
  if (maxval < 256) {
    constexpr std::size_t per_chunk = chunk_bytes / 3;
    for (std::size_t start = 0; start < count; start += per_chunk) {
      const std::size_t n = std::min(per_chunk, count - start);
      narrow_pixels(in + start, out, n);
      if (const int error = put(stream, out, 3 * n)) return error;
    }
    return 0;
  }
  constexpr std::size_t per_chunk = chunk_bytes / 6;
  for (std::size_t start = 0; start < count; start += per_chunk) {
    const std::size_t n = std::min(per_chunk, count - start);
    const pixel* p = in + start;
    for (std::size_t i = 0; i < n; ++i) {
      out[6 * i] = static_cast<unsigned char>(p[i].r >> 8);
      out[6 * i + 1] = static_cast<unsigned char>(p[i].r);
      out[6 * i + 2] = static_cast<unsigned char>(p[i].g >> 8);
      out[6 * i + 3] = static_cast<unsigned char>(p[i].g);
      out[6 * i + 4] = static_cast<unsigned char>(p[i].b >> 8);
      out[6 * i + 5] = static_cast<unsigned char>(p[i].b);
    }
    if (const int error = put(stream, out, 6 * n)) return error;
  }
  return 0;
}

int pgm_writepgmrow(FILE* stream, std::span<const gray> row, int cols, gray maxval, int plain) {
  check_row(row.size(), cols, maxval);
  const std::size_t count = static_cast<std::size_t>(cols);
  if (plain) {
    plain_row::buffer storage;
    plain_row out(stream, storage);
    if (count > 0) {
      out.first(row[0]);
      out.add(row.data() + 1, count - 1);
    }
    return out.finish();
  }
  return write_raw(stream, row.data(), count, maxval);
}

// ---- PAM -------------------------------------------------------------------

int pam_writepaminit(FILE* stream, int cols, int rows, int depth, gray maxval, const char* tupltype) {
  if (cols < 0 || rows < 0) pm_error("invalid image size %d x %d", cols, rows);
  if (depth < 1) pm_error("invalid depth %d", depth);
  check_maxval(maxval);
  // The value of a header line is read with its outer blanks stripped, so
  // such blanks, like a line break, would not survive a round trip.
  const std::string_view type = tupltype ? tupltype : "";
  if (type.empty() || type.find_first_of("\n\r") != std::string_view::npos || type.front() == ' ' ||
      type.front() == '\t' || type.back() == ' ' || type.back() == '\t') {
    pm_error("invalid tuple type '%s'", tupltype ? tupltype : "");
  }
  const std::string header = "P7\nWIDTH " + std::to_string(cols) + "\nHEIGHT " + std::to_string(rows) +
                             "\nDEPTH " + std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) +
                             "\nTUPLTYPE " + std::string(type) + "\nENDHDR\n";
  return put(stream, header.data(), header.size());
}

int pam_writepamrow(FILE* stream, std::span<const gray> samples, int cols, int depth, gray maxval) {
  if (depth < 1) pm_error("invalid depth %d", depth);
  // Both factors fit in 31 bits, so their product cannot overflow.
  if (cols < 0 || static_cast<std::size_t>(cols) * static_cast<std::size_t>(depth) > samples.size()) {
    pm_error("cannot write %d columns of depth %d from a row of %zu samples", cols, depth, samples.size());
  }
  check_maxval(maxval);
  return write_raw(stream, samples.data(), static_cast<std::size_t>(cols) * static_cast<std::size_t>(depth),
                   maxval);
}

#include "pnm_check.h"

#include <algorithm>
#include <limits>

namespace pnmcheck {
namespace {

constexpr size_t max_plain_line = 70;

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

struct failure {
  std::string reason;
};

class cursor {
 public:
  explicit cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool at_end() const { return pos_ == bytes_.size(); }
  uint8_t peek() const { return bytes_[pos_]; }
  size_t pos() const { return pos_; }
  size_t left() const { return bytes_.size() - pos_; }
  uint8_t next() { return bytes_[pos_++]; }

  // Header separators: whitespace and comments, at least one of them.
  void skip_header_space() {
    size_t start = pos_;
    while (!at_end()) {
      if (is_space(peek())) {
        ++pos_;
      } else if (peek() == '#') {
        while (!at_end() && peek() != '\n' && peek() != '\r') ++pos_;
      } else {
        break;
      }
    }
    if (pos_ == start) throw failure{"missing whitespace at byte " + std::to_string(start)};
  }

  // Unsigned decimal; the caller checks the range.
  uint64_t number(const char* what) {
    if (at_end() || !is_digit(peek()))
      throw failure{std::string("expected ") + what + " at byte " + std::to_string(pos_)};
    uint64_t value = 0;
    while (!at_end() && is_digit(peek())) {
      value = value * 10 + (next() - '0');
      if (value > std::numeric_limits<uint32_t>::max()) throw failure{std::string(what) + " too large"};
    }
    return value;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

void check_line_lengths(std::span<const uint8_t> bytes) {
  size_t length = 0;
  size_t line = 1;
  for (uint8_t c : bytes) {
    if (c == '\n') {
      length = 0;
      ++line;
    } else if (++length > max_plain_line) {
      throw failure{"line " + std::to_string(line) + " longer than 70 characters"};
    }
  }
}

void read_raw(cursor& in, image& img, size_t count) {
  const size_t width = img.maxval < 256 ? 1 : 2;
  if (in.left() < count * width) throw failure{"raster truncated"};
  if (in.left() > count * width) throw failure{"trailing bytes after the raster"};
  img.samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t v = in.next();
    if (width == 2) v = (v << 8) | in.next();
    if (v > static_cast<uint32_t>(img.maxval)) throw failure{"sample " + std::to_string(i) + " above maxval"};
    img.samples[i] = v;
  }
}

void read_plain(cursor& in, image& img, size_t count) {
  // Each sample has at least one digit and one separator.
  img.samples.reserve(std::min(count, in.left() / 2 + 1));
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) {
      if (in.at_end() || !is_space(in.peek()))
        throw failure{"samples not separated by whitespace at byte " + std::to_string(in.pos())};
    }
    while (!in.at_end() && is_space(in.peek())) in.next();
    if (in.at_end()) throw failure{"raster truncated after " + std::to_string(i) + " samples"};
    uint64_t v = in.number("sample");
    if (v > static_cast<uint64_t>(img.maxval)) throw failure{"sample " + std::to_string(i) + " above maxval"};
    img.samples.push_back(static_cast<uint32_t>(v));
  }
  while (!in.at_end()) {
    if (!is_space(in.peek()))
      throw failure{"trailing data after the raster at byte " + std::to_string(in.pos())};
    in.next();
  }
}

image read(std::span<const uint8_t> bytes) {
  cursor in(bytes);
  image img;
  if (in.left() < 2 || in.next() != 'P') throw failure{"bad magic number"};
  img.format = static_cast<char>(in.next());
  if (img.format != '2' && img.format != '3' && img.format != '5' && img.format != '6')
    throw failure{"bad magic number"};
  const bool plain = img.format == '2' || img.format == '3';
  if (plain) check_line_lengths(bytes);

  in.skip_header_space();
  uint64_t width = in.number("width");
  in.skip_header_space();
  uint64_t height = in.number("height");
  in.skip_header_space();
  uint64_t maxval = in.number("maxval");
  if (width > static_cast<uint64_t>(std::numeric_limits<int>::max()) ||
      height > static_cast<uint64_t>(std::numeric_limits<int>::max()))
    throw failure{"width or height too large"};
  if (maxval < 1 || maxval > 65535) throw failure{"maxval " + std::to_string(maxval) + " outside 1..65535"};
  img.width = static_cast<int>(width);
  img.height = static_cast<int>(height);
  img.maxval = static_cast<int>(maxval);

  // One whitespace byte ends the header; for raw images the very next byte
  // is the first sample, so a comment here would be read as pixels.
  if (in.at_end() || !is_space(in.peek())) throw failure{"maxval not followed by a whitespace byte"};
  in.next();

  const uint64_t count = width * height * static_cast<uint64_t>(img.channels());
  if (count > std::numeric_limits<size_t>::max() / 2) throw failure{"image too large"};
  if (plain)
    read_plain(in, img, static_cast<size_t>(count));
  else
    read_raw(in, img, static_cast<size_t>(count));
  return img;
}

}  // namespace

std::optional<image> parse(std::span<const uint8_t> bytes, std::string* error) {
  try {
    return read(bytes);
  } catch (const failure& f) {
    if (error) *error = f.reason;
    return std::nullopt;
  }
}

}  // namespace pnmcheck

/*
 * Reads PGM, PPM and PAM images through a cursor that only moves forward over the bytes. For each
 * image the digit after 'P' selects the header reader, and the header's size and maxval then steer
 * the raw or the plain raster reader, so the header must come first. A broken rule throws a
 * failure from whatever depth it is found at; the two public functions catch it and turn it into
 * nullopt and a reason. They differ in what may follow an image: nothing, or further images.
 */
#include "pnm_check.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

namespace pnmcheck {
namespace {

constexpr size_t max_plain_line = 70;

// Vertical tab and form feed do not count, so a file that separates its numbers with them is
// refused.
bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Thrown by the readers below and caught in parse and parse_stream; read_stream also catches it to
// add the image's number and position.
struct failure {
  std::string reason;
};

// A position in bytes it does not own, which must outlive it. peek and next do no bounds check:
// callers must test at_end or left first.
class cursor {
 public:
  explicit cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  std::span<const uint8_t> bytes() const { return bytes_; }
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
    // No movement means no separator: in "P54 4" the digit 5 is the format, and the 4 at byte 2 is
    // refused here. A comment alone also counts as a separator.
    if (pos_ == start) throw failure{"missing whitespace at byte " + std::to_string(start)};
  }

  // Unsigned decimal; the caller checks the range.
  uint64_t number(const char* what) {
    if (at_end() || !is_digit(peek()))
      throw failure{std::string("expected ") + what + " at byte " + std::to_string(pos_)};
    uint64_t value = 0;
    while (!at_end() && is_digit(peek())) {
      value = value * 10 + (next() - '0');
      // Tested after every digit, so the value is below 2^32 before each multiplication by ten and
      // the 64-bit arithmetic cannot wrap, however many digits follow.
      if (value > std::numeric_limits<uint32_t>::max()) throw failure{std::string(what) + " too large"};
    }
    return value;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// The newline itself is not counted, but a carriage return is: 70 characters pass, the 71st fails.
// Line numbers count from the start of the bytes given, which for a stream is the start of the
// current image.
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

// Meaningful only once the format has been checked, since every digit other than 2 and 3 counts as
// raw.
bool is_raw(const image& img) { return img.format != '2' && img.format != '3'; }

// Reads exactly the raster's bytes; whatever follows is the caller's.
void read_raw(cursor& in, image& img, size_t count) {
  // Maxval 255 still fits one byte a sample; 256 needs two.
  const size_t width = img.maxval < 256 ? 1 : 2;
  // Dividing what is left avoids the overflow that count times width could have. With 7 bytes left
  // and 2 a sample, 3 samples fit. This one check covers the unchecked reads in the loop.
  if (in.left() / width < count) throw failure{"raster truncated"};
  img.samples.reserve(count);  // not zeroed first: rasters of many megabytes
  for (size_t i = 0; i < count; ++i) {
    uint32_t v = in.next();
    // The high byte comes first: 01 02 gives 258.
    if (width == 2) v = (v << 8) | in.next();
    if (v > static_cast<uint32_t>(img.maxval)) throw failure{"sample " + std::to_string(i) + " above maxval"};
    img.samples.push_back(v);
  }
}

// Reads the samples and the white space after them.
void read_plain(cursor& in, image& img, size_t count) {
  // Each sample has at least one digit and one separator.
  img.samples.reserve(std::min(count, in.left() / 2 + 1));
  for (size_t i = 0; i < count; ++i) {
    // The header reader has taken the white space before the first sample, so only later ones need
    // a separator here. A '#' after a number is refused, as the raster may hold no comments.
    if (i > 0) {
      if (in.at_end() || !is_space(in.peek()))
        throw failure{"samples not separated by whitespace at byte " + std::to_string(in.pos())};
    }
    while (!in.at_end() && is_space(in.peek())) in.next();
    // Tested after the white space, so a raster that ends in blanks is reported as truncated, with
    // the number of samples read.
    if (in.at_end()) throw failure{"raster truncated after " + std::to_string(i) + " samples"};
    uint64_t v = in.number("sample");
    if (v > static_cast<uint64_t>(img.maxval)) throw failure{"sample " + std::to_string(i) + " above maxval"};
    img.samples.push_back(static_cast<uint32_t>(v));
  }
  while (!in.at_end() && is_space(in.peek())) in.next();
}

// Both header readers call this before narrowing to int, so their casts keep the value. A width or
// height of 0 passes; a maxval of 0 does not.
void check_size(uint64_t width, uint64_t height, uint64_t maxval) {
  if (width > static_cast<uint64_t>(std::numeric_limits<int>::max()) ||
      height > static_cast<uint64_t>(std::numeric_limits<int>::max()))
    throw failure{"width or height too large"};
  if (maxval < 1 || maxval > 65535) throw failure{"maxval " + std::to_string(maxval) + " outside 1..65535"};
}

void read_pnm_header(cursor& in, image& img) {
  in.skip_header_space();
  uint64_t width = in.number("width");
  in.skip_header_space();
  uint64_t height = in.number("height");
  in.skip_header_space();
  uint64_t maxval = in.number("maxval");
  check_size(width, height, maxval);
  img.width = static_cast<int>(width);
  img.height = static_cast<int>(height);
  img.maxval = static_cast<int>(maxval);
  // For these formats channels() goes by the format digit, which read_image has set before
  // calling.
  img.depth = img.channels();

  // One whitespace byte ends the header; for raw images the very next byte
  // is the first sample, so a comment here would be read as pixels.
  if (in.at_end() || !is_space(in.peek())) throw failure{"maxval not followed by a whitespace byte"};
  // Takes exactly one byte. If a raw header ends in "\r\n", the newline stays and becomes the
  // first sample byte, 10.
  in.next();
}

// ---- PAM header ------------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Returns a view into the same characters, so the text behind it must outlive the result.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The first blank-separated token of `text`, removed from it.
std::string_view take_token(std::string_view& text) {
  // Leading blanks go first, so an empty token means that nothing but blanks was left. From "
  // WIDTH 64" this gives "WIDTH" and leaves " 64".
  text = trimmed(text);
  size_t end = 0;
  while (end < text.size() && !is_blank(text[end])) ++end;
  const std::string_view token = text.substr(0, end);
  text.remove_prefix(end);
  return token;
}

// The one decimal value of a WIDTH, HEIGHT, DEPTH or MAXVAL line.
uint64_t pam_number(std::string_view keyword, std::string_view rest) {
  // Works on its own copy of the view, so the caller's stays whole. Only digits are accepted:
  // "-5", "+5" and "5 6" all fail.
  const std::string_view token = take_token(rest);
  if (token.empty() || !trimmed(rest).empty() ||
      !std::all_of(token.begin(), token.end(), [](char c) { return is_digit(static_cast<uint8_t>(c)); }))
    throw failure{std::string(keyword) + " needs one decimal number"};
  uint64_t value = 0;
  for (char c : token) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) throw failure{std::string(keyword) + " too large"};
  }
  return value;
}

// The standard tuple types, which fix the depth (and, for black and white,
// the maxval).
struct known_tuple_type {
  std::string_view name;
  int depth;
  bool black_and_white;
};

// A tuple type that is not in this table is accepted with whatever depth the header gives.
constexpr std::array<known_tuple_type, 6> known_tuple_types{{
    {"BLACKANDWHITE", 1, true},
    {"GRAYSCALE", 1, false},
    {"RGB", 3, false},
    {"BLACKANDWHITE_ALPHA", 2, true},
    {"GRAYSCALE_ALPHA", 2, false},
    {"RGB_ALPHA", 4, false},
}};

// The lines after "P7\n", up to and including ENDHDR; the raster begins
// right after its newline.
void read_pam_header(cursor& in, image& img) {
  if (in.at_end() || in.next() != '\n') throw failure{"P7 not followed by a newline"};
  // WIDTH, HEIGHT, DEPTH, MAXVAL, TUPLTYPE: each exactly once.
  constexpr std::array<std::string_view, 5> keywords{"WIDTH", "HEIGHT", "DEPTH", "MAXVAL", "TUPLTYPE"};
  // Indexed like the first four keywords; an empty slot tells a missing line from a value of 0.
  std::array<std::optional<uint64_t>, 4> numbers;
  std::optional<std::string> tupltype;
  const std::span<const uint8_t> bytes = in.bytes();
  for (;;) {
    const size_t start = in.pos();
    while (!in.at_end() && in.peek() != '\n') in.next();
    if (in.at_end()) throw failure{"PAM header ends without ENDHDR"};
    const std::string_view line(reinterpret_cast<const char*>(bytes.data()) + start, in.pos() - start);
    // Taking the newline here, before the line is looked at, leaves the cursor on the first raster
    // byte when ENDHDR ends the loop.
    in.next();
    // Only a '#' in the first column starts a comment; after blanks it is taken as a keyword and
    // refused as unknown.
    if (!line.empty() && line.front() == '#') continue;
    std::string_view rest = line;
    const std::string_view keyword = take_token(rest);
    if (keyword.empty()) continue;  // a line of blanks says nothing
    if (keyword == "ENDHDR") {
      if (!trimmed(rest).empty()) throw failure{"ENDHDR followed by data"};
      break;
    }
    const auto known = std::find(keywords.begin(), keywords.end(), keyword);
    if (known == keywords.end()) throw failure{"unknown PAM header line '" + std::string(keyword) + "'"};
    const auto index = static_cast<size_t>(known - keywords.begin());
    if (index == 4) {
      if (tupltype) throw failure{"TUPLTYPE given twice"};
      // The whole rest of the line is the value, so blanks inside it are kept.
      tupltype = std::string(trimmed(rest));
      if (tupltype->empty()) throw failure{"TUPLTYPE without a value"};
    } else {
      if (numbers[index]) throw failure{std::string(keyword) + " given twice"};
      numbers[index] = pam_number(keyword, rest);
    }
  }
  // Must come before the values are used: the code below dereferences all four without a test.
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (!numbers[i]) throw failure{"PAM header without " + std::string(keywords[i])};
  }
  if (!tupltype) throw failure{"PAM header without TUPLTYPE"};
  check_size(*numbers[0], *numbers[1], *numbers[3]);
  if (*numbers[2] < 1 || *numbers[2] > static_cast<uint64_t>(std::numeric_limits<int>::max()))
    throw failure{"DEPTH " + std::to_string(*numbers[2]) + " out of range"};
  img.width = static_cast<int>(*numbers[0]);
  img.height = static_cast<int>(*numbers[1]);
  img.depth = static_cast<int>(*numbers[2]);
  img.maxval = static_cast<int>(*numbers[3]);
  img.tupltype = *tupltype;
  for (const known_tuple_type& type : known_tuple_types) {
    if (type.name != img.tupltype) continue;
    if (type.depth != img.depth)
      throw failure{img.tupltype + " needs DEPTH " + std::to_string(type.depth) + ", not " +
                    std::to_string(img.depth)};
    if (type.black_and_white && img.maxval != 1) throw failure{img.tupltype + " needs MAXVAL 1"};
  }
}

// ---- images ----------------------------------------------------------------

// One image from the cursor's position. A plain image takes the white space
// after its raster with it; a raw one ends at its last sample's byte.
image read_image(cursor& in) {
  const size_t start = in.pos();
  image img;
  // The length test covers both unchecked reads, of the 'P' and of the format digit.
  if (in.left() < 2 || in.next() != 'P') throw failure{"bad magic number"};
  img.format = static_cast<char>(in.next());
  if (img.format == '7') {
    read_pam_header(in, img);
  } else if (img.format == '2' || img.format == '3' || img.format == '5' || img.format == '6') {
    read_pnm_header(in, img);
  } else {
    throw failure{"bad magic number"};
  }

  const uint64_t count = static_cast<uint64_t>(img.width) * static_cast<uint64_t>(img.height) *
                         static_cast<uint64_t>(img.channels());
  if (count > std::numeric_limits<size_t>::max() / 2) throw failure{"image too large"};
  if (is_raw(img)) {
    read_raw(in, img, static_cast<size_t>(count));
  } else {
    read_plain(in, img, static_cast<size_t>(count));
    // Checked last because only now is the image's end known. The range runs from the magic number
    // through the white space after the raster, so header lines count too and a following image
    // does not.
    check_line_lengths(in.bytes().subspan(start, in.pos() - start));
  }
  return img;
}

image read(std::span<const uint8_t> bytes) {
  cursor in(bytes);
  image img = read_image(in);
  if (!in.at_end()) {
    // For a raw image even one newline at the end is an error. A plain one has already taken its
    // trailing white space, so what is left there is something else.
    if (is_raw(img)) throw failure{"trailing bytes after the raster"};
    throw failure{"trailing data after the raster at byte " + std::to_string(in.pos())};
  }
  return img;
}

std::vector<image> read_stream(std::span<const uint8_t> bytes) {
  cursor in(bytes);
  if (in.at_end()) throw failure{"no image"};
  std::vector<image> images;
  while (!in.at_end()) {
    const size_t start = in.pos();
    try {
      images.push_back(read_image(in));
    } catch (const failure& f) {
      // The failed image was never added, so its number is one more than the count: a fault in the
      // second is reported as image 2, with the byte where that image starts.
      throw failure{"image " + std::to_string(images.size() + 1) + " at byte " + std::to_string(start) +
                    ": " + f.reason};
    }
    // A plain raster's last number must end before the next magic number.
    if (!is_raw(images.back()) && !in.at_end() && !is_space(in.bytes()[in.pos() - 1]))
      throw failure{"no white space after image " + std::to_string(images.size()) + " at byte " +
                    std::to_string(in.pos())};
  }
  return images;
}

}  // namespace

std::optional<image> parse(std::span<const uint8_t> bytes, std::string* error) {
  try {
    // Only failure is caught below; other exceptions, such as running out of memory, reach the
    // caller.
    return read(bytes);
  } catch (const failure& f) {
    if (error) *error = f.reason;
    return std::nullopt;
  }
}

std::optional<std::vector<image>> parse_stream(std::span<const uint8_t> bytes, std::string* error) {
  try {
    // It is all or nothing: one bad image discards those read before it.
    return read_stream(bytes);
  } catch (const failure& f) {
    if (error) *error = f.reason;
    return std::nullopt;
  }
}

}  // namespace pnmcheck

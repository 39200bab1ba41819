// Builds RLE files byte by byte. Tests trust this code as the reference for
// what a file looks like, so it stays small and does exactly what it is told:
// it never repairs or validates the header it is given.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rlefix {

inline constexpr uint8_t CLEARFIRST = 1;
inline constexpr uint8_t NO_BACKGROUND = 2;
inline constexpr uint8_t ALPHA = 4;
inline constexpr uint8_t COMMENT = 8;

struct header_spec {
  static constexpr uint8_t CLEARFIRST = rlefix::CLEARFIRST;
  static constexpr uint8_t NO_BACKGROUND = rlefix::NO_BACKGROUND;
  static constexpr uint8_t ALPHA = rlefix::ALPHA;
  static constexpr uint8_t COMMENT = rlefix::COMMENT;

  int16_t xpos = 0, ypos = 0;
  uint16_t xsize = 0, ysize = 0;
  uint8_t flags = 0;
  uint8_t ncolors = 1, pixelbits = 8, ncmap = 0, cmaplen = 0;
  // Padded with 0 or cut to ncolors values.
  std::vector<uint8_t> background{};
  // Written as given, so a test can write a short (truncated) colormap.
  std::vector<uint16_t> colormap{};
  // Each written with its NUL; ignored when comment_block is set.
  std::vector<std::string> comments{};
  // The comment block's bytes verbatim, e.g. a last text without its NUL.
  std::optional<std::vector<uint8_t>> comment_block{};
};

// The header alone: fixed part, background, colormap and comments.
std::vector<uint8_t> header_bytes(const header_spec& spec);

// Appends instructions after the header. An operand above 255 (or any operand
// after long_form(true)) uses the long form. Operands that cannot be encoded
// at all throw std::invalid_argument; use raw() for deliberately bad data.
class builder {
 public:
  explicit builder(const header_spec& spec);

  builder& skip_lines(unsigned lines);
  builder& set_color(unsigned channel);
  builder& skip_pixels(unsigned pixels);
  builder& byte_data(std::span<const uint8_t> samples);
  builder& byte_data(std::initializer_list<uint8_t> samples);
  builder& run_data(unsigned count, uint8_t value);
  builder& eof();
  builder& long_form(bool on = true);
  builder& raw(std::initializer_list<uint8_t> bytes);
  builder& raw(std::span<const uint8_t> bytes);

  const std::vector<uint8_t>& bytes() const { return out_; }

 private:
  void op(uint8_t opcode, unsigned operand);

  std::vector<uint8_t> out_;
  bool long_ = false;
};

// Channels 0..ncolors-1, then alpha last when `alpha`; each holds
// width*height samples, row 0 being the BOTTOM row.
struct planar_image {
  int width = 0, height = 0, ncolors = 1;
  bool alpha = false;
  std::vector<std::vector<uint8_t>> channels{};
};

// A complete file holding every pixel of img. From the given header it keeps
// position, flags, background, colormap and comments; size and ncolors come
// from img, and the ALPHA flag is added when img has alpha.
std::vector<uint8_t> encode(header_spec spec, const planar_image& img);

// Files one after another, as an input that holds several images.
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> files);

bool write_file(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace rlefix

// Reads PNGs for the tests with a decoder other than the one the converter
// encodes with (libspng here, libpng there), and walks their chunks by hand,
// so that tests can judge the converter's PNG output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pngcheck {

// One text chunk as stored: the keyword and text bytes as they are (Latin-1
// for tEXt, UTF-8 text for iTXt).
struct text_chunk {
  std::string type;  // "tEXt", "zTXt" or "iTXt"
  std::string keyword;
  std::string text;
  bool operator==(const text_chunk&) const = default;
};

struct image {
  int width = 0, height = 0;
  int color_type = 0;  // 0 gray, 2 RGB, 3 palette, 4 gray+alpha, 6 RGBA
  int bit_depth = 0;
  int channels = 0;  // of `samples`: 1, 2, 3 or 4 (a palette's colours are 3)
  // Row-major, top row first, channels interleaved; a palette image's pixels
  // are its colours.
  std::vector<uint8_t> samples;
  std::vector<std::string> chunk_names;  // in file order, IDAT repeated as it comes
  std::vector<text_chunk> texts;         // in file order
  std::size_t palette_entries = 0;
};

// Decodes one PNG, which must be valid (every CRC right, nothing after IEND);
// on failure returns nullopt and, if `error` is given, stores the reason.
std::optional<image> parse(std::span<const uint8_t> bytes, std::string* error = nullptr);

}  // namespace pngcheck

// A strict reader of PGM and PPM images (plain and raw), written apart from
// the program's own writer so that tests can judge its output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pnmcheck {

struct image {
  char format = 0;  // '2', '3', '5' or '6', the digit after 'P'
  int width = 0, height = 0, maxval = 0;
  // Row-major, top row first, channels interleaved (R G B for PPM).
  std::vector<uint32_t> samples;

  int channels() const { return format == '3' || format == '6' ? 3 : 1; }
};

// Accepts exactly one image and nothing that breaks the format's rules; on
// failure returns nullopt and, if `error` is given, stores the reason.
std::optional<image> parse(std::span<const uint8_t> bytes, std::string* error = nullptr);

}  // namespace pnmcheck

// A strict reader of PGM and PPM images (plain and raw) and of PAM images,
// written apart from the program's own writer so that tests can judge its
// output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pnmcheck {

struct image {
  char format = 0;  // '2', '3', '5', '6' or '7', the digit after 'P'
  int width = 0, height = 0, maxval = 0;
  int depth = 0;         // samples a pixel: 1 for PGM, 3 for PPM, DEPTH for PAM
  std::string tupltype;  // PAM's TUPLTYPE; empty for PGM and PPM
  // Row-major, top row first, channels interleaved (R G B for PPM, the
  // tuple's samples in order for PAM).
  std::vector<uint32_t> samples;

  int channels() const { return format == '7' ? depth : format == '3' || format == '6' ? 3 : 1; }
};

// Accepts exactly one image and nothing that breaks the format's rules; on
// failure returns nullopt and, if `error` is given, stores the reason.
//
// PAM is read more strictly than its definition asks: the one TUPLTYPE line
// is required (the writer always gives it), may not be repeated, and a
// standard tuple type must come with its depth (and maxval 1 for the
// black-and-white ones).
std::optional<image> parse(std::span<const uint8_t> bytes, std::string* error = nullptr);

// Accepts one or more images one after another, as in a multi-image stream:
// after a raw image (P5, P6, P7) the next begins at the byte after its last
// sample; after a plain one (P2, P3), after the white space that ends it.
// Nothing else may follow or come between.
std::optional<std::vector<image>> parse_stream(std::span<const uint8_t> bytes, std::string* error = nullptr);

}  // namespace pnmcheck

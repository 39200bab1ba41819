// A digest of everything a decoding of an input finds: each image's header
// fields, its rows, how its data ended, and the status that ended the input.
// Compiled both into a test and into a shared object that links the
// position-independent reader, so that the two builds can be compared.
#pragma once

#include <cstdint>
#include <span>

#include "rle.h"

inline uint64_t decode_digest(std::span<const uint8_t> input) {
  uint64_t digest = 14695981039346656037u;
  const auto mix = [&](uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      digest ^= (value >> (8 * i)) & 0xFF;
      digest *= 1099511628211u;
    }
  };
  rle_header h = rle_hdr_init(nullptr);
  h.source = rle_source_memory(input);
  h.limits.pixels = uint64_t{1} << 22;
  rle_status status;
  while ((status = rle_next_image(h)) == rle_status::ok) {
    mix(static_cast<uint64_t>(rle_width(h)));
    mix(static_cast<uint64_t>(rle_height(h)));
    mix(static_cast<uint64_t>(h.ncolors));
    mix(static_cast<uint64_t>(h.alpha));
    rle_channel_set row;
    if (rle_row_alloc(h, row) == 0) {
      for (int64_t y = h.y_first; y <= h.y_last; ++y) {
        mix(static_cast<uint64_t>(rle_getrow(h, row)));
        for (int c = row.has_alpha() ? RLE_ALPHA : 0; c < row.ncolors(); ++c)
          for (const uint8_t sample : row[c]) mix(sample);
      }
    }
    const rle_image_end end = rle_end_image(h);
    mix(end.damage.found ? 1 + static_cast<uint64_t>(end.damage.kind) : 0);
    mix(end.offset);
    mix(end.next_image);
  }
  mix(static_cast<uint64_t>(status));
  return digest;
}

// PNG output: the image of the run, its alpha image, or both, as PNGs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>

#include "rows/scanlines.h"
#include "png/rows.h"
#include "png/text.h"

// libpng failed (it fails only for want of memory, or for an image it
// cannot hold).
struct png_failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The PNG of the image of `settings`, loaded into `store`, on `stream`; of
// its alpha channel alone, as a grayscale PNG (zeros where the image has
// none). Each carries `notes` as text chunks before its image data. Return 0,
// or the errno of the first failed write (nothing is written after it);
// throw png_failure or std::bad_alloc. These touch no state of the run:
// several threads may write PNGs at once.
[[nodiscard]] int write_image_png(const png_settings& settings, const scanline_store& store, FILE* stream,
                                  std::span<const png_note> notes);
[[nodiscard]] int write_alpha_png(const png_settings& settings, const scanline_store& store, FILE* stream,
                                  std::span<const png_note> notes);

// Writes the image of run.image, loaded into `store`, as a PNG on `image`
// and its alpha channel as a grayscale PNG on `alpha` (zeros for an image
// without alpha); either stream may be null. Each PNG carries `notes` as
// text chunks before its image data. The image has at least one pixel.
void write_png_raster(const scanline_store& store, FILE* image, FILE* alpha, std::span<const png_note> notes);

// What writing a PNG takes whatever the image: libdeflate's compressor and
// libpng's state, with room to spare.
inline constexpr uint64_t kPngFixedBytes = uint64_t{1} << 20;

// Bytes of memory the PNGs of the image in run.image take while they are
// written, besides the scanline store: the filtered rows and the deflated
// stream of the larger of the image and its alpha image (they are written
// one after the other).
uint64_t png_buffer_bytes(bool image, bool alpha);
uint64_t png_buffer_bytes(const png_settings& settings, bool image, bool alpha);

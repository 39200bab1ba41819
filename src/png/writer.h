// PNG output: the image of the run, its alpha image, or both, as PNGs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "anymap/raster.h"
#include "png/text.h"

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

// Whether the PNG of the image is a palette PNG: a one-channel colour-mapped
// image written without alpha, whose at most 256 colours a palette holds.
bool png_uses_palette(const image_info& image, bool with_alpha);

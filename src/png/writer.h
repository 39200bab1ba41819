// PNG output: the image of the run, its alpha image, or both, as PNGs.
#pragma once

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

// Whether the PNG of the image is a palette PNG: a one-channel colour-mapped
// image written without alpha, whose at most 256 colours a palette holds.
bool png_uses_palette(const image_info& image, bool with_alpha);

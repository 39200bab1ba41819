#pragma once

#include <cstdio>
#include <vector>

#include "rle.h"

// The whole image, top row first: entry 0 is the top row.
using scanline_store = std::vector<rle_channel_set>;

// Convert the image of run.image to rows on `image` (PPM) and `alpha` (PGM);
// either stream may be null.
void write_color_raster(FILE* image, FILE* alpha);
void write_gray_raster(FILE* image, FILE* alpha);

// Reads every scanline of the image into a new store.
scanline_store load_scanlines();
void release_scanlines(scanline_store& store);

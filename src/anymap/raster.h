#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "rle.h"
#include "run.h"

// The whole image, top row first: entry 0 is the top row.
using scanline_store = std::vector<rle_channel_set>;

// Convert the image of run.image to rows on `image` (PPM) and `alpha` (PGM);
// either stream may be null.
void write_color_raster(FILE* image, FILE* alpha);
void write_gray_raster(FILE* image, FILE* alpha);

// Convert the image of run.image to rows of one PAM image on `image`, each
// pixel's colour samples followed by its alpha sample (255 for an image
// without an alpha channel, whose every pixel shows).
void write_pam_raster(FILE* image);

// Samples per PAM tuple: gray or colour, and alpha.
inline int pam_depth(const image_info& image) { return image.kind == KIND_GRAY ? 2 : 4; }

// Bytes of memory the scanline store of the image in run.header takes.
uint64_t scanline_store_bytes();

// Reads every scanline of the image into a new store.
scanline_store load_scanlines();
void release_scanlines(scanline_store& store);

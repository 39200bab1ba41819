#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "anymap.h"
#include "rle.h"
#include "rows/scanlines.h"
#include "run.h"

// The rows the writers fill before they write them: an image row, and an
// alpha row for the alpha image. Had with the scanline store, before the
// alpha file is opened or a byte of the image is written.
struct output_rows {
  pixel_row pixels;  // a colour image's row, also before it goes into PAM tuples
  gray_row grays;    // a gray image's row, or the PAM tuples of a row
  alpha_row alphas;  // the alpha image's row
};

// The rows that writing the image in run.image as run.options asks takes,
// zeroed; `failed` when the memory cannot be had.
struct output_allocation {
  output_rows rows;
  bool failed = false;
};
output_allocation allocate_output_rows();

// Bytes of memory allocate_output_rows() takes.
uint64_t output_rows_bytes();

// Writes the image of run.image, loaded into `store`, to `image` (a PPM) and
// `alpha` (a PGM of its alpha channel: the alpha header first, then each
// image row before its alpha row); either stream may be null, as
// run.options says.
void write_color_raster(const scanline_store& store, output_rows& rows, FILE* image, FILE* alpha);
void write_gray_raster(const scanline_store& store, output_rows& rows, FILE* image, FILE* alpha);

// Writes the image of run.image, loaded into `store`, as one PAM image on
// `image`, each pixel's colour samples followed by its alpha sample (255 for
// an image without an alpha channel, whose every pixel shows).
void write_pam_raster(const scanline_store& store, output_rows& rows, FILE* image);

// Samples per PAM tuple: gray or colour, and alpha.
inline int pam_depth(const image_info& image) { return image.kind == KIND_GRAY ? 2 : 4; }

// Bytes of memory the scanline store of the image in run.header takes.
uint64_t scanline_store_bytes();

// allocate_scanlines(header, height) for the image in run.image.
scanline_allocation allocate_scanlines();

// load_scanlines and release_scanlines for the image in run.header.
void load_scanlines(scanline_store& store);
void release_scanlines(scanline_store& store);

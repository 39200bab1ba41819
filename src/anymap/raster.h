// rleconv's row writers: the image of the run, as its options ask, through
// the library's explicit calls (rows/output_rows.h, rows/scanlines.h); a
// failed write ends the run.
#pragma once

#include <cstdint>
#include <cstdio>

#include "rows/output_rows.h"
#include "rows/scanlines.h"

// The rows that writing the image in run.image as run.options asks takes,
// zeroed; `failed` when the memory cannot be had.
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

// Bytes of memory the scanline store of the image in run.header takes.
uint64_t scanline_store_bytes();

// allocate_scanlines(header, height) for the image in run.image.
scanline_allocation allocate_scanlines();

// load_scanlines and release_scanlines for the image in run.header.
void load_scanlines(scanline_store& store);
void release_scanlines(scanline_store& store);

// The conversion of a stored image's rows into the rows of a PPM, PGM or
// PAM, and their writing: for every program that writes a whole image as
// PNM. Everything it needs comes in as arguments; it ends nothing and
// prints nothing, a failed write comes back as a value.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "anymap.h"
#include "image.h"
#include "rle.h"
#include "rows/scanlines.h"

// The rows the writers fill before they write them: an image row, and an
// alpha row for the alpha image. Had with the scanline store, before the
// alpha file is opened or a byte of the image is written.
struct output_rows {
  pixel_row pixels;  // a colour image's row, also before it goes into PAM tuples
  gray_row grays;    // a gray image's row, or the PAM tuples of a row
  alpha_row alphas;  // the alpha image's row
};

// What is written of an image: one PAM of colour and alpha samples, or the
// image (PPM or PGM) and its alpha image (PGM), either of them alone.
struct pnm_outputs {
  bool pam = false;
  bool image = true;
  bool alpha = false;
};

// The elements of each output row that writing the image takes.
struct row_lengths {
  std::size_t pixels = 0;
  std::size_t grays = 0;
  std::size_t alphas = 0;
};
row_lengths output_row_lengths(const image_info& image, const pnm_outputs& outputs);

// The rows of `lengths`, zeroed; `failed` when the memory cannot be had.
struct output_allocation {
  output_rows rows;
  bool failed = false;
};
output_allocation allocate_output_rows(const row_lengths& lengths);

// Bytes of memory allocate_output_rows(lengths) takes.
uint64_t output_rows_bytes(const row_lengths& lengths);

// What the rows of an image are written as.
struct raster_settings {
  image_info image;
  bool alpha_channel = false;  // the image has one
  int plain = 0;               // plain (ASCII) PNM
};

// The first write that failed: its stream and errno; no stream when every
// write went through.
struct raster_failure {
  FILE* stream = nullptr;
  int error = 0;
};

// Writes the image of `settings`, loaded into `store`, to `image` (a PPM
// for a colour or mapped kind, a PGM for gray) and `alpha` (a PGM of its
// alpha channel: the alpha header first, then each image row before its
// alpha row); either stream may be null. Nothing is written after a
// failed write.
[[nodiscard]] raster_failure write_color_rows(const raster_settings& settings, const scanline_store& store,
                                              output_rows& rows, FILE* image, FILE* alpha);
[[nodiscard]] raster_failure write_gray_rows(const raster_settings& settings, const scanline_store& store,
                                             output_rows& rows, FILE* image, FILE* alpha);

// Writes the image of `settings`, loaded into `store`, as one PAM image on
// `image`, each pixel's colour samples followed by its alpha sample (255
// for an image without an alpha channel, whose every pixel shows).
[[nodiscard]] raster_failure write_pam_rows(const raster_settings& settings, const scanline_store& store,
                                            output_rows& rows, FILE* image);

// Samples per PAM tuple: gray or colour, and alpha.
inline int pam_depth(const image_info& image) { return image.kind == KIND_GRAY ? 2 : 4; }

#include "anymap/raster.h"

#include <array>
#include <new>

#include "anymap.h"
#include "rle/header.h"
#include "run.h"

namespace {

constexpr gray kMaxval = 255;

// Colormap channel k as a 256-entry table, so that the row loop needs no
// bounds checks: samples are 8-bit.
using channel_table = std::array<gray, 256>;

std::array<channel_table, 3> colormap_tables(const image_info& image) {
  std::array<channel_table, 3> tables{};
  for (int k = 0; k < 3; ++k) {
    for (int v = 0; v < 256; ++v) tables[k][v] = colormap_value(image, k, v);
  }
  return tables;
}

void fill_pixels(const rle_channel_set& row, image_kind kind, const std::array<channel_table, 3>& maps,
                 pixel_row& pixels) {
  const std::size_t width = pixels.size();
  const auto c0 = row[0];
  if (kind == KIND_MAPPED) {
    for (std::size_t x = 0; x < width; ++x) pixels[x] = {maps[0][c0[x]], maps[1][c0[x]], maps[2][c0[x]]};
    return;
  }
  const auto c1 = row[1];
  const auto c2 = row[2];
  if (kind == KIND_RGB_MAPPED) {
    for (std::size_t x = 0; x < width; ++x) pixels[x] = {maps[0][c0[x]], maps[1][c1[x]], maps[2][c2[x]]};
    return;
  }
  for (std::size_t x = 0; x < width; ++x) pixels[x] = {c0[x], c1[x], c2[x]};
}

// Samples are copied as they are, also for the mapped kinds: the alpha
// channel is not looked up in the colormap.
void fill_grays(std::span<const uint8_t> samples, gray_row& grays) {
  for (std::size_t x = 0; x < grays.size(); ++x) grays[x] = samples[x];
}

}  // namespace

scanline_store load_scanlines() {
  rle_header& header = run.header;
  const auto height = static_cast<std::size_t>(run.image.height);
  scanline_store store;
  try {
    store.resize(height);
  } catch (const std::bad_alloc&) {
    rle_alloc_error(header.command_name, "scanline pointers");
  }
  for (rle_channel_set& entry : store) {
    if (rle_row_alloc(header, entry) < 0) rle_alloc_error(header.command_name, "pixel memory");
  }
  // Rows arrive bottom first; the store holds the top row first.
  for (std::size_t i = 0; i < height; ++i) rle_getrow(header, store[height - 1 - i]);
  return store;
}

void release_scanlines(scanline_store& store) {
  for (rle_channel_set& entry : store) rle_row_free(run.header, entry);
  scanline_store().swap(store);
}

namespace {

// The conversion both kinds share: the whole image in memory, then one image
// row (by `write_image_row`) and one alpha row per scanline, top row first.
template <class Row, class WriteImageRow>
void write_rows(FILE* image, FILE* alpha, WriteImageRow&& write_image_row) {
  const image_info& info = run.image;
  const bool has_alpha = run.header.alpha != 0;

  Row image_row = pm_allocrow<Row>(info.width);
  alpha_row alphas = pm_allocrow<alpha_row>(info.width);
  scanline_store store = load_scanlines();
  for (const rle_channel_set& row : store) {
    if (image != nullptr) write_image_row(row, image_row);
    if (alpha != nullptr) {
      if (has_alpha) fill_grays(row[RLE_ALPHA], alphas);
      pgm_writepgmrow(alpha, alphas, info.width, kMaxval, run.options.plain);
    }
  }
  release_scanlines(store);
  pm_freerow(image_row);
  pm_freerow(alphas);
}

}  // namespace

void write_color_raster(FILE* image, FILE* alpha) {
  const image_info& info = run.image;
  const auto maps = colormap_tables(info);
  write_rows<pixel_row>(image, alpha, [&](const rle_channel_set& row, pixel_row& pixels) {
    fill_pixels(row, info.kind, maps, pixels);
    ppm_writeppmrow(image, pixels, info.width, kMaxval, run.options.plain);
  });
}

void write_gray_raster(FILE* image, FILE* alpha) {
  write_rows<gray_row>(image, alpha, [&](const rle_channel_set& row, gray_row& grays) {
    fill_grays(row[0], grays);
    pgm_writepgmrow(image, grays, run.image.width, kMaxval, run.options.plain);
  });
}

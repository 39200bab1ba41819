#include "anymap/raster.h"

#include <algorithm>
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

// The row loops below widen every sample of the image, so they are built
// twice: for AVX2, which handles twice the samples per instruction, and for
// any x86-64 processor; the program picks one when it starts. Plain pointers
// that do not alias let the compiler vectorise them.
#if defined(__x86_64__) && defined(__GLIBC__)
#define ROW_LOOP [[gnu::target_clones("avx2", "default")]]
#else
#define ROW_LOOP
#endif

ROW_LOOP void interleave(const uint8_t* __restrict c0, const uint8_t* __restrict c1,
                         const uint8_t* __restrict c2, pixel* __restrict out, std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    out[x].r = c0[x];
    out[x].g = c1[x];
    out[x].b = c2[x];
  }
}

ROW_LOOP void look_up(const uint8_t* __restrict c0, const uint8_t* __restrict c1,
                      const uint8_t* __restrict c2, const std::array<channel_table, 3>& maps,
                      pixel* __restrict out, std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    out[x].r = maps[0][c0[x]];
    out[x].g = maps[1][c1[x]];
    out[x].b = maps[2][c2[x]];
  }
}

ROW_LOOP void widen(const uint8_t* __restrict samples, gray* __restrict out, std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) out[x] = samples[x];
}

void fill_pixels(const rle_channel_set& row, image_kind kind, const std::array<channel_table, 3>& maps,
                 pixel_row& pixels) {
  const uint8_t* c0 = row[0].data();
  if (kind == KIND_MAPPED) return look_up(c0, c0, c0, maps, pixels.data(), pixels.size());
  const uint8_t* c1 = row[1].data();
  const uint8_t* c2 = row[2].data();
  if (kind == KIND_RGB_MAPPED) return look_up(c0, c1, c2, maps, pixels.data(), pixels.size());
  interleave(c0, c1, c2, pixels.data(), pixels.size());
}

// Samples are copied as they are, also for the mapped kinds: the alpha
// channel is not looked up in the colormap.
void fill_grays(std::span<const uint8_t> samples, gray_row& grays) {
  widen(samples.data(), grays.data(), grays.size());
}

}  // namespace

scanline_allocation allocate_scanlines() {
  scanline_allocation result;
  try {
    result.store.resize(static_cast<std::size_t>(std::max(run.image.height, 0)));
  } catch (const std::bad_alloc&) {
    result.failed = "scanline pointers";
    return result;
  }
  if (rle_rows_alloc(run.header, result.store) < 0) {
    scanline_store().swap(result.store);
    result.failed = "pixel memory";
  }
  return result;
}

void load_scanlines(scanline_store& store) {
  // Rows arrive bottom first; the store holds the top row first.
  for (auto row = store.rbegin(); row != store.rend(); ++row) rle_getrow(run.header, *row);
}

void release_scanlines(scanline_store& store) {
  for (rle_channel_set& entry : store) rle_row_free(run.header, entry);
  scanline_store().swap(store);
}

namespace {

// The conversion both kinds share: one image row (by `write_image_row`) and
// one alpha row per scanline, top row first, after the headers (by
// `write_headers`, once the rows are allocated).
template <class Row, class WriteHeaders, class WriteImageRow>
void write_rows(const scanline_store& store, FILE* image, FILE* alpha, WriteHeaders&& write_headers,
                WriteImageRow&& write_image_row) {
  const image_info& info = run.image;
  const int plain = run.options.plain;
  const bool has_alpha = run.header.alpha != 0;

  Row image_row = pm_allocrow<Row>(info.width);
  alpha_row alphas = pm_allocrow<alpha_row>(info.width);
  // An image without an alpha channel shows nothing in its alpha image.
  if (!has_alpha) std::fill(alphas.begin(), alphas.end(), 0);
  if (alpha != nullptr) pgm_writepgminit(alpha, info.width, info.height, kMaxval, plain);
  if (image != nullptr) write_headers();
  for (const rle_channel_set& row : store) {
    if (image != nullptr) write_image_row(row, image_row);
    if (alpha != nullptr) {
      if (has_alpha) fill_grays(row[RLE_ALPHA], alphas);
      pgm_writepgmrow(alpha, alphas, info.width, kMaxval, plain);
    }
  }
  pm_freerow(image_row);
  pm_freerow(alphas);
}

}  // namespace

void write_color_raster(const scanline_store& store, FILE* image, FILE* alpha) {
  const image_info& info = run.image;
  const auto maps = colormap_tables(info);
  write_rows<pixel_row>(
      store, image, alpha,
      [&] { ppm_writeppminit(image, info.width, info.height, kMaxval, run.options.plain); },
      [&](const rle_channel_set& row, pixel_row& pixels) {
        fill_pixels(row, info.kind, maps, pixels);
        ppm_writeppmrow(image, pixels, info.width, kMaxval, run.options.plain);
      });
}

void write_pam_raster(const scanline_store& store, FILE* image) {
  const image_info& info = run.image;
  const bool has_alpha = run.header.alpha != 0;
  const bool gray_kind = info.kind == KIND_GRAY;
  const auto depth = static_cast<std::size_t>(pam_depth(info));
  const auto maps = colormap_tables(info);
  const auto width = static_cast<std::size_t>(info.width);

  pixel_row pixels = pm_allocrow<pixel_row>(gray_kind ? 0 : info.width);
  gray_row tuples = pm_allocrow<gray_row>(info.width * pam_depth(info));
  pam_writepaminit(image, info.width, info.height, pam_depth(info), kMaxval,
                   gray_kind ? "GRAYSCALE_ALPHA" : "RGB_ALPHA");
  for (const rle_channel_set& row : store) {
    // Colour samples first, in every tuple but its last place.
    if (gray_kind) {
      const uint8_t* grays = row[0].data();
      for (std::size_t x = 0; x < width; ++x) tuples[2 * x] = grays[x];
    } else {
      fill_pixels(row, info.kind, maps, pixels);
      for (std::size_t x = 0; x < width; ++x) {
        tuples[4 * x] = pixels[x].r;
        tuples[4 * x + 1] = pixels[x].g;
        tuples[4 * x + 2] = pixels[x].b;
      }
    }
    const std::size_t last = depth - 1;
    if (has_alpha) {
      const uint8_t* alphas = row[RLE_ALPHA].data();
      for (std::size_t x = 0; x < width; ++x) tuples[depth * x + last] = alphas[x];
    } else {
      for (std::size_t x = 0; x < width; ++x) tuples[depth * x + last] = kMaxval;
    }
    pam_writepamrow(image, tuples, info.width, static_cast<int>(depth), kMaxval);
  }
  pm_freerow(pixels);
  pm_freerow(tuples);
}

uint64_t scanline_store_bytes() {
  const rle_header& h = run.header;
  const auto width = static_cast<uint64_t>(std::max(run.image.width, 0));
  const auto height = static_cast<uint64_t>(std::max(run.image.height, 0));
  const auto channels = static_cast<uint64_t>(std::max(h.ncolors, 0)) + (h.alpha != 0 ? 1 : 0);
  // At most 65535 x 65535 x 256 channels: no overflow.
  return width * height * channels + height * sizeof(rle_channel_set);
}

void write_gray_raster(const scanline_store& store, FILE* image, FILE* alpha) {
  const image_info& info = run.image;
  write_rows<gray_row>(
      store, image, alpha,
      [&] { pgm_writepgminit(image, info.width, info.height, kMaxval, run.options.plain); },
      [&](const rle_channel_set& row, gray_row& grays) {
        fill_grays(row[0], grays);
        pgm_writepgmrow(image, grays, info.width, kMaxval, run.options.plain);
      });
}

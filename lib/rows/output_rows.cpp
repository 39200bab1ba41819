#include "rows/output_rows.h"

#include <algorithm>
#include <array>
#include <new>

#include "row_loop.h"

namespace {

constexpr gray kMaxval = 255;

// Colormap channel k as a 256-entry table, so that the row loop needs no
// bounds checks: samples are 8-bit.
using channel_table = std::array<gray, 256>;

std::array<channel_table, 3> colormap_tables(const image_info& image) {
  const std::array<rle_map_table, 3> values = rle_map_tables(image.colormap, image.map_length);
  std::array<channel_table, 3> tables{};
  for (int k = 0; k < 3; ++k) std::copy(values[k].begin(), values[k].end(), tables[k].begin());
  return tables;
}

// The row loops below widen every sample of the image, so they are built
// twice: for AVX2, which handles twice the samples per instruction, and for
// any x86-64 processor; the program picks one when it starts. Plain pointers
// that do not alias let the compiler vectorise them.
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
  const uint8_t* c0 = row[rle_color_source(kind, 0)].data();
  const uint8_t* c1 = row[rle_color_source(kind, 1)].data();
  const uint8_t* c2 = row[rle_color_source(kind, 2)].data();
  if (rle_is_mapped(kind)) return look_up(c0, c1, c2, maps, pixels.data(), pixels.size());
  interleave(c0, c1, c2, pixels.data(), pixels.size());
}

// Samples are copied as they are, also for the mapped kinds: the alpha
// channel is not looked up in the colormap.
void fill_grays(std::span<const uint8_t> samples, gray_row& grays) {
  widen(samples.data(), grays.data(), grays.size());
}

}  // namespace

namespace {

// The conversion both kinds share: one image row (by `write_image_row`) and
// one alpha row per scanline, top row first, after the headers (by
// `write_headers`). Both give the status of the write; the first that fails
// ends the writing.
template <class WriteHeaders, class WriteImageRow>
raster_failure write_rows(const raster_settings& settings, const scanline_store& store, gray_row& alphas,
                          FILE* image, FILE* alpha, WriteHeaders&& write_headers,
                          WriteImageRow&& write_image_row) {
  const image_info& info = settings.image;
  const int plain = settings.plain;
  const bool has_alpha = settings.alpha_channel;

  if (alpha != nullptr) {
    if (const int error = pgm_writepgminit(alpha, info.width, info.height, kMaxval, plain))
      return {alpha, error};
  }
  if (image != nullptr) {
    if (const int error = write_headers()) return {image, error};
  }
  for (const rle_channel_set& row : store) {
    if (image != nullptr) {
      if (const int error = write_image_row(row)) return {image, error};
    }
    if (alpha != nullptr) {
      // An image without an alpha channel shows nothing in its alpha image:
      // the row stays as allocated, zeroed.
      if (has_alpha) fill_grays(row[RLE_ALPHA], alphas);
      if (const int error = pgm_writepgmrow(alpha, alphas, info.width, kMaxval, plain)) return {alpha, error};
    }
  }
  return {};
}

}  // namespace

row_lengths output_row_lengths(const image_info& image, const pnm_outputs& outputs) {
  const auto width = static_cast<std::size_t>(std::max(image.width, 0));
  const bool gray_kind = image.kind == KIND_GRAY;
  if (outputs.pam) return {gray_kind ? 0 : width, width * static_cast<std::size_t>(pam_depth(image)), 0};
  const std::size_t image_row = outputs.image ? width : 0;
  const std::size_t alpha_row = outputs.alpha ? width : 0;
  return {gray_kind ? 0 : image_row, gray_kind ? image_row : 0, alpha_row};
}

output_allocation allocate_output_rows(const row_lengths& lengths) {
  output_allocation result;
  try {
    result.rows.pixels.resize(lengths.pixels);
    result.rows.grays.resize(lengths.grays);
    result.rows.alphas.resize(lengths.alphas);
  } catch (const std::bad_alloc&) {
    result.rows = {};
    result.failed = true;
  }
  return result;
}

uint64_t output_rows_bytes(const row_lengths& lengths) {
  return uint64_t{lengths.pixels} * sizeof(pixel) + uint64_t{lengths.grays} * sizeof(gray) +
         uint64_t{lengths.alphas} * sizeof(gray);
}

raster_failure write_color_rows(const raster_settings& settings, const scanline_store& store,
                                output_rows& rows, FILE* image, FILE* alpha) {
  const image_info& info = settings.image;
  const auto maps = colormap_tables(info);
  return write_rows(
      settings, store, rows.alphas, image, alpha,
      [&] { return ppm_writeppminit(image, info.width, info.height, kMaxval, settings.plain); },
      [&](const rle_channel_set& row) {
        fill_pixels(row, info.kind, maps, rows.pixels);
        return ppm_writeppmrow(image, rows.pixels, info.width, kMaxval, settings.plain);
      });
}

raster_failure write_pam_rows(const raster_settings& settings, const scanline_store& store, output_rows& rows,
                              FILE* image) {
  const image_info& info = settings.image;
  const bool has_alpha = settings.alpha_channel;
  const bool gray_kind = info.kind == KIND_GRAY;
  const auto depth = static_cast<std::size_t>(pam_depth(info));
  const auto maps = colormap_tables(info);
  const auto width = static_cast<std::size_t>(info.width);
  pixel_row& pixels = rows.pixels;
  gray_row& tuples = rows.grays;

  if (const int error = pam_writepaminit(image, info.width, info.height, pam_depth(info), kMaxval,
                                         gray_kind ? "GRAYSCALE_ALPHA" : "RGB_ALPHA")) {
    return {image, error};
  }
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
    if (const int error = pam_writepamrow(image, tuples, info.width, static_cast<int>(depth), kMaxval)) {
      return {image, error};
    }
  }
  return {};
}

raster_failure write_gray_rows(const raster_settings& settings, const scanline_store& store,
                               output_rows& rows, FILE* image, FILE* alpha) {
  const image_info& info = settings.image;
  return write_rows(
      settings, store, rows.alphas, image, alpha,
      [&] { return pgm_writepgminit(image, info.width, info.height, kMaxval, settings.plain); },
      [&](const rle_channel_set& row) {
        fill_grays(row[0], rows.grays);
        return pgm_writepgmrow(image, rows.grays, info.width, kMaxval, settings.plain);
      });
}

/*
 * Turns scanlines into the bytes a PNG deflates: for each row a filter byte, then its pixels. A
 * caller settles the form first, sizes its buffer from that form with png_filtered_bytes, then has
 * png_image_rows or png_alpha_rows fill it. Both run filter_rows, which asks a callback for a
 * row's unfiltered pixels and passes them to filter_row with the row before. One-byte pixels are
 * filtered straight from where they lie; wider ones are built in scratch space first.
 */
#include "png/rows.h"

#include <algorithm>
#include <new>
#include <utility>

#include "image.h"
#include "png/filter.h"

namespace {

// Filters every row that `row_bytes` gives (top row first, `stride` bytes
// each) into `filtered`.
template <class RowBytes>
void filter_rows(const scanline_store& store, std::size_t stride, std::size_t bpp, bool palette,
                 std::span<uint8_t> filtered, RowBytes&& row_bytes) {
  std::vector<uint8_t> above(stride, 0);
  // Room for two rows, because a built row is still read as the row above while the next one is
  // being built. One-byte pixels need none: their callbacks return memory that outlives the loop.
  std::vector<uint8_t> scratch(bpp == 1 ? 0 : 2 * stride);
  std::span<uint8_t> current{scratch.data(), scratch.empty() ? 0 : stride};
  std::span<uint8_t> previous{scratch.empty() ? nullptr : scratch.data() + stride,
                              scratch.empty() ? 0 : stride};
  std::span<const uint8_t> last_row = above;
  // Row y starts at y * (stride + 1): for 4 RGB pixels the stride is 12, so row 2 starts at byte
  // 26. The buffer is sized from the image's height but the loop follows the store, so the two
  // must agree for subspan to stay in bounds.
  for (std::size_t y = 0; y < store.size(); ++y) {
    const std::span<const uint8_t> row = row_bytes(store[y], current);
    filter_row(row, last_row, bpp, palette, filtered.subspan(y * (stride + 1), stride + 1));
    last_row = row;
    // A row built in scratch space must outlive the next row's filtering.
    if (row.data() == current.data()) std::swap(current, previous);
  }
}

// The palette of a one-channel mapped image: its colormap, as far as the
// highest index any pixel uses, so that every pixel's index is its own.
std::vector<std::array<uint8_t, 3>> palette_of(const scanline_store& store, const image_info& image) {
  // Starting from 0 leaves at least one entry even when no row has samples. png_image_rows relies
  // on this, taking a non-empty palette as the sign of a palette PNG. A highest index of 17 gives
  // 18 entries.
  uint8_t highest = 0;
  for (const rle_channel_set& row : store) {
    const auto samples = row[0];
    if (!samples.empty()) highest = std::max(highest, *std::max_element(samples.begin(), samples.end()));
  }
  std::vector<std::array<uint8_t, 3>> palette(static_cast<std::size_t>(highest) + 1);
  for (std::size_t v = 0; v < palette.size(); ++v) {
    const auto n = static_cast<int32_t>(v);
    palette[v] = {colormap_value(image, 0, n), colormap_value(image, 1, n), colormap_value(image, 2, n)};
  }
  return palette;
}

// The colour samples of one scanline as PNG pixels of `bpp` bytes (3, or 4
// with alpha), looked up in `maps` for the mapped kinds; the alpha sample is
// the channel's, or opaque.
void fill_color(const rle_channel_set& row, const image_info& image, const png_maps& maps, std::size_t bpp,
                std::span<uint8_t> out) {
  const auto width = static_cast<std::size_t>(image.width);
  // Should two sources be the same channel, restrict still holds, since these bytes are only read;
  // `out` must not overlap them.
  const uint8_t* __restrict c0 = row[rle_color_source(image.kind, 0)].data();
  const uint8_t* __restrict c1 = row[rle_color_source(image.kind, 1)].data();
  const uint8_t* __restrict c2 = row[rle_color_source(image.kind, 2)].data();
  uint8_t* __restrict pixels = out.data();
  if (image.kind == KIND_RGB) {
    for (std::size_t x = 0; x < width; ++x) {
      pixels[bpp * x] = c0[x];
      pixels[bpp * x + 1] = c1[x];
      pixels[bpp * x + 2] = c2[x];
    }
  } else {
    for (std::size_t x = 0; x < width; ++x) {
      pixels[bpp * x] = maps[0][c0[x]];
      pixels[bpp * x + 1] = maps[1][c1[x]];
      pixels[bpp * x + 2] = maps[2][c2[x]];
    }
  }
  if (bpp == 4) {
    if (row.has_alpha()) {
      const uint8_t* __restrict a = row[RLE_ALPHA].data();
      for (std::size_t x = 0; x < width; ++x) pixels[4 * x + 3] = a[x];
    } else {
      for (std::size_t x = 0; x < width; ++x) pixels[4 * x + 3] = 255;
    }
  }
}

// Gray goes to the even bytes and alpha to the odd ones: pixel 5 fills bytes 10 and 11.
void fill_gray_alpha(const rle_channel_set& row, std::size_t width, std::span<uint8_t> out) {
  const uint8_t* __restrict g = row[0].data();
  uint8_t* __restrict pixels = out.data();
  for (std::size_t x = 0; x < width; ++x) pixels[2 * x] = g[x];
  if (row.has_alpha()) {
    const uint8_t* __restrict a = row[RLE_ALPHA].data();
    for (std::size_t x = 0; x < width; ++x) pixels[2 * x + 1] = a[x];
  } else {
    for (std::size_t x = 0; x < width; ++x) pixels[2 * x + 1] = 255;
  }
}

}  // namespace

std::optional<std::string> png_size_refusal(const image_info& image) {
  if (image.width > 0 && image.height > 0) return std::nullopt;
  return "a PNG cannot hold an image of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
         " pixels";
}

// Both png_image_form and png_buffer_bytes ask this, so the form and the memory estimate agree.
bool png_uses_palette(const image_info& image, bool with_alpha) {
  return image.kind == KIND_MAPPED && !with_alpha;
}

png_form png_image_form(const png_settings& settings, const scanline_store& store) {
  const image_info& info = settings.image;
  const bool with_alpha = settings.with_alpha;
  png_form form;
  if (info.kind == KIND_GRAY) {
    if (with_alpha) form.color_type = png_color_type::gray_alpha, form.bpp = 2;
  } else if (png_uses_palette(info, with_alpha)) {
    // bpp keeps its default of 1, which makes png_row_pixels hand back the stored indices
    // unchanged.
    form.color_type = png_color_type::palette;
    form.palette = palette_of(store, info);
  } else {
    form.color_type = with_alpha ? png_color_type::rgb_alpha : png_color_type::rgb;
    form.bpp = with_alpha ? 4 : 3;
  }
  return form;
}

png_form png_alpha_form() { return png_form{}; }

std::size_t png_filtered_bytes(const png_settings& settings, const png_form& form) {
  // A negative size counts as 0 instead of wrapping to a huge one. For 4x3 RGB the result is 3 *
  // (4 * 3 + 1) = 39 bytes.
  const auto width = static_cast<std::size_t>(std::max(settings.image.width, 0));
  const auto height = static_cast<std::size_t>(std::max(settings.image.height, 0));
  return height * (width * form.bpp + 1);
}

png_maps png_maps_of(const image_info& image) {
  // Filling the tables once spares fill_color a colormap_value call per sample.
  png_maps maps{};
  for (int k = 0; k < 3; ++k) {
    for (int v = 0; v < 256; ++v) maps[k][v] = colormap_value(image, k, v);
  }
  return maps;
}

std::span<const uint8_t> png_row_pixels(const image_info& image, const png_form& form, const png_maps& maps,
                                        const rle_channel_set& row, std::span<uint8_t> scratch) {
  // Gray and palette rows are the store's own.
  if (form.bpp == 1) return row[0];
  // Plain gray has returned above, so a gray image here carries alpha, at 2 bytes a pixel.
  if (image.kind == KIND_GRAY) {
    fill_gray_alpha(row, static_cast<std::size_t>(image.width), scratch);
  } else {
    fill_color(row, image, maps, form.bpp, scratch);
  }
  return scratch;
}

bool png_image_rows(const png_settings& settings, const png_form& form, const scanline_store& store,
                    std::span<uint8_t> filtered) {
  try {
    const image_info& info = settings.image;
    const png_maps maps = png_maps_of(info);
    const std::size_t bpp = form.bpp;
    filter_rows(store, static_cast<std::size_t>(info.width) * bpp, bpp, !form.palette.empty(), filtered,
                [&](const rle_channel_set& row, std::span<uint8_t> scratch) {
                  return png_row_pixels(info, form, maps, row, scratch);
                });
  } catch (const std::bad_alloc&) {
    // write_image_png turns this back into std::bad_alloc.
    return false;
  }
  return true;
}

bool png_alpha_rows(const png_settings& settings, const scanline_store& store, std::span<uint8_t> filtered) {
  try {
    const auto width = static_cast<std::size_t>(settings.image.width);
    // One shared row of zeros serves every row without alpha. It is left empty when alpha_channel
    // is set, so every row of the store must then have alpha.
    const std::vector<uint8_t> zeros(settings.alpha_channel ? 0 : width, 0);
    filter_rows(store, width, 1, false, filtered, [&](const rle_channel_set& row, std::span<uint8_t>) {
      return row.has_alpha() ? std::span<const uint8_t>(row[RLE_ALPHA]) : std::span<const uint8_t>(zeros);
    });
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

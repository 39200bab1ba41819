// A PNG's form and its filtered rows: what its image data holds before it is
// deflated, for every PNG writer (the converter's and migration's, which
// deflate with libdeflate; the browser's page, which deflates with the
// browser). Touches no state of any program's run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image.h"
#include "rows/scanlines.h"

inline constexpr int kPngDefaultLevel = 6;

// What the PNG of an image takes besides its rows.
struct png_settings {
  image_info image;
  bool alpha_channel = false;    // the image has one
  bool with_alpha = false;       // the PNG carries alpha: the image's, or opaque
  int level = kPngDefaultLevel;  // deflate level, 0-9
};

// The colour types of the PNG header, by their numbers in the format.
enum class png_color_type : uint8_t { gray = 0, rgb = 2, palette = 3, gray_alpha = 4, rgb_alpha = 6 };

// What one PNG holds: its colour type, the bytes of a pixel, and its
// palette (red, green, blue), for a palette PNG.
struct png_form {
  png_color_type color_type = png_color_type::gray;
  std::size_t bpp = 1;
  std::vector<std::array<uint8_t, 3>> palette;
};

// Why no PNG can hold the image: "a PNG cannot hold an image of 0x5
// pixels"; nothing when one can.
std::optional<std::string> png_size_refusal(const image_info& image);

// Whether the PNG of the image is a palette PNG: a one-channel colour-mapped
// image written without alpha, whose at most 256 colours a palette holds.
bool png_uses_palette(const image_info& image, bool with_alpha);

// The form of the PNG of the image of `settings`, loaded into `store`; of
// its alpha image, a grayscale PNG.
png_form png_image_form(const png_settings& settings, const scanline_store& store);
png_form png_alpha_form();

// Colormap channels 0-2 as tables of every 8-bit sample, for an image of
// a mapped kind.
using png_maps = std::array<std::array<uint8_t, 256>, 3>;
png_maps png_maps_of(const image_info& image);

// One scanline as the unfiltered pixels of a PNG of `form` (not the alpha
// image's): the row's own samples for gray and palette, otherwise built in
// `scratch` (width x form.bpp bytes).
std::span<const uint8_t> png_row_pixels(const image_info& image, const png_form& form, const png_maps& maps,
                                        const rle_channel_set& row, std::span<uint8_t> scratch);

// Bytes of the filtered rows of a PNG of `form` (each row's filter byte
// and pixels) for the image of `settings`.
std::size_t png_filtered_bytes(const png_settings& settings, const png_form& form);

// Fills `filtered` (png_filtered_bytes) with the filtered rows, top row
// first, of the PNG of the image loaded into `store`, of `form`
// (png_image_form); of its alpha image (zeros for an image without alpha).
// False when the memory they need beside `filtered` cannot be had.
[[nodiscard]] bool png_image_rows(const png_settings& settings, const png_form& form,
                                  const scanline_store& store, std::span<uint8_t> filtered);
[[nodiscard]] bool png_alpha_rows(const png_settings& settings, const scanline_store& store,
                                  std::span<uint8_t> filtered);

#include "png/writer.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "anymap.h"
#include "rle/header.h"
#include "run.h"

namespace {

// libpng reports through these and never returns from an error: the run
// ends as it does for any other failed write, with nothing to unwind.
[[noreturn]] void png_failed(png_structp, png_const_charp message) { pm_error("cannot write a PNG: %s", message); }
void png_warned(png_structp, png_const_charp) {}

void png_put(png_structp png, png_bytep bytes, png_size_t count) {
  pm_writebytes(static_cast<FILE*>(png_get_io_ptr(png)), {bytes, count});
}
// The stream is flushed once the image is written, as for every format.
void png_flush_nothing(png_structp) {}

// One PNG being written, and its rows' form.
class png_target {
 public:
  explicit png_target(FILE* stream) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
    if (png_ == nullptr) pm_error("out of memory: cannot start a PNG");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) pm_error("out of memory: cannot start a PNG");
    png_set_write_fn(png_, stream, png_put, png_flush_nothing);
  }
  png_target(const png_target&) = delete;
  png_target& operator=(const png_target&) = delete;
  ~png_target() { png_destroy_write_struct(&png_, &info_); }

  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Writes the signature, the header, the palette (when given) and the texts.
void begin(const png_target& target, int color_type, std::span<const png_color> palette,
           std::span<const png_note> notes) {
  png_structp png = target.png();
  png_infop info = target.info();
  const image_info& image = run.image;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (run.options.compression) png_set_compression_level(png, *run.options.compression);
  // Fewer, larger IDAT chunks: 12 bytes of framing every 64 KiB, not every 8.
  png_set_compression_buffer_size(png, 1 << 16);

  // libpng copies the texts; it takes them through non-const pointers.
  std::vector<std::string> keys;
  std::vector<std::string> texts;
  std::vector<png_text> chunks(notes.size());
  keys.reserve(notes.size());
  texts.reserve(notes.size());
  static char no_language[] = "";
  for (std::size_t i = 0; i < notes.size(); ++i) {
    keys.push_back(notes[i].keyword);
    texts.push_back(notes[i].text);
    png_text& chunk = chunks[i];
    chunk.key = keys.back().data();
    chunk.text = texts.back().data();
    chunk.text_length = texts.back().size();
    if (notes[i].international) {
      chunk.compression = PNG_ITXT_COMPRESSION_NONE;
      chunk.itxt_length = texts.back().size();
      chunk.text_length = 0;
      chunk.lang = no_language;
      chunk.lang_key = no_language;
    } else {
      chunk.compression = PNG_TEXT_COMPRESSION_NONE;
    }
  }
  if (!chunks.empty()) png_set_text(png, info, chunks.data(), static_cast<int>(chunks.size()));
  png_write_info(png, info);
}

// The palette of a one-channel mapped image: its colormap, as far as the
// highest index any pixel uses, so that every pixel's index is its own.
std::vector<png_color> palette_of(const scanline_store& store) {
  uint8_t highest = 0;
  for (const rle_channel_set& row : store) {
    const auto samples = row[0];
    if (!samples.empty()) highest = std::max(highest, *std::max_element(samples.begin(), samples.end()));
  }
  std::vector<png_color> palette(static_cast<std::size_t>(highest) + 1);
  for (std::size_t v = 0; v < palette.size(); ++v) {
    const auto n = static_cast<int32_t>(v);
    palette[v] = {colormap_value(run.image, 0, n), colormap_value(run.image, 1, n), colormap_value(run.image, 2, n)};
  }
  return palette;
}

using byte_table = std::array<uint8_t, 256>;

// The colour samples of one scanline as PNG pixels of `depth` bytes (3, or 4
// with alpha), from the store's channels, looked up in `maps` for the mapped
// kinds; the alpha sample is the channel's, or opaque.
void fill_color(const rle_channel_set& row, const std::array<byte_table, 3>& maps, std::size_t depth,
                std::span<uint8_t> out) {
  const image_info& image = run.image;
  const auto width = static_cast<std::size_t>(image.width);
  const uint8_t* __restrict c0 = row[0].data();
  const uint8_t* __restrict c1 = image.kind == KIND_MAPPED ? c0 : row[1].data();
  const uint8_t* __restrict c2 = image.kind == KIND_MAPPED ? c0 : row[2].data();
  uint8_t* __restrict pixels = out.data();
  if (image.kind == KIND_RGB) {
    for (std::size_t x = 0; x < width; ++x) {
      pixels[depth * x] = c0[x];
      pixels[depth * x + 1] = c1[x];
      pixels[depth * x + 2] = c2[x];
    }
  } else {
    for (std::size_t x = 0; x < width; ++x) {
      pixels[depth * x] = maps[0][c0[x]];
      pixels[depth * x + 1] = maps[1][c1[x]];
      pixels[depth * x + 2] = maps[2][c2[x]];
    }
  }
  if (depth == 4) {
    if (row.has_alpha()) {
      const uint8_t* __restrict a = row[RLE_ALPHA].data();
      for (std::size_t x = 0; x < width; ++x) pixels[4 * x + 3] = a[x];
    } else {
      for (std::size_t x = 0; x < width; ++x) pixels[4 * x + 3] = 255;
    }
  }
}

void fill_gray_alpha(const rle_channel_set& row, std::span<uint8_t> out) {
  const auto width = static_cast<std::size_t>(run.image.width);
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

bool png_uses_palette(const image_info& image, bool with_alpha) { return image.kind == KIND_MAPPED && !with_alpha; }

void write_png_raster(const scanline_store& store, FILE* image, FILE* alpha, std::span<const png_note> notes) {
  const image_info& info = run.image;
  const bool has_alpha = run.header.alpha != 0;
  const bool with_alpha = has_alpha || run.options.withalpha != 0;
  const auto width = static_cast<std::size_t>(info.width);

  // Everything as large as a row is had before the first byte is written.
  std::vector<uint8_t> zeros;
  if (alpha != nullptr && !has_alpha) zeros.assign(width, 0);
  std::array<byte_table, 3> maps{};
  for (int k = 0; k < 3; ++k) {
    for (int v = 0; v < 256; ++v) maps[k][v] = colormap_value(info, k, v);
  }
  int color_type = PNG_COLOR_TYPE_GRAY;
  std::size_t depth = 1;
  std::vector<png_color> palette;
  if (info.kind == KIND_GRAY) {
    if (with_alpha) color_type = PNG_COLOR_TYPE_GRAY_ALPHA, depth = 2;
  } else if (png_uses_palette(info, with_alpha)) {
    if (image != nullptr) palette = palette_of(store);
    color_type = PNG_COLOR_TYPE_PALETTE;
  } else {
    color_type = with_alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    depth = with_alpha ? 4 : 3;
  }
  // Gray and palette rows go to the encoder straight from the store.
  std::vector<uint8_t> pixels(depth > 1 && image != nullptr ? width * depth : 0);

  std::optional<png_target> alpha_png;
  std::optional<png_target> image_png;
  if (alpha != nullptr) {
    alpha_png.emplace(alpha);
    begin(*alpha_png, PNG_COLOR_TYPE_GRAY, {}, notes);
  }
  if (image != nullptr) {
    image_png.emplace(image);
    begin(*image_png, color_type, palette, notes);
  }
  for (const rle_channel_set& row : store) {
    if (image_png) {
      const uint8_t* bytes = pixels.data();
      if (depth == 1) {
        bytes = row[0].data();
      } else if (info.kind == KIND_GRAY) {
        fill_gray_alpha(row, pixels);
      } else {
        fill_color(row, maps, depth, pixels);
      }
      png_write_row(image_png->png(), bytes);
    }
    if (alpha_png) png_write_row(alpha_png->png(), has_alpha ? row[RLE_ALPHA].data() : zeros.data());
  }
  if (alpha_png) png_write_end(alpha_png->png(), nullptr);
  if (image_png) png_write_end(image_png->png(), nullptr);
}

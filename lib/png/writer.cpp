#include "png/writer.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "anymap.h"
#include "image.h"
#include "rle_block.h"

static_assert(static_cast<int>(png_color_type::gray) == PNG_COLOR_TYPE_GRAY &&
              static_cast<int>(png_color_type::rgb) == PNG_COLOR_TYPE_RGB &&
              static_cast<int>(png_color_type::palette) == PNG_COLOR_TYPE_PALETTE &&
              static_cast<int>(png_color_type::gray_alpha) == PNG_COLOR_TYPE_GRAY_ALPHA &&
              static_cast<int>(png_color_type::rgb_alpha) == PNG_COLOR_TYPE_RGB_ALPHA);

namespace {

// libpng failed: it fails only for want of memory, or for an image it
// cannot hold.
struct png_failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// libpng never returns from an error: it is thrown past libpng's frames
// (built with unwind tables) to the caller, which has nothing of libpng's
// to unwind but the state png_chunks frees.
[[noreturn]] void png_failed(png_structp, png_const_charp message) { throw png_failure(message); }
void png_warned(png_structp, png_const_charp) {}

// Where libpng's bytes go: after a failed write, nowhere, the failure kept
// for the caller.
struct png_output {
  png_sink sink;
  int error = 0;
};

void png_put(png_structp png, png_bytep bytes, png_size_t count) {
  auto* const output = static_cast<png_output*>(png_get_io_ptr(png));
  if (output->error == 0) output->error = output->sink.put(output->sink.context, {bytes, count});
}
// The stream is flushed once the image is written, as for every format.
void png_flush_nothing(png_structp) {}

// libpng writes the chunks around the image data: the signature, the header,
// the palette and the texts before it, the end after it.
class png_chunks {
 public:
  explicit png_chunks(png_output& output) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
    if (png_ == nullptr) throw std::bad_alloc();
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) {
      png_destroy_write_struct(&png_, nullptr);
      throw std::bad_alloc();
    }
    png_set_write_fn(png_, &output, png_put, png_flush_nothing);
  }
  png_chunks(const png_chunks&) = delete;
  png_chunks& operator=(const png_chunks&) = delete;
  ~png_chunks() { png_destroy_write_struct(&png_, &info_); }

  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

struct compressor_deleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Memory for the filtered rows and the deflated stream, not zeroed: each
// byte is written before it is read. The whole image's filtered rows are
// large enough for large pages to matter.
rle_block large_buffer(std::size_t bytes) {
  rle_block block = rle_large_block(bytes);
  if (!block) throw std::bad_alloc();
  return block;
}

// Writes the signature, the header, the palette (when there is one) and the
// texts.
void write_head(const png_chunks& chunks, const image_info& image, const png_form& form,
                std::span<const png_note> notes) {
  png_structp png = chunks.png();
  png_infop info = chunks.info();
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               static_cast<int>(form.color_type), PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!form.palette.empty()) {
    std::vector<png_color> palette(form.palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) {
      palette[i] = {form.palette[i][0], form.palette[i][1], form.palette[i][2]};
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  // libpng copies the texts, taking them through non-const pointers.
  std::vector<std::string> keys;
  std::vector<std::string> texts;
  std::vector<png_text> chunk_texts(notes.size());
  keys.reserve(notes.size());
  texts.reserve(notes.size());
  std::array<char, 1> no_language{};
  for (std::size_t i = 0; i < notes.size(); ++i) {
    keys.push_back(notes[i].keyword);
    texts.push_back(notes[i].text);
    png_text& text = chunk_texts[i];
    text.key = keys.back().data();
    text.text = texts.back().data();
    if (notes[i].international) {
      text.compression = PNG_ITXT_COMPRESSION_NONE;
      text.itxt_length = texts.back().size();
      text.lang = no_language.data();
      text.lang_key = no_language.data();
    } else {
      text.compression = PNG_TEXT_COMPRESSION_NONE;
      text.text_length = texts.back().size();
    }
  }
  if (!chunk_texts.empty()) png_set_text(png, info, chunk_texts.data(), static_cast<int>(chunk_texts.size()));
  png_write_info(png, info);
}

// A zlib stream of `size` bytes.
struct compressed_data {
  rle_block bytes;
  std::size_t size = 0;
};

// The filtered rows that `filter` writes, `size` bytes, deflated into one
// zlib stream.
template <class Filter>
compressed_data image_data(std::size_t size, int level, Filter&& filter) {
  // libdeflate takes the whole stream at once: it deflates the filtered rows
  // in a fraction of zlib's time, and smaller.
  const rle_block filtered = large_buffer(size);
  filter(std::span<uint8_t>(filtered.get(), size));
  const std::unique_ptr<libdeflate_compressor, compressor_deleter> compressor(
      libdeflate_alloc_compressor(level));
  if (!compressor) throw std::bad_alloc();
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), size);
  compressed_data compressed{large_buffer(bound), 0};
  compressed.size =
      libdeflate_zlib_compress(compressor.get(), filtered.get(), size, compressed.bytes.get(), bound);
  return compressed;
}

// Writes one PNG: head, image data in chunks of at most 1 MiB, end.
// Returns 0 or the errno of the first failed write.
int write_png(png_sink sink, const image_info& image, const png_form& form, std::span<const png_note> notes,
              std::span<const uint8_t> data) {
  png_output output{sink, 0};
  const png_chunks chunks(output);
  write_head(chunks, image, form, notes);
  constexpr std::size_t piece = std::size_t{1} << 20;
  static constexpr png_byte idat[5] = "IDAT";
  static constexpr png_byte iend[5] = "IEND";
  for (std::size_t at = 0; at < data.size(); at += piece) {
    png_write_chunk(chunks.png(), idat, data.data() + at, std::min(piece, data.size() - at));
  }
  png_write_chunk(chunks.png(), iend, nullptr, 0);
  return output.error;
}

// Runs `write`, which gives the sink's error number, with every other way
// it can fail given back as a value.
template <class Write>
png_result outcome(Write&& write) {
  png_result result;
  try {
    result.write_error = write();
  } catch (const png_failure& failure) {
    result.failure = failure.what();
  } catch (const std::bad_alloc&) {
    result.out_of_memory = true;
  }
  return result;
}

int put_on_stream(void* stream, std::span<const uint8_t> bytes) {
  return pm_writebytes(static_cast<FILE*>(stream), bytes);
}

}  // namespace

png_sink png_file_sink(FILE* stream) { return {put_on_stream, stream}; }

png_result write_image_png(const png_settings& settings, const scanline_store& store, png_sink sink,
                           std::span<const png_note> notes) {
  return outcome([&] {
    const png_form form = png_image_form(settings, store);
    const auto data =
        image_data(png_filtered_bytes(settings, form), settings.level, [&](std::span<uint8_t> out) {
          if (!png_image_rows(settings, form, store, out)) throw std::bad_alloc();
        });
    return write_png(sink, settings.image, form, notes, {data.bytes.get(), data.size});
  });
}

png_result write_alpha_png(const png_settings& settings, const scanline_store& store, png_sink sink,
                           std::span<const png_note> notes) {
  return outcome([&] {
    const png_form form = png_alpha_form();
    const auto data =
        image_data(png_filtered_bytes(settings, form), settings.level, [&](std::span<uint8_t> out) {
          if (!png_alpha_rows(settings, store, out)) throw std::bad_alloc();
        });
    return write_png(sink, settings.image, form, notes, {data.bytes.get(), data.size});
  });
}

uint64_t png_buffer_bytes(const png_settings& settings, bool image, bool alpha) {
  const image_info& info = settings.image;
  const bool with_alpha = settings.with_alpha;
  uint64_t bpp = 0;
  if (image) bpp = info.kind == KIND_GRAY || png_uses_palette(info, with_alpha) ? 1 : 3;
  if (image && with_alpha) ++bpp;
  if (alpha) bpp = std::max<uint64_t>(bpp, 1);
  const auto width = static_cast<uint64_t>(std::max(info.width, 0));
  const auto height = static_cast<uint64_t>(std::max(info.height, 0));
  // At most 65535 x 65535 x 4 bytes: no overflow. The deflated stream is
  // given room for the worst case, a little more than its input.
  const uint64_t filtered = height * (width * bpp + 1);
  return filtered + filtered + filtered / 64 + kPngFixedBytes;
}

// PNG output: an image loaded into a scanline store, or its alpha image, as
// a PNG handed to a caller's sink. Touches no state of any program: several
// threads may write PNGs at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "png/rows.h"
#include "png/text.h"
#include "rows/scanlines.h"

// Where a PNG's bytes go, in order: `put` takes each piece and returns 0,
// or an error number (errno), after which it is handed nothing more.
struct png_sink {
  int (*put)(void* context, std::span<const uint8_t> bytes) = nullptr;
  void* context = nullptr;
};

// A sink that writes to `stream`, the error number of a failed write being
// the anymap library's (pm_writebytes).
png_sink png_file_sink(FILE* stream);

// How writing a PNG ended: written whole when all three are empty.
struct png_result {
  int write_error = 0;         // the sink's error number from its first failed write
  bool out_of_memory = false;  // the rows, the deflated stream or libpng's state could not be had
  std::string failure;         // what libpng refused (it fails only for an image it cannot hold)
};

// The PNG of the image of `settings`, loaded into `store`, into `sink`; of
// its alpha channel alone, as a grayscale PNG (zeros where the image has
// none). Each carries `notes` as text chunks before its image data. After
// a failure nothing more reaches the sink.
[[nodiscard]] png_result write_image_png(const png_settings& settings, const scanline_store& store,
                                         png_sink sink, std::span<const png_note> notes);
[[nodiscard]] png_result write_alpha_png(const png_settings& settings, const scanline_store& store,
                                         png_sink sink, std::span<const png_note> notes);

// What writing a PNG takes whatever the image: libdeflate's compressor and
// libpng's state, with room to spare.
inline constexpr uint64_t kPngFixedBytes = uint64_t{1} << 20;

// Bytes of memory the PNGs of the image of `settings` take while they are
// written, besides the scanline store: the filtered rows and the deflated
// stream of the larger of the image (when `image`) and its alpha image
// (when `alpha`): they are written one after the other.
uint64_t png_buffer_bytes(const png_settings& settings, bool image, bool alpha);

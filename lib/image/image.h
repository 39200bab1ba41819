// What the programs make of an image's header: the image they convert (its
// size, kind and colormap), whether they convert it at all, and the header
// report that rleconv -verbose prints. Every program, the Python module and
// the page take these from here, so that each says the same of an image.
// Calls that build and return text may throw std::bad_alloc, as any C++ string does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "rle.h"

struct image_info {
  int32_t width = 0;
  int32_t height = 0;
  image_kind kind = KIND_GRAY;
  std::span<const uint16_t> colormap;  // the header's colormap, mapped kinds only
  int32_t map_length = 0;              // entries per colormap channel, mapped kinds only
};

// Fills `image` from a header that has been read: size, kind and colormap.
// False, with `image` only partly filled, when the converter cannot handle
// the image (its channel counts or its alpha flag).
bool describe_image(const rle_header& header, image_info& image);

// The 8-bit value of `sample` in colormap channel `channel` of a mapped image:
// the upper byte of the entry, or 0 where the entry lies outside the map.
uint8_t colormap_value(const image_info& image, int channel, int32_t sample);

// Why the converter does not convert the image `header` describes, in the
// long-standing words every program and the module give ("ncolors = 2,
// ncmap = 0, I don't know how to handle this!"), without a line end; nothing
// for an image it converts.
std::optional<std::string> kind_refusal(const rle_header& header);

// How the header report shows a comment's control characters (bytes below
// 0x20 but tab, 0x7F, and the C1 characters, see shown_comment): sent as
// they are, or as visible escapes such as "\x1b", for a terminal, where they
// would act as commands.
enum class controls { sent, shown };

// The header report of rleconv -verbose, line ends included: size, kind,
// alpha, background and comments. For an image the converter does not
// convert it ends with kind_refusal's line, after the lines that come
// before the refusal (the size, and the kind where there is one).
std::string header_report_text(const rle_header& header, controls comments);

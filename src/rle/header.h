#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "run.h"

// The kind of image that a header describes, or nothing when the converter
// cannot handle its pair of channel counts.
std::optional<image_kind> kind_of(const rle_header& header);

// Fills `image` from a header that has been read: size, kind and colormap.
// False, with `image` only partly filled, when the converter cannot handle
// the image (its channel counts or its alpha flag). Ends nothing and prints
// nothing, so that callers which must not exit can use it.
bool describe_image(const rle_header& header, image_info& image);

// Prints the header report of an image that describe_image accepted.
void report_header(FILE* out, const rle_header& header, const image_info& image);

// Reads the RLE header from `input` into run.header, fills run.image and
// prints the header report when asked. An image the converter cannot handle
// ends the run with status 255.
void inspect_header(FILE* input);

// The 8-bit value of `sample` in colormap channel `channel` of a mapped image:
// the upper byte of the entry, or 0 where the entry lies outside the map.
uint8_t colormap_value(const image_info& image, int channel, int32_t sample);

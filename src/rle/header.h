#pragma once

#include <cstdint>
#include <cstdio>

#include "run.h"

// Reads the RLE header from `input` into run.header, fills run.image and
// prints the header report when asked. An image the converter cannot handle
// ends the run with status 255.
void inspect_header(FILE* input);

// The 8-bit value of `sample` in colormap channel `channel` of a mapped image:
// the upper byte of the entry, or 0 where the entry lies outside the map.
uint8_t colormap_value(const image_info& image, int channel, int32_t sample);

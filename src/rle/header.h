#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "run.h"

// Fills `image` from a header that has been read: size, kind and colormap.
// False, with `image` only partly filled, when the converter cannot handle
// the image (its channel counts or its alpha flag). Ends nothing and prints
// nothing, so that callers which must not exit can use it.
bool describe_image(const rle_header& header, image_info& image);

// How the header report shows a comment's control characters (bytes below
// 0x20 but tab, 0x7F, and the C1 characters, see shown_comment): sent as
// they are, or as visible escapes such as "\x1b", for a terminal, where they
// would act as commands.
enum class controls { sent, shown };

// Fills `image` from `header`, which holds a header just read, and prints
// the header report on `report` when `reports`. For an image the converter
// cannot handle it prints the long-standing message on `report` whether
// `reports` or not, and returns false. Touches no state of the run.
bool header_report(FILE* report, const rle_header& header, image_info& image, bool reports,
                   controls comments);

// The 8-bit value of `sample` in colormap channel `channel` of a mapped image:
// the upper byte of the entry, or 0 where the entry lies outside the map.
uint8_t colormap_value(const image_info& image, int channel, int32_t sample);

// The kinds of image the converter handles, told apart by a header's channel
// counts; the checker reports an image of any other kind as one the converter
// does not convert.
#pragma once

#include <optional>

#include "rle.h"
#include "run.h"

// The kind of image that a header describes, or nothing when the converter
// cannot handle its pair of channel counts.
std::optional<image_kind> kind_of(const rle_header& header);

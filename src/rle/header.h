#pragma once

#include <cstdio>

#include "image.h"
#include "run.h"

// Fills `image` from `header`, which holds a header just read, and prints
// the header report on `report` when `reports`. For an image the converter
// cannot handle it prints the long-standing message on `report` whether
// `reports` or not, and returns false. Touches no state of the run.
bool header_report(FILE* report, const rle_header& header, image_info& image, bool reports,
                   controls comments);

/*
 * Looks the two channel counts up among four accepted pairs; 3 and 1, say, give nothing.
 */
#include "rle/kind.h"

std::optional<image_kind> kind_of(const rle_header& h) {
  if (h.ncolors == 1 && h.ncmap == 3) return KIND_MAPPED;
  if (h.ncolors == 3 && h.ncmap == 0) return KIND_RGB;
  if (h.ncolors == 3 && h.ncmap == 3) return KIND_RGB_MAPPED;
  if (h.ncolors == 1 && h.ncmap == 0) return KIND_GRAY;
  return std::nullopt;
}

// The scanline store: a whole image held in memory, as every writer of a
// whole image (the converter's, the migration's, the browser's page) takes
// it from the reader. Touches no state of any program's run.
#pragma once

#include <cstdint>
#include <vector>

#include "rle.h"

// The whole image, top row first: entry 0 is the top row.
using scanline_store = std::vector<rle_channel_set>;

// A store for every row of the image whose header `header` holds, `height`
// rows, its samples not yet defined. When the memory cannot be had, `failed`
// names what was missing ("scanline pointers", "pixel memory") and the
// store is empty.
struct scanline_allocation {
  scanline_store store;
  const char* failed = nullptr;
};
scanline_allocation allocate_scanlines(const rle_header& header, int32_t height);

// Bytes of memory that store takes.
uint64_t scanline_store_bytes(const rle_header& header, int32_t height);

// Reads every scanline of the image into `store`, which allocate_scanlines
// made for it.
void load_scanlines(rle_header& header, scanline_store& store);
void release_scanlines(const rle_header& header, scanline_store& store);

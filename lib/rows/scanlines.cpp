/*
 * Holds a whole image as a vector of channel sets: allocation sizes the vector, then points its
 * entries into one shared sample block; loading fills them from last to first, and release empties
 * them.
 */
#include "rows/scanlines.h"

#include <algorithm>
#include <new>

scanline_allocation allocate_scanlines(const rle_header& header, int32_t height) {
  scanline_allocation result;
  try {
    result.store.resize(static_cast<std::size_t>(std::max(height, 0)));
  } catch (const std::bad_alloc&) {
    result.failed = "scanline pointers";
    return result;
  }
  if (rle_rows_alloc(header, result.store) < 0) {
    // Swapping with an empty store also gives back the vector's own memory, which clear() would
    // keep.
    scanline_store().swap(result.store);
    result.failed = "pixel memory";
  }
  return result;
}

uint64_t scanline_store_bytes(const rle_header& header, int32_t height) {
  const auto rows = static_cast<uint64_t>(std::max(height, 0));
  return rle_rows_bytes(header, rows) + rows * sizeof(rle_channel_set);
}

void load_scanlines(rle_header& header, scanline_store& store) {
  // Rows arrive bottom first; the store holds the top row first.
  for (auto row = store.rbegin(); row != store.rend(); ++row) rle_getrow(header, *row);
}

void release_scanlines(const rle_header& header, scanline_store& store) {
  for (rle_channel_set& entry : store) rle_row_free(header, entry);
  scanline_store().swap(store);
}

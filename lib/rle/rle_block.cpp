#include "rle_block.h"

#include <algorithm>
#include <cstdint>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

rle_block rle_large_block(std::size_t bytes) {
  void* memory = nullptr;
  if (bytes >= rle_large_page && bytes <= SIZE_MAX - rle_large_page) {
    const std::size_t rounded = (bytes + rle_large_page - 1) / rle_large_page * rle_large_page;
    memory = std::aligned_alloc(rle_large_page, rounded);
#ifdef MADV_HUGEPAGE
    if (memory != nullptr) madvise(memory, rounded, MADV_HUGEPAGE);
#endif
  } else if (bytes < rle_large_page) {
    // A size too close to SIZE_MAX to round is refused here, not handed to
    // malloc, which a sanitizer's allocator may abort on.
    memory = std::malloc(std::max<std::size_t>(bytes, 1));
  }
  return rle_block(static_cast<uint8_t*>(memory));
}

// Memory for whole images: the reader's scanline stores, and the buffers a
// program that embeds it fills from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// Bytes of a large page: blocks of one or more are aligned to large pages
// and rounded up to a whole number of them.
inline constexpr std::size_t rle_large_page = std::size_t{2} << 20;

struct rle_block_free {
  void operator()(uint8_t* bytes) const noexcept { std::free(bytes); }
};
using rle_block = std::unique_ptr<uint8_t[], rle_block_free>;

// `bytes` bytes of memory, not zeroed (at least one byte for 0), or null
// when they cannot be had. A block of a large page or more is aligned to
// large pages and the system is asked to back it with them (a hint, nothing
// depends on it): for a whole image, faulting in small pages took more time
// than the work done on them. Zeroing would touch every page twice, so each
// byte is for the caller to write before it reads it.
rle_block rle_large_block(std::size_t bytes);

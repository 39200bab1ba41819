// The converter's side of the memory guard: what the image of the run takes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "memory_limits.h"

// The memory that converting the image in run.image takes: its scanline
// store, its output rows, kOutputMargin and the kernel's page tables for
// all of it.
uint64_t image_memory_bytes();

// Images whose store and rows take less than this are checked against what
// was in use when last read: reading it costs several system calls, as
// much as converting a small image, and what so small an image takes is
// within the margin's reach.
inline constexpr uint64_t kFreshReading = uint64_t{1} << 20;

// Whether converting the image in run.image fits under `caps` beside what
// is in use (read anew for an image of kFreshReading or more); when it does
// not, says so in a message that begins with `about`. A store that large
// would otherwise be touched page by page until the system kills the
// process without a word.
bool store_fits_memory(std::span<memory_cap> caps, const std::string& about);

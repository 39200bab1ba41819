#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The most memory this process may have: the smallest of the machine's
// physical memory, its address-space limit and its control group's memory
// limit, where each is known. Nothing when none is.
std::optional<uint64_t> memory_available();

// Whether the scanline store of the image in run.image fits in the memory
// the process may have; when it does not, says so in a message that begins
// with `about`. A store that large would otherwise be touched page by page
// until the system kills the process without a word.
bool store_fits_memory(const std::string& about);

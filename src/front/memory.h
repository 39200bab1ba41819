#pragma once

#include <cstdint>
#include <optional>

// The most memory this process may have: the smallest of the machine's
// physical memory, its address-space limit and its control group's memory
// limit, where each is known. Nothing when none is.
std::optional<uint64_t> memory_available();

// Ends the run with a message when the scanline store of the image in
// run.image needs more memory than the process may have. A store that large
// would otherwise be touched page by page until the system kills the
// process without a word.
void refuse_store_beyond_memory();

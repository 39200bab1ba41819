// A colormap whose entries show which one a lookup took, for checking the
// colours of mapped images.
#pragma once

#include <cstdint>
#include <vector>

namespace rlefix {

// Three channels of 2^cmaplen entries, one channel after the other. Every
// entry has a lower byte that a lookup must drop. In a 256-entry map the
// upper byte is 0x77 (119) except at the marked entries: value 0 gives
// (10 20 30), value 5 gives (255 128 1), value 255 gives (91 92 93), and
// value 1 in channel 0, 2 in channel 1, 3 in channel 2 give (41 42 43). In
// shorter maps value v in channel k has the upper byte 10v + k + 1, so value
// 0 gives (1 2 3).
std::vector<uint16_t> marked_colormap(int cmaplen);

}  // namespace rlefix

/*
 * Fills a colormap by formula, with value and channel in the upper byte, then overwrites chosen
 * upper bytes when the map has 256 entries.
 */
#include "marked_colormap.h"

#include <cstddef>
#include <utility>

namespace rlefix {

std::vector<uint16_t> marked_colormap(int cmaplen) {
  const std::size_t length = std::size_t{1} << cmaplen;
  std::vector<uint16_t> map(3 * length);
  for (std::size_t i = 0; i < map.size(); ++i) {
    const std::size_t channel = i / length;
    const std::size_t value = i % length;
    // The mask matters from cmaplen 5: value 31 in channel 2 gives 313, kept as 57.
    const unsigned upper = length == 256 ? 0x77 : (10 * value + channel + 1) & 0xFF;
    map[i] = static_cast<uint16_t>(upper << 8 | ((i * 151 + 89) & 0xFF));
  }
  if (length == 256) {
    const std::pair<std::size_t, unsigned> marked[] = {
        {0, 10},   {256, 20},  {512, 30},  // value 0
        {1, 41},   {258, 42},  {515, 43},  // values 1, 2, 3 in channels 0, 1, 2
        {5, 255},  {261, 128}, {517, 1},   // value 5
        {255, 91}, {511, 92},  {767, 93},  // value 255
    };
    for (const auto& [entry, upper] : marked) {
      // Only the upper byte changes; the lower keeps its filler.
      map[entry] = static_cast<uint16_t>(upper << 8 | (map[entry] & 0xFF));
    }
  }
  return map;
}

}  // namespace rlefix

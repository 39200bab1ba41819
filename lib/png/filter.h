// PNG row filtering: each row of the image is handed to deflate as the
// difference from its neighbours that compresses best.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Filters `row` (`bpp` bytes a pixel) against `above` (the unfiltered row
// above it; all zeros for the top row) into `out`: the filter type byte,
// then row.size() bytes. `palette` rows are never filtered, as the format's
// authors advise. Otherwise the filter is chosen per row by one cheap rule:
// a row made mostly of runs of equal pixels stays unfiltered, where deflate
// finds the runs and the colours themselves again, unless about half of it
// or more repeats the row above, which Up makes zeros; any other row takes the
// filter whose output has the smallest sum of magnitudes.
void filter_row(std::span<const uint8_t> row, std::span<const uint8_t> above, std::size_t bpp, bool palette,
                std::span<uint8_t> out);

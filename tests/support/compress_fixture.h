// Compressed fixtures, made with libarchive's writing side: one stream of its
// raw format through one filter.
#pragma once

#include <archive.h>

#include <cstdint>
#include <span>
#include <vector>

namespace rlefix {

// `start`, then `repeated` written `times` over, compressed by `add_filter`
// (archive_write_add_filter_gzip and the like); empty when libarchive fails.
std::vector<uint8_t> compressed(int (*add_filter)(archive*), std::span<const uint8_t> start,
                                std::span<const uint8_t> repeated = {}, uint64_t times = 0);

// The same content as a gzip stream, made in a fraction of the time for a
// part repeated hundreds of times: the part is compressed once, from an
// empty history (zlib's full flush), and that compressed form repeated.
// Empty when zlib fails.
std::vector<uint8_t> gzip_repeated(std::span<const uint8_t> start, std::span<const uint8_t> repeated,
                                   uint64_t times);

}  // namespace rlefix

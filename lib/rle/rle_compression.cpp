// Which compression an input is in, told by its first bytes, and its name:
// what every reader of compressed inputs shares, the browser's page too,
// which decompresses with the browser and links no decompressor.
#include <algorithm>
#include <array>

#include "rle_compressed.h"

namespace {

struct signature {
  rle_compression compression;
  const char* name;
  std::array<uint8_t, RLE_SIGNATURE_BYTES> magic;
  std::size_t magic_size;
};

constexpr std::array<signature, 5> kSignatures = {{
    {rle_compression::gzip, "gzip", {0x1F, 0x8B}, 2},
    {rle_compression::compress, "compress", {0x1F, 0x9D}, 2},
    {rle_compression::bzip2, "bzip2", {'B', 'Z', 'h'}, 3},
    {rle_compression::xz, "xz", {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}, 6},
    {rle_compression::zstd, "zstd", {0x28, 0xB5, 0x2F, 0xFD}, 4},
}};

}  // namespace

const char* rle_compression_name(rle_compression compression) {
  for (const signature& s : kSignatures) {
    if (s.compression == compression) return s.name;
  }
  return nullptr;
}

rle_compression rle_compression_of(std::span<const uint8_t> start) {
  for (const signature& s : kSignatures) {
    if (start.size() >= s.magic_size &&
        std::equal(s.magic.begin(), s.magic.begin() + s.magic_size, start.begin())) {
      return s.compression;
    }
  }
  return rle_compression::none;
}

// Writes the benchmark's input images into a directory:
//
//   bench_inputs DIR [SEED]
//
// rgb-2048.rle       2048x2048 RGB: smooth gradients, noisy tiles between
//                    them, so short runs and literals alternate
// rgb-runs-4096.rle  4096x4096 RGB of long runs
// gray-4096.rle      4096x4096 grayscale, same mixture as rgb-2048
// mapped-2048.rle    2048x2048 colour-mapped (one channel, three 256-entry maps)
// small/DD/NNNNN.rle 10,000 small images, 16x16 to 64x64, gray and RGB, like
//                    rgb-2048, 100 to a directory: a collection to check
//
// The same seed gives the same files on every machine: the generator uses its
// own integer mixing instead of the standard library's distributions, whose
// results are not portable.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "rle_build.h"

namespace {

// splitmix64: a well-mixed hash of a counter, good enough for test pixels.
uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

class random_source {
 public:
  explicit random_source(uint64_t seed) : state_(seed) {}
  uint64_t next() { return mix(state_++); }
  uint32_t below(uint32_t bound) { return static_cast<uint32_t>(next() % bound); }

 private:
  uint64_t state_;
};

// A triangle wave over 0..255, so gradients turn around instead of jumping.
uint8_t triangle(uint32_t t) {
  const uint32_t phase = t % 510;
  return static_cast<uint8_t>(phase < 256 ? phase : 510 - phase);
}

// One channel of gradients whose value steps every few pixels (runs of about
// `step` samples), with about half of the 32x32 tiles carrying noise (literals).
std::vector<uint8_t> textured_plane(int size, int slope_x, int slope_y, int step, uint64_t seed) {
  constexpr int kTile = 32;
  random_source noise(seed);
  std::vector<uint8_t> plane(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const uint64_t tile = static_cast<uint64_t>(y / kTile) * 65536u + static_cast<uint64_t>(x / kTile);
      const bool noisy = (mix(seed ^ tile) & 1) != 0;
      const uint32_t base = static_cast<uint32_t>(x * slope_x + y * slope_y) / static_cast<uint32_t>(step);
      uint32_t value = triangle(base);
      if (noisy) value = std::min<uint32_t>(255, value + noise.below(8));
      plane[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)] =
          static_cast<uint8_t>(value);
    }
  }
  return plane;
}

// One channel of runs 256 to 2303 samples long, each row laid out anew.
std::vector<uint8_t> run_plane(int size, uint64_t seed) {
  random_source random(seed);
  std::vector<uint8_t> plane(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
  for (int y = 0; y < size; ++y) {
    uint8_t* row = plane.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(size);
    int x = 0;
    while (x < size) {
      const int length = std::min(size - x, 256 + static_cast<int>(random.below(2048)));
      const auto value = static_cast<uint8_t>(random.below(256));
      for (int i = 0; i < length; ++i) row[x + i] = value;
      x += length;
    }
  }
  return plane;
}

rlefix::planar_image image(int size, std::vector<std::vector<uint8_t>> channels) {
  rlefix::planar_image img;
  img.width = size;
  img.height = size;
  img.ncolors = static_cast<int>(channels.size());
  img.channels = std::move(channels);
  return img;
}

bool write(const std::string& dir, const char* name, const rlefix::header_spec& header,
           const rlefix::planar_image& img) {
  const std::string path = dir + "/" + name;
  if (!rlefix::write_file(path, rlefix::encode(header, img))) {
    std::fprintf(stderr, "bench_inputs: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bench_inputs DIR [SEED]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const uint64_t seed = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 1;

  try {
    const rlefix::header_spec plain_header{};
    bool ok =
        write(dir, "rgb-2048.rle", plain_header,
              image(2048, {textured_plane(2048, 3, 1, 16, seed + 1), textured_plane(2048, 1, 2, 12, seed + 2),
                           textured_plane(2048, 2, 3, 20, seed + 3)}));
    ok = write(dir, "rgb-runs-4096.rle", plain_header,
               image(4096,
                     {run_plane(4096, seed + 4), run_plane(4096, seed + 5), run_plane(4096, seed + 6)})) &&
         ok;
    ok = write(dir, "gray-4096.rle", plain_header, image(4096, {textured_plane(4096, 2, 1, 16, seed + 7)})) &&
         ok;

    // Map entries carry noise in their low bytes, which the conversion drops.
    rlefix::header_spec mapped_header{};
    mapped_header.ncmap = 3;
    mapped_header.cmaplen = 8;
    random_source low_bytes(seed + 8);
    for (int channel = 0; channel < 3; ++channel) {
      for (int v = 0; v < 256; ++v) {
        const auto high = static_cast<uint16_t>((v * (channel + 1) * 37) & 0xFF);
        mapped_header.colormap.push_back(static_cast<uint16_t>(high << 8 | low_bytes.below(256)));
      }
    }
    ok = write(dir, "mapped-2048.rle", mapped_header,
               image(2048, {textured_plane(2048, 1, 1, 8, seed + 9)})) &&
         ok;

    for (int i = 0; i < 10000; ++i) {
      char folder[16];
      char name[16];
      std::snprintf(folder, sizeof folder, "small/%02d", i / 100);
      std::snprintf(name, sizeof name, "%05d.rle", i);
      std::filesystem::create_directories(dir + "/" + folder);
      const int size = 16 + i % 7 * 8;
      const uint64_t base = seed + 16 + static_cast<uint64_t>(i) * 4;
      std::vector<std::vector<uint8_t>> planes{textured_plane(size, 3, 1, 4, base)};
      if (i % 2 == 1) {
        planes.push_back(textured_plane(size, 1, 2, 3, base + 1));
        planes.push_back(textured_plane(size, 2, 3, 5, base + 2));
      }
      ok = write(dir + "/" + folder, name, plain_header, image(size, std::move(planes))) && ok;
    }
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_inputs: %s\n", e.what());
    return 1;
  }
}

// Writes the benchmark's input images into a directory:
//
//   bench_inputs DIR [SEED]
//
// rgb-2048.rle       2048x2048 RGB: smooth gradients, noisy tiles between
//                    them, so short runs and literals alternate
// rgb-runs-4096.rle  4096x4096 RGB of long runs
// gray-4096.rle      4096x4096 grayscale, same mixture as rgb-2048
// mapped-2048.rle    2048x2048 colour-mapped (one channel, three 256-entry maps)
// flat-4096.rle      4096x4096 RGB of large flat areas, as a drawing or a
//                    screen has: rectangles and discs of one colour each
// photo-2048.rle     2048x2048 RGB as a photograph: smooth shading at several
//                    scales, and grain on every pixel
// small/DD/NNNNN.rle 10,000 small images, 16x16 to 64x64, gray and RGB, like
//                    rgb-2048, 100 to a directory: a collection to check
//
//   bench_inputs --archive DIR [SEED]
//
// writes instead a mixed archive to migrate, DIR/archive/DD/NNN.rle: 320
// files of every kind (gray, RGB, RGB with alpha, colour-mapped), 1x1 to
// 1024x768, eight of them holding two or three images, eight cut short and
// eight gzip-compressed (NNN.rle.gz). DIR/archive.tsv lists each file
// (path below DIR/archive, images, the largest image's width x height x
// channels in bytes, and what is odd about it), outside the archive so that
// a program walking the archive does not take it for an input.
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
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "compress_fixture.h"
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
std::vector<uint8_t> textured_plane(int width, int height, int slope_x, int slope_y, int step,
                                    uint64_t seed) {
  constexpr int kTile = 32;
  random_source noise(seed);
  std::vector<uint8_t> plane(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint64_t tile = static_cast<uint64_t>(y / kTile) * 65536u + static_cast<uint64_t>(x / kTile);
      const bool noisy = (mix(seed ^ tile) & 1) != 0;
      const uint32_t base = static_cast<uint32_t>(x * slope_x + y * slope_y) / static_cast<uint32_t>(step);
      uint32_t value = triangle(base);
      if (noisy) value = std::min<uint32_t>(255, value + noise.below(8));
      plane[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
          static_cast<uint8_t>(value);
    }
  }
  return plane;
}

std::vector<uint8_t> textured_plane(int size, int slope_x, int slope_y, int step, uint64_t seed) {
  return textured_plane(size, size, slope_x, slope_y, step, seed);
}

// One channel of runs 256 to 2303 samples long, each row laid out anew.
std::vector<uint8_t> run_plane(int width, int height, uint64_t seed) {
  random_source random(seed);
  std::vector<uint8_t> plane(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    uint8_t* row = plane.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    int x = 0;
    while (x < width) {
      const int length = std::min(width - x, 256 + static_cast<int>(random.below(2048)));
      const auto value = static_cast<uint8_t>(random.below(256));
      for (int i = 0; i < length; ++i) row[x + i] = value;
      x += length;
    }
  }
  return plane;
}

std::vector<uint8_t> run_plane(int size, uint64_t seed) { return run_plane(size, size, seed); }

// Three channels of flat shapes painted over one another: rectangles and
// discs of one colour each, 64 to 1087 pixels across, on a flat ground.
// Most rows repeat the row above, and most of each row is a few long runs.
std::vector<std::vector<uint8_t>> flat_planes(int size, uint64_t seed) {
  random_source random(seed);
  const auto pixels = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
  std::vector<std::vector<uint8_t>> planes(3, std::vector<uint8_t>(pixels, 200));
  for (int shape = 0; shape < 400; ++shape) {
    const auto x0 = static_cast<int>(random.below(static_cast<uint32_t>(size)));
    const auto y0 = static_cast<int>(random.below(static_cast<uint32_t>(size)));
    const int extent = 64 + static_cast<int>(random.below(1024));
    const bool disc = random.below(2) == 1;
    const uint8_t colour[3] = {static_cast<uint8_t>(random.below(256)),
                               static_cast<uint8_t>(random.below(256)),
                               static_cast<uint8_t>(random.below(256))};
    const int x1 = std::min(size, x0 + extent);
    const int y1 = std::min(size, y0 + extent * 3 / 4);
    const int64_t r = extent / 2;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const int64_t dx = x - x0 - r;
        const int64_t dy = y - y0 - r;
        if (disc && dx * dx + dy * dy > r * r) continue;
        const std::size_t at =
            static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x);
        for (int c = 0; c < 3; ++c) planes[static_cast<std::size_t>(c)][at] = colour[c];
      }
    }
  }
  return planes;
}

// One channel as a photograph's: value noise (random levels on a lattice,
// interpolated linearly between them) at cells of 256, 64, 16 and 4 pixels,
// the finer ones weaker, and grain of -3 to +3 on every pixel.
std::vector<uint8_t> photo_plane(int size, uint64_t seed) {
  random_source grain(seed);
  std::vector<uint8_t> plane(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
  constexpr int kOctaves = 4;
  constexpr int kCells[kOctaves] = {256, 64, 16, 4};
  constexpr int kAmplitude[kOctaves] = {160, 60, 24, 8};
  const auto level = [&](int octave, int64_t cx, int64_t cy) {
    const uint64_t h = mix(seed ^ (static_cast<uint64_t>(octave) << 56) ^ (static_cast<uint64_t>(cy) << 28) ^
                           static_cast<uint64_t>(cx));
    return static_cast<int64_t>(h % static_cast<uint64_t>(kAmplitude[octave]));
  };
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int64_t value = 0;
      for (int o = 0; o < kOctaves; ++o) {
        const int cell = kCells[o];
        const int64_t cx = x / cell, cy = y / cell, fx = x % cell, fy = y % cell;
        const int64_t top = level(o, cx, cy) * (cell - fx) + level(o, cx + 1, cy) * fx;
        const int64_t bottom = level(o, cx, cy + 1) * (cell - fx) + level(o, cx + 1, cy + 1) * fx;
        value += (top * (cell - fy) + bottom * fy) / (int64_t{cell} * cell);
      }
      value = value * 255 / (160 + 60 + 24 + 8) + static_cast<int64_t>(grain.below(7)) - 3;
      plane[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)] =
          static_cast<uint8_t>(std::clamp<int64_t>(value, 0, 255));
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

// The archive's files. A file's number picks its kind (gray, RGB, RGB with
// alpha, colour-mapped, in turn) and its size class (tiny, small, medium,
// large, most of them small as in a real collection); a few files of each
// forty are special.
struct archive_size {
  int width, height;
};

constexpr archive_size kTiny[] = {{1, 1}, {3, 2}, {8, 8}, {16, 12}};
constexpr archive_size kSmall[] = {{32, 32}, {64, 48}, {100, 75}, {128, 128}};
constexpr archive_size kMedium[] = {{320, 240}, {400, 300}, {640, 480}};
constexpr archive_size kLarge[] = {{800, 600}, {1024, 768}};

archive_size archive_size_of(int i) {
  const int k = i / 40;
  switch (i / 4 % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
      return kTiny[k % 4];
    case 4:
    case 5:
    case 6:
      return kSmall[(k + i) % 4];
    case 7:
    case 8:
      return kMedium[(k + i) % 3];
    default:
      return kLarge[k % 2];
  }
}

enum class archive_kind { gray, rgb, rgb_alpha, mapped };

// One image of the given kind and size: textured planes as photographs have,
// or (every third file) runs as drawings have.
std::vector<uint8_t> archive_image(archive_kind kind, archive_size size, uint64_t seed, bool drawing) {
  const auto plane = [&](int slope_x, int slope_y, int step, uint64_t salt) {
    return drawing ? run_plane(size.width, size.height, seed + salt)
                   : textured_plane(size.width, size.height, slope_x, slope_y, step, seed + salt);
  };
  rlefix::header_spec header{};
  rlefix::planar_image img;
  img.width = size.width;
  img.height = size.height;
  switch (kind) {
    case archive_kind::gray:
      img.channels = {plane(2, 1, 16, 1)};
      break;
    case archive_kind::rgb:
    case archive_kind::rgb_alpha:
      img.channels = {plane(3, 1, 16, 1), plane(1, 2, 12, 2), plane(2, 3, 20, 3)};
      if (kind == archive_kind::rgb_alpha) {
        img.alpha = true;
        img.channels.push_back(textured_plane(size.width, size.height, 1, 1, 64, seed + 4));
      }
      break;
    case archive_kind::mapped: {
      header.ncmap = 3;
      header.cmaplen = 8;
      random_source low_bytes(seed + 5);
      for (int channel = 0; channel < 3; ++channel) {
        for (int v = 0; v < 256; ++v) {
          const auto high = static_cast<uint16_t>((v * (channel + 1) * 37) & 0xFF);
          header.colormap.push_back(static_cast<uint16_t>(high << 8 | low_bytes.below(256)));
        }
      }
      img.channels = {plane(1, 1, 8, 1)};
      break;
    }
  }
  img.ncolors = static_cast<int>(img.channels.size()) - (img.alpha ? 1 : 0);
  return rlefix::encode(header, img);
}

bool write_archive(const std::string& dir, uint64_t seed) {
  constexpr int kFiles = 320;
  const std::string root = dir + "/archive";
  std::ofstream list(dir + "/archive.tsv", std::ios::binary | std::ios::trunc);
  bool ok = static_cast<bool>(list);
  for (int i = 0; i < kFiles; ++i) {
    const int k = i / 40;
    // Shifted by one each forty, so that the special files are of every kind.
    const auto kind = static_cast<archive_kind>((i + k) % 4);
    const uint64_t base = seed + 100000 + static_cast<uint64_t>(i) * 16;
    const bool drawing = i % 3 == 2;
    archive_size size = archive_size_of(i);
    int images = 1;
    const char* note = "-";
    std::vector<uint8_t> bytes;
    if (i % 40 == 7) {
      // A sequence of frames of one size.
      note = "multi";
      images = 2 + k % 2;
      size = k % 2 == 0 ? kMedium[0] : kSmall[1];
      for (int f = 0; f < images; ++f) {
        const std::vector<uint8_t> frame =
            archive_image(kind, size, base + static_cast<uint64_t>(f) * 8, drawing);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
      }
    } else {
      if (i % 40 == 19) size = kLarge[k % 2];
      bytes = archive_image(kind, size, base, drawing);
    }
    if (i % 40 == 19) {
      // Cut in the middle of the image data, as a transfer that broke off.
      note = "cut";
      bytes.resize(bytes.size() * 3 / 5);
    }
    const bool gzipped = i % 40 == 29;
    if (gzipped) {
      note = "gzip";
      bytes = rlefix::compressed(archive_write_add_filter_gzip, bytes);
      ok = ok && !bytes.empty();
    }
    const int channels = kind == archive_kind::gray || kind == archive_kind::mapped ? 1
                         : kind == archive_kind::rgb                                ? 3
                                                                                    : 4;
    char name[32];
    std::snprintf(name, sizeof name, "%02d/%03d.rle%s", k, i, gzipped ? ".gz" : "");
    std::filesystem::create_directories(root + "/" + std::to_string(k / 10) + std::to_string(k % 10));
    ok = rlefix::write_file(root + "/" + name, bytes) && ok;
    list << name << '\t' << images << '\t'
         << static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height) *
                static_cast<uint64_t>(channels)
         << '\t' << note << '\n';
  }
  list.flush();
  return ok && static_cast<bool>(list);
}

}  // namespace

int main(int argc, char** argv) {
  const bool archive = argc > 1 && std::string(argv[1]) == "--archive";
  const int first = archive ? 2 : 1;
  if (argc < first + 1 || argc > first + 2) {
    std::fprintf(stderr, "usage: bench_inputs [--archive] DIR [SEED]\n");
    return 2;
  }
  const std::string dir = argv[first];
  const uint64_t seed = argc == first + 2 ? std::strtoull(argv[first + 1], nullptr, 10) : 1;

  try {
    if (archive) {
      if (!write_archive(dir, seed)) {
        std::fprintf(stderr, "bench_inputs: cannot write the archive in %s\n", dir.c_str());
        return 1;
      }
      return 0;
    }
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

    ok = write(dir, "flat-4096.rle", plain_header, image(4096, flat_planes(4096, seed + 10))) && ok;
    ok = write(dir, "photo-2048.rle", plain_header,
               image(2048, {photo_plane(2048, seed + 11), photo_plane(2048, seed + 12),
                            photo_plane(2048, seed + 13)})) &&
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

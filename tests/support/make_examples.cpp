// Writes the sample RLE images shipped in examples/. The output depends on
// nothing but this code, so regenerating them gives identical files.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "rle_build.h"

namespace {

using rlefix::header_spec;
using rlefix::planar_image;

planar_image blank(int width, int height, int ncolors, bool alpha) {
  planar_image img{width, height, ncolors, alpha, {}};
  img.channels.assign(static_cast<size_t>(ncolors) + (alpha ? 1 : 0),
                      std::vector<uint8_t>(static_cast<size_t>(width * height)));
  return img;
}

uint8_t clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// A left band that is constant along each row gives the encoder runs to
// write; the rest is a diagonal ramp.
std::vector<uint8_t> gray() {
  planar_image img = blank(64, 48, 1, false);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      img.channels[0][static_cast<size_t>(y * img.width + x)] =
          clamp8(x < 16 ? 255 - 4 * y : 4 * (x - 16) + y);
  header_spec spec;
  spec.flags = rlefix::COMMENT;
  spec.background = {128};
  spec.comments = {"created_by=rleconv make_examples"};
  return rlefix::encode(spec, img);
}

// Colour bands, a vertical ramp and rings around the centre, shown through
// a round alpha mask that fades out towards fully transparent corners.
std::vector<uint8_t> rgb_alpha() {
  planar_image img = blank(96, 64, 3, true);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const size_t i = static_cast<size_t>(y * img.width + x);
      const int d2 = (x - 48) * (x - 48) + (y - 32) * (y - 32);
      img.channels[0][i] = clamp8((x / 8) * 23);
      img.channels[1][i] = clamp8(y * 4);
      const int ring = (d2 / 8) % 512;  // a triangle wave: no jumps
      img.channels[2][i] = clamp8(ring < 256 ? ring : 511 - ring);
      img.channels[3][i] = clamp8(d2 < 28 * 28 ? 255 : 255 - (d2 - 28 * 28) / 2);
    }
  }
  header_spec spec;
  spec.flags = rlefix::CLEARFIRST;
  spec.background = {32, 64, 96};
  return rlefix::encode(spec, img);
}

// 4x4 blocks, one per colormap entry.
std::vector<uint8_t> mapped() {
  planar_image img = blank(64, 64, 1, false);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      img.channels[0][static_cast<size_t>(y * img.width + x)] =
          static_cast<uint8_t>((x / 4 + (y / 4) * 16) & 0xFF);
  header_spec spec;
  spec.flags = rlefix::NO_BACKGROUND;
  spec.ncmap = 3;
  spec.cmaplen = 8;
  spec.colormap.resize(3 * 256);
  for (int i = 0; i < 256; ++i) {
    const auto entry = [](int v) { return static_cast<uint16_t>(v << 8); };
    spec.colormap[static_cast<size_t>(i)] = entry(i);
    spec.colormap[static_cast<size_t>(256 + i)] = entry(255 - i);
    spec.colormap[static_cast<size_t>(512 + i)] = entry((i % 16) * 17);
  }
  return rlefix::encode(spec, img);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argc > 0 ? argv[0] : "make_examples");
    return 2;
  }
  const std::string dir = argv[1];
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } files[] = {
      {"gray.rle", gray()},
      {"rgb-alpha.rle", rgb_alpha()},
      {"mapped.rle", mapped()},
  };
  for (const auto& file : files) {
    const std::string path = dir + "/" + file.name;
    if (!rlefix::write_file(path, file.bytes)) {
      std::fprintf(stderr, "make_examples: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

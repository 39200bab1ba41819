// Writes the regression inputs of fuzz/regressions: the smallest damaged
// files and absurd headers that reach each guard of the reader and the
// converter. The hardening tests run every file there through the program;
// the reader's fuzzer starts from them too. No input declares more than
// 65535 x 4 samples, so none makes the program take more than a few hundred
// KiB, also in the sanitizer build, which runs them without a memory limit.
//   make_regressions <source dir>/fuzz/regressions
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "rle_build.h"

namespace {

using bytes = std::vector<uint8_t>;
using rlefix::builder;
using rlefix::header_spec;

struct input {
  std::string name;
  bytes content;
};

header_spec gray(uint16_t width, uint16_t height) {
  header_spec spec;
  spec.xsize = width;
  spec.ysize = height;
  spec.flags = rlefix::NO_BACKGROUND;
  return spec;
}

bytes cut(bytes file, std::size_t keep) {
  file.resize(keep);
  return file;
}

bytes with(bytes file, std::initializer_list<uint8_t> tail) {
  file.insert(file.end(), tail);
  return file;
}

// A 2x2 gray image whose bottom row is whole, followed by `tail`, the
// instruction the data breaks off in.
bytes bottom_row_then(std::initializer_list<uint8_t> tail) {
  return builder(gray(2, 2)).set_color(0).byte_data({10, 20}).skip_lines(1).raw(tail).bytes();
}

// The data ends inside each part of an instruction.
std::vector<input> cut_instructions() {
  return {
      {"cut-after-opcode-byte", bottom_row_then({0x02})},
      {"cut-before-long-operand", bottom_row_then({0x46, 0x00})},
      {"cut-in-long-operand", bottom_row_then({0x46, 0x00, 0x01})},
      {"cut-in-byte-data-samples", bottom_row_then({0x02, 0x00, 0x05, 0x03, 30, 40})},
      {"cut-before-byte-data-filler", bottom_row_then({0x02, 0x00, 0x05, 0x00, 30})},
      // 300 samples declared in the long form: more than the row holds.
      {"cut-in-long-byte-data", bottom_row_then({0x02, 0x00, 0x45, 0x00, 0x2B, 0x01, 1, 2, 3})},
      {"cut-before-run-value", bottom_row_then({0x02, 0x00, 0x06, 0x01})},
      {"cut-in-run-value", bottom_row_then({0x02, 0x00, 0x06, 0x01, 50})},
      {"cut-in-bottom-row", builder(gray(2, 2)).set_color(0).raw({0x05}).bytes()},
  };
}

std::vector<input> unknown_opcodes() {
  return {
      {"unknown-opcode-4", bottom_row_then({0x04, 0x00, 0x02, 0x00, 0x06, 0x01, 99, 0x00})},
      {"unknown-opcode-0", bottom_row_then({0x00, 0x00})},
      {"unknown-opcode-with-long-operand", bottom_row_then({0x48, 0x00, 0x01, 0x00, 0x07, 0x00})},
      {"unknown-opcode-high-bit", builder(gray(2, 2)).raw({0x87, 0x00}).bytes()},
  };
}

// Headers cut short in each of their parts, or whose fields are out of range.
std::vector<input> bad_headers() {
  header_spec rgb = gray(2, 2);
  rgb.ncolors = 3;
  rgb.flags = rlefix::CLEARFIRST;
  rgb.background = {1, 2, 3};

  header_spec mapped = gray(2, 2);
  mapped.ncmap = 3;
  mapped.cmaplen = 2;
  mapped.colormap.assign(12, 0x8000);

  header_spec commented = gray(2, 2);
  commented.flags |= rlefix::COMMENT;
  commented.comment_block = bytes{'n', 'o', 't', 'e', '=', '1', 0};  // odd: a filler byte follows

  header_spec pixelbits_16 = gray(2, 2);
  pixelbits_16.pixelbits = 16;
  header_spec pixelbits_0 = gray(2, 2);
  pixelbits_0.pixelbits = 0;
  header_spec cmaplen_17 = mapped;
  cmaplen_17.cmaplen = 17;
  header_spec cmaplen_255 = mapped;
  cmaplen_255.cmaplen = 255;

  // 255 channels of 65536 entries promised, three words there.
  header_spec huge_map = gray(2, 2);
  huge_map.ncmap = 255;
  huge_map.cmaplen = 16;
  huge_map.colormap = {0x1234, 0x5678, 0x9ABC};

  // A comment block of 65535 bytes promised; the length word is patched in,
  // as the encoder writes the block it is given.
  header_spec long_comment = gray(2, 2);
  long_comment.flags |= rlefix::COMMENT;
  long_comment.comment_block = bytes{'a', '=', '1', 0};
  bytes comments_longer = rlefix::header_bytes(long_comment);
  comments_longer[comments_longer.size() - 6] = 0xFF;
  comments_longer[comments_longer.size() - 5] = 0xFF;
  comments_longer = with(comments_longer, {0x02, 0x00, 0x06, 0x01, 7, 0, 0x07, 0x00});

  const bytes rgb_file = builder(rgb).eof().bytes();
  const bytes mapped_file = builder(mapped).eof().bytes();
  const bytes commented_file = builder(commented).eof().bytes();
  const std::size_t fixed = 15;
  return {
      {"empty-file", {}},
      {"magic-first-byte-only", {0x52}},
      {"bad-magic", with(cut(rgb_file, 1), {0xCD, 0, 0, 0, 0, 2, 0, 2, 0, 0, 1, 8, 0, 0, 0, 0x07, 0})},
      {"header-cut-in-fixed-part", cut(rgb_file, 9)},
      {"header-cut-before-background", cut(rgb_file, fixed)},
      {"header-cut-in-background", cut(rgb_file, fixed + 1)},
      {"header-cut-in-colormap", cut(mapped_file, fixed + 1 + 2 * 5)},
      {"header-cut-in-colormap-word", cut(mapped_file, fixed + 1 + 2 * 5 + 1)},
      {"header-cut-in-comment-length", cut(commented_file, fixed + 1 + 1)},
      {"header-cut-in-comments", cut(commented_file, fixed + 1 + 2 + 3)},
      {"header-cut-before-comment-filler", cut(commented_file, fixed + 1 + 2 + 7)},
      {"pixelbits-16", builder(pixelbits_16).eof().bytes()},
      {"pixelbits-0", builder(pixelbits_0).eof().bytes()},
      {"cmaplen-17", builder(cmaplen_17).eof().bytes()},
      {"cmaplen-255", builder(cmaplen_255).eof().bytes()},
      {"colormap-declared-huge-few-bytes", rlefix::header_bytes(huge_map)},
      {"comments-declared-longer-than-input", comments_longer},
  };
}

// Headers and data the program must take as they are: odd positions and
// sizes, data it drops, and bytes after the image.
std::vector<input> odd_images() {
  // A run over the whole 65535-pixel row and one sample past it, a literal
  // across its right edge, a run wholly beyond it, and a channel left empty.
  header_spec wide = gray(65535, 1);
  wide.ncolors = 3;
  wide.flags = rlefix::ALPHA;
  builder wide_data(wide);
  wide_data.set_color(0).run_data(65536, 7);
  wide_data.set_color(1).skip_pixels(65530).byte_data({1, 2, 3, 4, 5, 6, 7, 8});
  wide_data.set_color(255).skip_pixels(65535).skip_pixels(1).run_data(2, 9);
  wide_data.eof();

  header_spec left = gray(3, 2);
  left.xpos = -32768;
  left.ypos = -32768;
  header_spec right = gray(3, 2);
  right.xpos = 32767;
  right.ypos = 32767;

  header_spec gray_no_alpha = gray(2, 2);
  gray_no_alpha.flags = rlefix::CLEARFIRST;
  gray_no_alpha.background = {5};
  builder missing_channels(gray_no_alpha);
  missing_channels.set_color(1).byte_data({1, 2}).set_color(2).run_data(2, 3);
  missing_channels.set_color(255).run_data(2, 4).set_color(254).byte_data({5});
  missing_channels.set_color(1000).run_data(2, 6).set_color(0).skip_pixels(1).byte_data({7});
  missing_channels.eof();

  // Rows above the top: a skip from the top row past it, data there, and a
  // skip as far as a word reaches.
  builder above(gray(2, 2));
  above.set_color(0).byte_data({1, 2}).skip_lines(1).set_color(0).run_data(2, 3).skip_lines(3);
  above.set_color(0).byte_data({4, 5}).skip_lines(65535).set_color(0).run_data(2, 6).eof();

  const bytes small =
      builder(gray(2, 2)).set_color(0).byte_data({1, 2}).skip_lines(1).run_data(2, 3).eof().bytes();
  // The second image's data breaks off; the program reads only the first.
  bytes joined = small;
  const bytes second = bottom_row_then({0x05, 0x03, 1});
  joined.insert(joined.end(), second.begin(), second.end());

  return {
      {"width-65535-height-1-rgb-alpha", wide_data.bytes()},
      {"negative-xpos-ypos",
       builder(left).set_color(0).byte_data({1, 2, 3, 4}).skip_lines(1).run_data(3, 5).eof().bytes()},
      {"xpos-ypos-32767",
       builder(right).set_color(0).skip_pixels(2).run_data(9, 8).skip_lines(1).eof().bytes()},
      {"data-for-channels-the-image-lacks", missing_channels.bytes()},
      {"rows-above-the-image", above.bytes()},
      {"junk-after-eof", with(small, {0x52, 0xCC, 0x05, 0xFF, 0x42, 0x00, 0xDE, 0xAD})},
      {"two-images-second-damaged", joined},
  };
}

// Inputs on which a fuzzer found a fault, as it found them.
std::vector<input> fuzz_findings() {
  // A 300x3 RGB image: SetColor 1 (twice), SkipPixels 11268, a literal of
  // three samples far right of the columns, SkipLines 0, a run of one sample
  // of 82, which lands in the bottom row's first pixel, then an unknown
  // opcode at byte 42. The checker's tallying once took the row as counted
  // after the literal and called the image blank.
  const bytes skip_lines_zero = {
      0x52, 0xCC, 0x00, 0x00, 0x05, 0x00, 0x2C, 0x01, 0x03, 0x00, 0x02, 0x03, 0x08, 0x00, 0x00, 0x00,
      0x42, 0x01, 0x01, 0x00, 0x42, 0x00, 0x01, 0x00, 0x43, 0x00, 0x04, 0x2C, 0x45, 0x00, 0x02, 0x00,
      0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x06, 0x00, 0x52, 0xCC, 0xFB, 0xFF, 0xE8, 0x03, 0x03, 0x00,
      0x02, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x05, 0x06, 0x01, 0x02, 0x03, 0x04,
      0x05, 0x06, 0x07, 0x00, 0x02, 0x01, 0x03, 0x06, 0x06, 0x08, 0x03, 0x00, 0x02, 0x03, 0x05, 0x01,
      0x42, 0x42, 0x02, 0xFF, 0x06, 0x02, 0x02, 0x03, 0x05, 0x05, 0x02, 0xC8, 0xC9, 0xCA, 0x00, 0x01,
      0x05, 0x02, 0x00, 0x06, 0x02, 0x07, 0x00, 0xDE, 0xAD, 0xBE};
  return {{"skip-lines-zero-after-samples-outside", skip_lines_zero}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argc > 0 ? argv[0] : "make_regressions");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path dir = argv[1];
  std::error_code error;
  fs::create_directories(dir, error);
  bool ok = true;
  for (const auto& group :
       {cut_instructions(), unknown_opcodes(), bad_headers(), odd_images(), fuzz_findings()}) {
    for (const input& file : group) {
      const std::string path = (dir / (file.name + ".rle")).string();
      if (!rlefix::write_file(path, file.content)) {
        std::fprintf(stderr, "make_regressions: cannot write %s\n", path.c_str());
        ok = false;
      }
    }
  }
  return ok ? 0 : 1;
}

/*
 * Assembles RLE images byte by byte and hands them out as named fixtures. Each builder function
 * fills a header_spec, feeds it to a builder, chains drawing instructions in file order and
 * returns the bytes under a fixed name. Rows run from the bottom up, so skip_lines moves towards
 * the top. small_fixtures collects the built images, while example_files reads ready-made ones
 * from disk; the sweeps in hardening_test.cpp join both lists and pick entries by name.
 */
#include "hardening_fixtures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "rle_build.h"

namespace hardening {
namespace {

using rlefix::builder;
using rlefix::header_spec;

header_spec fields_of(uint16_t width, uint16_t height, uint8_t ncolors, uint8_t flags) {
  header_spec fields;
  fields.xsize = width;
  fields.ysize = height;
  fields.ncolors = ncolors;
  fields.flags = flags;
  return fields;
}

// ncmap channels of 2^cmaplen entries whose upper bytes differ per channel.
std::vector<uint16_t> colormap(int ncmap, int cmaplen) {
  // Entries go in channel by channel. The upper byte steps by 7 per entry and is offset by 85 per
  // channel, wrapping at 256, and the lower byte is the index: entry 2 is 0x0E02 in channel 0,
  // 0x6302 in channel 1 and 0xB802 in channel 2. A mixed-up channel or index therefore shows in
  // the value.
  std::vector<uint16_t> map;
  const int length = 1 << cmaplen;
  for (int c = 0; c < ncmap; ++c)
    for (int i = 0; i < length; ++i)
      map.push_back(static_cast<uint16_t>(((i * 7 + c * 85) & 0xFF) << 8 | (i & 0xFF)));
  return map;
}

fixture gray_literal_and_runs() {
  builder b(fields_of(5, 4, 1, rlefix::NO_BACKGROUND));
  b.set_color(0).byte_data({1, 2, 3, 4, 5}).skip_lines(1);
  b.set_color(0).run_data(5, 200).skip_lines(1);
  b.set_color(0).byte_data({9, 8}).run_data(3, 7).skip_lines(1);
  // The top row gets only column 2; the other four stay unwritten.
  b.set_color(0).skip_pixels(2).byte_data({60}).eof();
  return {"gray-literal-runs", b.bytes()};
}

// Clear-to-background with rows the data covers only in part, a gap of
// empty rows and comments.
fixture gray_partial_clear() {
  header_spec fields = fields_of(6, 5, 1, rlefix::CLEARFIRST | rlefix::COMMENT);
  fields.background = {77};
  fields.comments = {"origin=hardening", "note"};
  builder b(fields);
  // Row 0 gets columns 3 and 4 of 6, and the skip of two leaves row 1 empty. The end mark comes on
  // row 2, so rows 3 and 4 are background 77 throughout.
  b.set_color(0).skip_pixels(3).byte_data({10, 11}).skip_lines(2);
  b.set_color(0).run_data(2, 99).skip_lines(0).skip_pixels(4).byte_data({5}).eof();
  return {"gray-partial-clear", b.bytes()};
}

// Coverage differs by row: alpha stops one column short on row 0, is absent on row 1 and is the
// only channel on row 2.
fixture gray_alpha_no_clear() {
  builder b(fields_of(4, 3, 1, rlefix::ALPHA));
  b.set_color(255).byte_data({255, 128, 0}).set_color(0).run_data(4, 50).skip_lines(1);
  b.set_color(0).byte_data({1, 2, 3, 4}).skip_lines(1);
  b.set_color(255).run_data(2, 64).eof();
  return {"gray-alpha-no-clear", b.bytes()};
}

fixture rgb_alpha_background() {
  header_spec fields = fields_of(4, 3, 3, rlefix::CLEARFIRST | rlefix::ALPHA);
  fields.background = {10, 20, 30};
  builder b(fields);
  // Alpha and green fill every row, but red leaves column 3 at its background 10 and blue leaves
  // column 0 at 30. On row 1 blue is not written at all, so it is 30 across.
  for (int y = 0; y < 3; ++y) {
    if (y > 0) b.skip_lines(1);
    b.set_color(255).run_data(4, static_cast<uint8_t>(100 + y));
    b.set_color(0).byte_data({1, 2, 3});
    b.set_color(1).run_data(4, 40);
    if (y != 1) b.set_color(2).skip_pixels(1).byte_data({7, 8, 9});
  }
  b.eof();
  return {"rgb-alpha-background", b.bytes()};
}

// Every instruction in its long form, operands above 255 included.
fixture rgb_long_form() {
  builder b(fields_of(300, 3, 3, rlefix::NO_BACKGROUND));
  b.long_form();
  b.set_color(0).run_data(300, 1).set_color(1).skip_pixels(260).byte_data({1, 2, 3}).skip_lines(2);
  // The run and the skip reach column 290, so of the eleven bytes ten fit and the last falls on
  // column 300, one past the right edge.
  b.set_color(2).run_data(270, 9).skip_pixels(20).byte_data({4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  b.skip_lines(1).eof();
  return {"rgb-long-form", b.bytes()};
}

// Position away from the origin, data that runs past both edges, data for
// channels the image lacks (3, and alpha without the alpha flag), rows above
// the top and bytes after the end.
fixture rgb_dropped_data() {
  header_spec fields = fields_of(3, 2, 3, rlefix::NO_BACKGROUND);
  fields.xpos = -5;
  fields.ypos = 1000;
  builder b(fields);
  b.set_color(0).byte_data({1, 2, 3, 4, 5, 6, 7}).set_color(1).skip_pixels(6).run_data(9, 3);
  b.set_color(3).byte_data({66, 66}).set_color(255).run_data(3, 1).skip_lines(1);
  // With two rows, the earlier skip already reached the top one; five more lines put the channel 0
  // run that follows above the image.
  b.set_color(2).skip_pixels(5).byte_data({200, 201, 202}).skip_lines(5);
  b.set_color(0).run_data(3, 250).eof().raw({0xDE, 0xAD, 0xBE});
  return {"rgb-dropped-data", b.bytes()};
}

// A short map: samples past its 4 entries fall outside it.
fixture mapped_short_map() {
  // Flags of 0 set neither CLEARFIRST nor NO_BACKGROUND, which is the remaining background mode,
  // here with a background value present.
  header_spec fields = fields_of(6, 2, 1, 0);
  fields.ncmap = 3;
  fields.cmaplen = 2;
  fields.colormap = colormap(3, 2);
  fields.background = {2};
  builder b(fields);
  b.set_color(0).byte_data({0, 1, 2, 3, 4, 255}).skip_lines(1).set_color(0).run_data(6, 3).eof();
  return {"mapped-short-map", b.bytes()};
}

fixture mapped_alpha_comment_block() {
  header_spec fields = fields_of(4, 2, 1, rlefix::ALPHA | rlefix::COMMENT | rlefix::CLEARFIRST);
  fields.ncmap = 3;
  fields.cmaplen = 8;
  fields.colormap = colormap(3, 8);
  fields.background = {200};
  // The first comment ends in a zero byte, the second runs to the end of the block without one.
  fields.comment_block = std::vector<uint8_t>{'a', '=', '1', 0, 'u', 'n', 'e', 'n', 'd', 'e', 'd'};
  builder b(fields);
  b.set_color(255).byte_data({1, 2, 3, 4}).set_color(0).byte_data({9, 19, 29}).skip_lines(1);
  b.set_color(0).run_data(4, 140).eof();
  return {"mapped-alpha-comment-block", b.bytes()};
}

fixture rgb_mapped_clear() {
  header_spec fields = fields_of(3, 3, 3, rlefix::CLEARFIRST);
  fields.ncmap = 3;
  fields.cmaplen = 3;
  fields.colormap = colormap(3, 3);
  // The map has 8 entries per channel, so blue's background 9 lies outside it, as does the green
  // sample 250 on the top row. Row 1 is background only.
  fields.background = {1, 2, 9};
  builder b(fields);
  b.set_color(0).byte_data({1, 2, 3}).set_color(1).byte_data({4, 5, 6}).set_color(2).run_data(3, 7);
  b.skip_lines(2).set_color(1).byte_data({250}).eof();
  return {"rgb-mapped-clear", b.bytes()};
}

// A colormap the program does not use: one channel for a gray image.
fixture gray_unused_map() {
  header_spec fields = fields_of(2, 2, 1, rlefix::NO_BACKGROUND);
  fields.ncmap = 1;
  fields.cmaplen = 3;
  fields.colormap = colormap(1, 3);
  builder b(fields);
  b.set_color(0).byte_data({3, 4}).eof();
  return {"gray-unused-map", b.bytes()};
}

fixture empty_sizes() {
  builder b(fields_of(0, 3, 3, rlefix::NO_BACKGROUND));
  // There is no column for these samples to land in, yet the instructions must still be read
  // through to the end mark.
  b.set_color(0).byte_data({1, 2}).skip_lines(1).eof();
  return {"zero-width", b.bytes()};
}

fixture zero_height() {
  builder b(fields_of(4, 0, 1, 0));
  b.set_color(0).byte_data({1, 2}).eof();
  return {"zero-height", b.bytes()};
}

// The input ends where an instruction would begin: no end mark.
fixture no_end_mark() {
  builder b(fields_of(3, 3, 1, rlefix::NO_BACKGROUND));
  // Rows 0 and 1 are complete and row 2 is never reached. LibrarySweep accepts a missing end mark
  // as the only damage in a whole fixture.
  b.set_color(0).byte_data({1, 2, 3}).skip_lines(1).set_color(0).run_data(3, 4);
  return {"no-end-mark", b.bytes()};
}

// Two colour channels: a kind the program refuses.
fixture unsupported_kind() {
  // Only the conversion is refused: LibrarySweep expects the library to read this header and its
  // rows with status ok.
  builder b(fields_of(2, 2, 2, 0));
  b.set_color(0).byte_data({1, 2}).set_color(1).byte_data({3, 4}).eof();
  return {"unsupported-two-channels", b.bytes()};
}

}  // namespace

// Names must be unique, even after test_name turns punctuation into underscores, since
// ProcessSweep looks fixtures up by name. The name also seeds the random mutations, so renaming a
// fixture changes which damage is tried.
std::vector<fixture> small_fixtures() {
  return {gray_literal_and_runs(), gray_partial_clear(), gray_alpha_no_clear(), rgb_alpha_background(),
          rgb_long_form(),         rgb_dropped_data(),   mapped_short_map(),    mapped_alpha_comment_block(),
          rgb_mapped_clear(),      gray_unused_map(),    empty_sizes(),         zero_height(),
          no_end_mark(),           unsupported_kind()};
}

std::vector<fixture> example_files(const std::string& source_dir) {
  namespace fs = std::filesystem;
  std::vector<fixture> files;
  std::error_code error;
  // With the error code passed, a directory that cannot be opened gives an empty list instead of
  // an exception.
  for (const auto& entry : fs::directory_iterator(fs::path(source_dir) / "examples", error)) {
    if (entry.path().extension() != ".rle") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files.push_back(
        {entry.path().filename().string(), std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})});
  }
  // Directory order is unspecified; sorting keeps the order of the tests the same between
  // machines.
  std::sort(files.begin(), files.end(), [](const fixture& a, const fixture& b) { return a.name < b.name; });
  return files;
}

}  // namespace hardening

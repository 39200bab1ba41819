// Writes the files the page's tests open, into a directory: the examples,
// every fixture of the hardening tests, and the cases only the page meets
// (several images, a comment that looks like markup, a header of the
// largest size, an unknown instruction). write_page_fixtures SOURCE_DIR OUT_DIR
#include <cstdio>
#include <string>
#include <vector>

#include "hardening_fixtures.h"
#include "support/rle_build.h"

namespace {

using rlefix::builder;
using rlefix::header_spec;

std::vector<uint8_t> markup_comment() {
  header_spec h;
  h.xsize = 4, h.ysize = 2, h.flags = rlefix::NO_BACKGROUND | rlefix::COMMENT;
  h.comments = {"<img src=x onerror=\"document.title='owned'\">", "note=<b>bold</b> & \"quoted\""};
  builder b(h);
  b.byte_data({10, 20, 30, 40}).skip_lines(1).run_data(4, 200).eof();
  return b.bytes();
}

std::vector<uint8_t> largest_size() {
  header_spec h;
  h.xsize = 65535, h.ysize = 65535, h.ncolors = 3, h.flags = rlefix::NO_BACKGROUND;
  builder b(h);
  b.eof();
  return b.bytes();
}

std::vector<uint8_t> unknown_instruction() {
  header_spec h;
  h.xsize = 3, h.ysize = 3, h.flags = rlefix::NO_BACKGROUND;
  builder b(h);
  b.byte_data({1, 2, 3}).skip_lines(1).raw({0x0F, 0x00}).run_data(3, 9).eof();
  return b.bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_page_fixtures SOURCE_DIR OUT_DIR\n");
    return 2;
  }
  std::vector<hardening::fixture> all = hardening::example_files(argv[1]);
  const std::vector<hardening::fixture> small = hardening::small_fixtures();
  for (const hardening::fixture& f : small) all.push_back(f);
  all.push_back({"markup-comment", markup_comment()});
  all.push_back({"largest-size", largest_size()});
  all.push_back({"unknown-instruction", unknown_instruction()});
  // Several images: each kind one after another, the last with alpha.
  all.push_back({"three-images", rlefix::join({small[0].bytes, small[8].bytes, small[3].bytes})});
  for (const hardening::fixture& f : all) {
    const std::string name =
        std::string(argv[2]) + "/" + (f.name.ends_with(".rle") ? f.name : f.name + ".rle");
    if (!rlefix::write_file(name, f.bytes)) {
      std::fprintf(stderr, "write_page_fixtures: cannot write %s\n", name.c_str());
      return 1;
    }
  }
  return 0;
}

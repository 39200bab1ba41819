// Writes the fuzz seed corpora: every example and hardening fixture, as is
// into <corpus>/reader and <corpus>/check and behind an options byte into
// <corpus>/convert, and
// a few inputs that hold several of the small fixtures one after another.
//   make_corpus <source dir> <corpus dir>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "hardening_fixtures.h"
#include "rle_build.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCE_DIR CORPUS_DIR\n", argc > 0 ? argv[0] : "make_corpus");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path corpus = argv[2];
  fs::create_directories(corpus / "reader");
  fs::create_directories(corpus / "convert");
  fs::create_directories(corpus / "check");

  std::vector<hardening::fixture> files = hardening::example_files(argv[1]);
  const std::vector<hardening::fixture> small = hardening::small_fixtures();
  for (const hardening::fixture& f : small) files.push_back(f);
  // Each small fixture followed by the next one, and the last three together.
  for (std::size_t i = 0; i + 1 < small.size(); i += 2) {
    const auto stem = [](const std::string& name) { return std::filesystem::path(name).stem().string(); };
    files.push_back({"joined-" + stem(small[i].name) + "-" + stem(small[i + 1].name),
                     rlefix::join({small[i].bytes, small[i + 1].bytes})});
  }
  if (small.size() >= 3) {
    const std::size_t n = small.size();
    files.push_back(
        {"joined-last-three", rlefix::join({small[n - 3].bytes, small[n - 2].bytes, small[n - 1].bytes})});
  }

  // Options byte of the convert target (see fuzz_convert.cpp): 1 -plain,
  // 2 -alphaout FILE, 4 -alphaout -, 8 -verbose, 16 -withalpha, 0x20
  // -image=all, 0x40 -image=2, 0x60 -image=3, 0x80 -headerdump; 16 with any
  // of 1, 2, 4 -format=png (with -withalpha, the alpha file, the alpha image
  // alone). Each file goes in with every choice of images, every output (raw,
  // plain with the alpha file, the alpha image alone, PAM, the three PNG
  // ones) and the header dump.
  const uint8_t variants[] = {0x00, 0x0B, 0x18, 0x25, 0x30, 0x4A, 0xE8, 0xA0, 0x11, 0x53, 0x35};
  bool ok = true;
  for (const hardening::fixture& f : files) {
    const std::string stem = fs::path(f.name).stem().string();
    ok &= rlefix::write_file((corpus / "reader" / (stem + ".rle")).string(), f.bytes);
    ok &= rlefix::write_file((corpus / "check" / (stem + ".rle")).string(), f.bytes);
    for (const uint8_t options : variants) {
      std::vector<uint8_t> input{options};
      input.insert(input.end(), f.bytes.begin(), f.bytes.end());
      char suffix[8];
      std::snprintf(suffix, sizeof suffix, "-%02x", options);
      ok &= rlefix::write_file((corpus / "convert" / (stem + suffix)).string(), input);
    }
  }
  if (!ok) std::fprintf(stderr, "make_corpus: cannot write the corpus under %s\n", argv[2]);
  return ok ? 0 : 1;
}

// Writes every RLE fixture of the C++ tests, and the examples, into a
// directory, one file each, for the Python tests: write_fixtures SOURCE_DIR OUT_DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "hardening_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_fixtures SOURCE_DIR OUT_DIR\n");
    return 2;
  }
  std::vector<hardening::fixture> all = hardening::example_files(argv[1]);
  for (hardening::fixture& f : hardening::small_fixtures()) all.push_back(std::move(f));
  for (const hardening::fixture& f : all) {
    const std::string name = f.name.ends_with(".rle") ? f.name : f.name + ".rle";
    std::ofstream out(std::string(argv[2]) + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "write_fixtures: cannot write %s\n", name.c_str());
      return 1;
    }
  }
  return 0;
}

// Writes every RLE fixture of the C++ tests, and the examples, into a
// directory, one file each, for the Python tests:
//   write_fixtures SOURCE_DIR OUT_DIR
// or writes a file compressed in each format the programs read, as
// OUT_PREFIX.gz, .Z, .bz2, .xz and .zst:
//   write_fixtures --compress FILE OUT_PREFIX
#include <archive.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compress_fixture.h"
#include "hardening_fixtures.h"

namespace {

bool write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (out) return true;
  std::fprintf(stderr, "write_fixtures: cannot write %s\n", path.c_str());
  return false;
}

int compress(const std::string& in, const std::string& prefix) {
  std::ifstream file(in, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "write_fixtures: cannot read %s\n", in.c_str());
    return 1;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  struct format {
    const char* suffix;
    int (*add_filter)(archive*);
  };
  const format formats[] = {{".gz", archive_write_add_filter_gzip},
                            {".Z", archive_write_add_filter_compress},
                            {".bz2", archive_write_add_filter_bzip2},
                            {".xz", archive_write_add_filter_xz},
                            {".zst", archive_write_add_filter_zstd}};
  for (const format& f : formats) {
    const std::vector<uint8_t> packed = rlefix::compressed(f.add_filter, bytes);
    if (packed.empty()) {
      std::fprintf(stderr, "write_fixtures: libarchive cannot write %s\n", f.suffix);
      return 1;
    }
    if (!write(prefix + f.suffix, packed)) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--compress") == 0) return compress(argv[2], argv[3]);
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: write_fixtures SOURCE_DIR OUT_DIR | write_fixtures --compress FILE OUT_PREFIX\n");
    return 2;
  }
  std::vector<hardening::fixture> all = hardening::example_files(argv[1]);
  for (hardening::fixture& f : hardening::small_fixtures()) all.push_back(std::move(f));
  for (const hardening::fixture& f : all) {
    const std::string name = f.name.ends_with(".rle") ? f.name : f.name + ".rle";
    if (!write(std::string(argv[2]) + "/" + name, f.bytes)) return 1;
  }
  return 0;
}

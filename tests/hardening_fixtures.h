// Small RLE files that together cover every image kind, background mode,
// colormaps of several lengths, comments, alpha, long-form instructions and
// the data the reader must drop. The hardening tests cut and damage them; the
// fuzz seed corpora are made from them too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hardening {

struct fixture {
  std::string name;
  std::vector<uint8_t> bytes;
};

std::vector<fixture> small_fixtures();

// The examples/*.rle files under `source_dir`, sorted by name.
std::vector<fixture> example_files(const std::string& source_dir);

}  // namespace hardening

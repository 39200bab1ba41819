// Runs the rlecheck program of this build, for the end-to-end tests. Its path
// comes from RLECHECK_BINARY, which tests/CMakeLists.txt defines for every
// test program.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "run_program.h"
#include "test_files.h"

#ifndef RLECHECK_BINARY
#error "RLECHECK_BINARY must name the rlecheck program under test"
#endif

namespace runprog {

// `args` come after the program's name; `input` is its standard input.
inline result rlecheck(std::vector<std::string> args, std::span<const uint8_t> input = {},
                       const options& opts = {}) {
  args.insert(args.begin(), RLECHECK_BINARY);
  return run(args, testfiles::as_text(input), opts);
}

}  // namespace runprog

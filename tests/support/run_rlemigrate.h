// Runs the rlemigrate program of this build, for the end-to-end tests. Its
// path comes from RLEMIGRATE_BINARY, which tests/CMakeLists.txt defines for
// every test program.
#pragma once

#include <string>
#include <vector>

#include "run_program.h"

#ifndef RLEMIGRATE_BINARY
#error "RLEMIGRATE_BINARY must name the rlemigrate program under test"
#endif

namespace runprog {

// `args` come after the program's name.
inline result rlemigrate(std::vector<std::string> args, std::string_view input = {},
                         const options& opts = {}) {
  args.insert(args.begin(), RLEMIGRATE_BINARY);
  return run(args, input, opts);
}

}  // namespace runprog

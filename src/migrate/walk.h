// The directory walk as rlemigrate uses it.
#pragma once

#include <new>
#include <string>

#include "inputs.h"

// for_each_input, the walk's lack of memory thrown as std::bad_alloc, as
// rlemigrate meets every other.
inline void walk_inputs_of(const std::string& path, const input_visitor& visit, const walk_options& options) {
  if (for_each_input(path, visit, options).out_of_memory) throw std::bad_alloc();
}

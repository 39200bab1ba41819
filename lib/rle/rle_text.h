// Texts every program and the Python module read alike: the characters of
// UTF-8 text, and the names the damage kinds go by.
#pragma once

#include <cstddef>
#include <string_view>

#include "rle.h"

// The code point of the well-formed UTF-8 sequence at text[at] (as
// rle_utf8_length finds it) and its length; length 0 where none begins.
struct rle_code_point {
  char32_t value = 0;
  std::size_t length = 0;
};
rle_code_point rle_utf8_at(std::string_view text, std::size_t at);

// The damage kind as the Python module names it: "cut-instruction",
// "no-end-mark", "unknown-opcode" or "read-error".
const char* rle_damage_kind_name(rle_damage_kind kind);

// File names that would act on a terminal (escape sequences, C1 controls),
// forge a line of a report (a newline), or pass for another name (a
// backslash, a byte that is not UTF-8), each with the form in which the
// programs' text output must show it; the last stays as it is.
#pragma once

#include <string>
#include <vector>

namespace hostile {

struct name {
  std::string raw;
  std::string shown;
};

inline const std::vector<name> kNames = {
    {"\x1b]0;pwned\x07.rle", "\\x1b]0;pwned\\x07.rle"},
    {"\x1b[2J.rle", "\\x1b[2J.rle"},
    {"x\nx.rle: valid: 1 image, 4x2 gray", "x\\nx.rle: valid: 1 image, 4x2 gray"},
    {"\x9b"
     "2J.rle",
     "\\x9b2J.rle"},
    {"\xc2\x9b"
     "2J.rle",
     "\\xc2\\x9b2J.rle"},
    {"caf\xe9.rle", "caf\\xe9.rle"},
    {"a\\x1b\t.rle", "a\\\\x1b\\t.rle"},
    {"\x7f.rle", "\\x7f.rle"},
    {"\xd0\x9f.rle", "\xd0\x9f.rle"},
};

}  // namespace hostile

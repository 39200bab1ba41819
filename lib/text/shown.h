// How both programs show text that comes from outside, a file name or an
// image's comment, where a terminal or a log reads it: bytes that would act
// on a terminal, or would let a name pass for some other name or line,
// written as visible escapes.
// Calls that build and return text may throw std::bad_alloc, as any C++ string does.
#pragma once

#include <string>
#include <string_view>

// A file name as text output shows it, on a terminal or not: every byte
// below 0x20 and 0x7F, the characters U+0080-U+009F where the name is valid
// UTF-8, and every byte that is not part of valid UTF-8 written as \xHH,
// except newline and tab, written \n and \t; a backslash is written \\, so
// that an escape cannot be mistaken for part of the name. Everything else,
// "П" included, stays as it is.
std::string shown_name(std::string_view name);

// A comment as the header report shows it on a terminal: its control
// characters (bytes below 0x20 but tab, 0x7F, U+0080-U+009F where it is
// valid UTF-8, and the bytes 0x80-0x9F on their own) written as \xHH. Other
// bytes stay as they are, so that a Latin-1 comment still reads as one.
std::string shown_comment(std::string_view text);

// Whether `text` is valid UTF-8 throughout.
bool is_utf8(std::string_view text);

// Base64 as RFC 4648 has it (the standard alphabet, with padding): how the
// JSON that rlecheck and rlemigrate write carries a name that is not UTF-8,
// and how rlemigrate reads such a name back from its manifest.
// Calls that build and return text may throw std::bad_alloc, as any C++ string does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::string base64_encode(std::string_view bytes);

// None for anything base64_encode does not write: a length that is not a
// multiple of four, a character outside the alphabet, padding missing, out
// of place or after bits that are not zero, white space. A name read back
// must be the one that was written, not a lenient decoder's guess at it.
std::optional<std::string> base64_decode(std::string_view text);

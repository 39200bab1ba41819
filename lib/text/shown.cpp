/*
 * Makes outside text printable by cutting it into pieces with rle_piece_at and copying or escaping
 * each piece whole.
 */
#include "shown.h"

#include <cstdio>

#include "rle.h"

namespace {

void append_escaped(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    char escape[5];
    // The cast keeps a byte such as 0x9b from sign-extending to ffffff9b where char is signed.
    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
    out += escape;
  }
}

}  // namespace

std::string shown_name(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const rle_text_piece piece = rle_piece_at(name, at);
    const std::string_view bytes = name.substr(at, piece.length);
    at += piece.length;
    if (bytes == "\n") {
      shown += "\\n";
    } else if (bytes == "\t") {
      shown += "\\t";
    } else if (bytes == "\\") {
      shown += "\\\\";
    } else if (piece.control) {
      append_escaped(shown, bytes);
    } else {
      shown += bytes;
    }
  }
  return shown;
}

std::string shown_comment(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const rle_text_piece piece = rle_piece_at(text, at);
    const std::string_view bytes = text.substr(at, piece.length);
    at += piece.length;
    // A lone byte from 0xA0 up is a Latin-1 letter, which a terminal shows.
    const auto first = static_cast<unsigned char>(bytes[0]);
    // Length decides: U+0085 as the bytes C2 85 is escaped although C2 is above 0xA0, a lone 0x85
    // is escaped too, and a lone 0xE9 is kept.
    const bool control = piece.control && bytes != "\t" && (piece.length > 1 || first < 0xA0);
    if (control) {
      append_escaped(shown, bytes);
    } else {
      shown += bytes;
    }
  }
  return shown;
}

bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = rle_utf8_length(text, at);
    // Zero means no valid sequence starts here; going on with it would never advance.
    if (length == 0) return false;
    at += length;
  }
  return true;
}

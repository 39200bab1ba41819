// The texts a PNG carries for the words of an RLE file: its comments, and a
// warning when its image data was damaged.
// Calls that build and return text may throw std::bad_alloc, as any C++ string does.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "rle.h"

struct png_note {
  std::string keyword;         // Latin-1, a valid PNG keyword
  std::string text;            // Latin-1 for tEXt, UTF-8 for iTXt
  bool international = false;  // written as iTXt
};

// One note per comment, in order. A comment KEY=VALUE whose KEY, read in the
// comment's own encoding (UTF-8 where the whole comment is valid UTF-8,
// Latin-1 otherwise), is a valid keyword gives that keyword and VALUE; any
// other comment gives "Comment" and the whole comment. A text that is ASCII
// or not valid UTF-8 is kept as tEXt (Latin-1), any other as iTXt.
std::vector<png_note> comment_notes(std::span<const std::string> comments);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool valid_utf8(std::string_view text);

// The texts of the PNG of the image whose header `header` holds, its data
// read to its end: its comments, in order, and, for damaged data, a
// "Warning" that says what went wrong, after `about` (what messages about
// the image begin with); `failure` is the compressed data's fault
// (rle_decompression_failure), empty for any other.
std::vector<png_note> image_notes(const rle_header& header, const std::string& about,
                                  std::string_view failure);

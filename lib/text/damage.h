// The texts that describe an image's damage.
// Calls that build and return text may throw std::bad_alloc, as any C++ string does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rle.h"

// Rows of the output picture, counted from its top, that the damage leaves
// empty or incomplete: the output is top row first, so these are the rows
// from the one the data broke off on up to the image's top. 0 when the data
// broke off above the image, after all its rows.
int64_t rows_spoiled(const rle_header& header, const rle_damage& damage);

// What the damage costs the output: "the top 3 rows of the output are empty
// or incomplete", "the top row of the output is empty or incomplete", or
// "no row of the output is affected".
std::string spoiled_rows_text(const rle_header& header, const rle_damage& damage);

// Why the data broke off: rle_damage_text, or for a read error that the
// compressed data caused, `failure` (rle_decompression_failure), which is
// empty for any other input.
std::string damage_reason(const rle_damage& damage, std::string_view failure = {});

// The damage located in the input: "damaged image data at input byte B
// (REASON)", the byte counted in the decompressed data of a compressed input.
std::string damage_location(const rle_damage& damage, std::string_view failure = {});

// The whole account of the damage, as the converter reports it after the
// input's name: "<damage_location>: <spoiled_rows_text>".
std::string damage_line(const rle_header& header, const rle_damage& damage, std::string_view failure = {});

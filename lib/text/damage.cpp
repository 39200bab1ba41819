/*
 * Builds a damage report from two independent halves, the input byte with its reason and the count
 * of spoiled output rows, which damage_line joins.
 */
#include "damage.h"

#include <algorithm>

int64_t rows_spoiled(const rle_header& h, const rle_damage& damage) {
  // std::clamp needs an upper bound not below its lower one, so a negative height becomes 0.
  const int64_t height = std::max<int64_t>(rle_height(h), 0);
  // With y_last 9 and damage at row 7, 9 - 7 + 1 gives 3 rows; a row past y_last gives 0.
  return std::clamp<int64_t>(int64_t{h.y_last} - damage.row + 1, 0, height);
}

std::string spoiled_rows_text(const rle_header& h, const rle_damage& damage) {
  const int64_t rows = rows_spoiled(h, damage);
  if (rows == 0) return "no row of the output is affected";
  if (rows == 1) return "the top row of the output is empty or incomplete";
  return "the top " + std::to_string(rows) + " rows of the output are empty or incomplete";
}

std::string damage_reason(const rle_damage& damage, std::string_view failure) {
  if (damage.kind == rle_damage_kind::read_error && !failure.empty()) return std::string(failure);
  return rle_damage_text(damage);
}

std::string damage_location(const rle_damage& damage, std::string_view failure) {
  return "damaged image data at input byte " + std::to_string(damage.offset) + " (" +
         damage_reason(damage, failure) + ")";
}

std::string damage_line(const rle_header& h, const rle_damage& damage, std::string_view failure) {
  return damage_location(damage, failure) + ": " + spoiled_rows_text(h, damage);
}

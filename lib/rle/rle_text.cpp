// Texts of the reader: its damage in words, and how a text's bytes read as
// characters on a terminal.
#include "rle_text.h"

#include <cstring>

#include "rle.h"

// Gives 0 at the end of the text, for a stray continuation byte, for a sequence cut short and for
// any ill-formed one.
std::size_t rle_utf8_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out, as they could only begin overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    // The narrower second byte rules out overlong forms after E0 and the surrogates U+D800 to
    // U+DFFF after ED.
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    // Likewise, F0 must not encode values below U+10000, nor F4 values above U+10FFFF.
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[at + k]);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

// Requires at < text.size(). A malformed byte is a flagged piece of length 1, so stepping by the
// length always advances. C2 80 to C2 9F, the control characters U+0080 to U+009F, are flagged
// too.
rle_text_piece rle_piece_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7F) return {1, true};
  if (byte < 0x80) return {1, false};
  const std::size_t length = rle_utf8_length(text, at);
  if (length == 0) return {1, true};
  return {length, byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0};
}

std::string rle_damage_text(const rle_damage& damage) {
  switch (damage.kind) {
    case rle_damage_kind::cut_instruction:
      return "input ends inside an instruction";
    case rle_damage_kind::no_end_mark:
      return "input ends before the image's end mark";
    case rle_damage_kind::unknown_opcode:
      return "unknown instruction";
    case rle_damage_kind::read_error:
      return std::string("read error: ") + std::strerror(damage.read_errno);
  }
  return "damaged";
}

rle_code_point rle_utf8_at(std::string_view text, std::size_t at) {
  const std::size_t length = rle_utf8_length(text, at);
  if (length == 0) return {};
  // Indexed by sequence length, the mask strips the length marker from the lead byte. For E2 82
  // AC, 0xE2 leaves 2, then 0x82, then 0x20AC.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = static_cast<unsigned char>(text[at]) & kLeadBits[length];
  for (std::size_t k = 1; k < length; ++k)
    value = (value << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return {value, length};
}

const char* rle_damage_kind_name(rle_damage_kind kind) {
  switch (kind) {
    case rle_damage_kind::cut_instruction:
      return "cut-instruction";
    case rle_damage_kind::no_end_mark:
      return "no-end-mark";
    case rle_damage_kind::unknown_opcode:
      return "unknown-opcode";
    case rle_damage_kind::read_error:
      return "read-error";
  }
  return "unknown";
}

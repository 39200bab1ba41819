#include "png/text.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "damage.h"
#include "rle_text.h"

namespace {

bool ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

// `key` in Latin-1 when it is a valid PNG keyword: 1 to 79 printable Latin-1
// characters (0x20-0x7E, 0xA1-0xFF), no leading, trailing or double space.
// `utf8` tells how its bytes are to be read.
std::optional<std::string> keyword_of(std::string_view key, bool utf8) {
  std::string latin1;
  for (std::size_t at = 0; at < key.size();) {
    char32_t c = static_cast<uint8_t>(key[at]);
    std::size_t length = 1;
    if (utf8) {
      const rle_code_point point = rle_utf8_at(key, at);
      if (point.length == 0) return std::nullopt;
      c = point.value;
      length = point.length;
    }
    const bool printable = (c >= 0x20 && c <= 0x7E) || (c >= 0xA1 && c <= 0xFF);
    if (!printable) return std::nullopt;
    if (c == ' ' && (latin1.empty() || latin1.back() == ' ')) return std::nullopt;
    latin1 += static_cast<char>(static_cast<uint8_t>(c));
    at += length;
  }
  if (latin1.empty() || latin1.size() > 79 || latin1.back() == ' ') return std::nullopt;
  return latin1;
}

png_note note(std::string keyword, std::string_view text) {
  // Texts that are not UTF-8 are Latin-1, as the checker reads them; tEXt
  // holds Latin-1 exactly, so no byte is changed on the way.
  const bool international = !ascii(text) && valid_utf8(text);
  return {std::move(keyword), std::string(text), international};
}

}  // namespace

bool valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const rle_code_point point = rle_utf8_at(text, at);
    if (point.length == 0) return false;
    at += point.length;
  }
  return true;
}

std::vector<png_note> comment_notes(std::span<const std::string> comments) {
  std::vector<png_note> notes;
  notes.reserve(comments.size());
  for (const std::string& comment : comments) {
    const std::size_t equals = comment.find('=');
    if (equals != std::string::npos) {
      const std::string_view whole(comment);
      auto keyword = keyword_of(whole.substr(0, equals), valid_utf8(whole));
      if (keyword) {
        notes.push_back(note(std::move(*keyword), whole.substr(equals + 1)));
        continue;
      }
    }
    notes.push_back(note("Comment", comment));
  }
  return notes;
}

std::vector<png_note> image_notes(const rle_header& header, const std::string& about,
                                  std::string_view failure) {
  std::vector<png_note> notes = comment_notes(header.comment_texts);
  const rle_damage& damage = rle_damage_so_far(header);
  if (damage.found) notes.push_back({"Warning", about + damage_line(header, damage, failure), false});
  return notes;
}

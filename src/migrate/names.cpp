/*
 * Turns an input's path into the names of its PNGs, and recognises such names again. output_stem
 * reduces the path to components that pass is_below, and output_name adds the image number and
 * suffixes. is_output_of works backwards: it takes the stem off the front and the suffixes off the
 * end, then judges what remains.
 */
#include "migrate/names.h"

#include <charconv>

bool is_below(std::string_view path) {
  if (path.empty()) return false;
  // Going on while at equals the size gives a trailing slash its empty last part: "a/" is refused
  // at 2.
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

std::optional<std::string> output_stem(std::string_view input_path) {
  std::string stem;
  bool leading = true;  // no name kept yet: a ".." here is dropped
  std::size_t at = 0;
  while (at <= input_path.size()) {
    std::size_t end = input_path.find('/', at);
    if (end == std::string_view::npos) end = input_path.size();
    const std::string_view part = input_path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (leading) continue;
      return std::nullopt;
    }
    leading = false;
    if (!stem.empty()) stem += '/';
    stem += part;
  }
  if (!is_below(stem)) return std::nullopt;
  return stem;
}

std::string output_name(std::string_view stem, int64_t number, bool partial) {
  std::string name(stem);
  if (number >= 2) {
    name += '.';
    name += std::to_string(number);
  }
  if (partial) name += ".partial";
  return name + ".png";
}

bool is_output_of(std::string_view input_path, std::string_view name) {
  const std::optional<std::string> stem = output_stem(input_path);
  if (!stem || !is_below(name) || !name.starts_with(*stem)) return false;
  std::string_view rest = name.substr(stem->size());
  if (!rest.ends_with(".png")) return false;
  rest.remove_suffix(4);
  if (rest.ends_with(".partial")) rest.remove_suffix(8);
  if (rest.empty()) return true;
  // ".K" for an image K from 2 on, written as std::to_string writes it.
  if (rest.size() < 2 || rest[0] != '.' || rest[1] == '0') return false;
  int64_t number = 0;
  const char* end = rest.data() + rest.size();
  const auto [stop, error] = std::from_chars(rest.data() + 1, end, number);
  // The number must fill the rest: "12x" stops early, a value beyond int64_t sets an error, and 1
  // is refused because the first image's name carries no number.
  return error == std::errc() && stop == end && number >= 2;
}

#include "migrate/names.h"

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
  if (stem.empty()) return std::nullopt;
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

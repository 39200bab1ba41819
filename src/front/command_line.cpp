#include "front/command_line.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

#include "anymap.h"

namespace {

// The value of -image: decimal digits (leading zeros allowed) naming an image
// from 1 to 2^31 - 1, or exactly "all".
image_choice parse_image_choice(const std::string& value) {
  if (value == "all") return {0, true};
  int32_t number = 0;
  const char* const end = value.data() + value.size();
  const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
  const auto [stop, error] = std::from_chars(value.data(), end, number);
  if (!digits || error != std::errc() || stop != end || number < 1) {
    pm_error("-image: '%s' is neither an image number (1 to %d) nor 'all'", value.c_str(),
             std::numeric_limits<int32_t>::max());
  }
  return {number, false};
}

}  // namespace

void read_options(int count, char** vector, command_line& options) {
  std::optional<std::string> image;
  // New options go after the old ones and begin with letters of their own,
  // so that every abbreviation that worked before still means the same.
  std::array<option_entry, 100> table{};
  table[0] = {'h', "headerdump", OPTION_FLAG, &options.headerdump, 0};
  table[1] = {'v', "verbose", OPTION_FLAG, &options.verbose, 0};
  table[2] = {'p', "plain", OPTION_FLAG, &options.plain, 0};
  table[3] = {0, "alphaout", OPTION_TEXT, &options.alpha_path, 0};
  table[4] = {0, "image", OPTION_TEXT, &image, 0};
  table[5] = {0, "withalpha", OPTION_FLAG, &options.withalpha, 0};
  table[6].type = OPTION_END;

  options.headerdump = 0;
  options.verbose = 0;
  options.plain = 0;
  options.alpha_path.reset();
  options.withalpha = 0;
  optParseOptions(&count, vector, table, 0);

  switch (count) {
    case 1:
      options.input_path.reset();
      break;
    case 2:
      if (std::string_view(vector[1]) == "-") {
        options.input_path.reset();
      } else {
        options.input_path = vector[1];
      }
      break;
    default:
      pm_error("Too many arguments.  The only argument accepted\nis the input file specificaton");
  }
  options.alpha_to_stdout = options.alpha_path == "-";
  options.images = image ? parse_image_choice(*image) : image_choice{};

  if (options.withalpha != 0 && options.alpha_path) {
    pm_error("-withalpha and -alphaout cannot be used together: -withalpha already writes the alpha channel");
  }
  if (options.withalpha != 0 && options.plain != 0) {
    pm_error("-withalpha and -plain cannot be used together: a PAM image has no plain form");
  }
}

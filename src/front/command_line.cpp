/*
 * Turns the argument vector into the run's command_line. The option table sends flags straight
 * into options and text values into local optionals; the texts are parsed next, and combinations
 * that cannot work together are refused last. A refusal goes through pm_error, which ends the run,
 * so the code after one can count on its check having passed.
 */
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
  // A number over 2^31 - 1, such as 2147483648, comes back from from_chars as an error; 0 fails
  // the last test, and 007 gives 7.
  if (!digits || error != std::errc() || stop != end || number < 1) {
    pm_error("-image: '%s' is neither an image number (1 to %d) nor 'all'", value.c_str(),
             std::numeric_limits<int32_t>::max());
  }
  return {number, false};
}

image_format parse_format(const std::string& value) {
  if (value == "pnm") return image_format::pnm;
  if (value == "png") return image_format::png;
  pm_error("-format: '%s' is neither 'pnm' nor 'png'", value.c_str());
}

int parse_compression(const std::string& value) {
  // The length is tested first, so value[0] exists when read, and "10" or "06" is refused.
  if (value.size() != 1 || value[0] < '0' || value[0] > '9') {
    pm_error("-compression: '%s' is not a deflate level from 0 (none) to 9 (smallest)", value.c_str());
  }
  return value[0] - '0';
}

}  // namespace

void read_options(int count, char** vector, command_line& options) {
  // An empty optional means the option was not given and picks the default below; any text, even
  // an empty one, goes to its parser.
  std::optional<std::string> image;
  std::optional<std::string> format;
  std::optional<std::string> compression;
  // New options go after the old ones and begin with letters of their own,
  // so that every abbreviation that worked before still means the same.
  std::array<option_entry, 100> table{};
  table[0] = {'h', "headerdump", OPTION_FLAG, &options.headerdump, 0};
  table[1] = {'v', "verbose", OPTION_FLAG, &options.verbose, 0};
  table[2] = {'p', "plain", OPTION_FLAG, &options.plain, 0};
  table[3] = {0, "alphaout", OPTION_TEXT, &options.alpha_path, 0};
  table[4] = {0, "image", OPTION_TEXT, &image, 0};
  table[5] = {0, "withalpha", OPTION_FLAG, &options.withalpha, 0};
  table[6] = {0, "format", OPTION_TEXT, &format, 0};
  table[7] = {0, "compression", OPTION_TEXT, &compression, 0};
  // Marks the table's end: an added option takes this slot and the mark moves one on.
  table[8].type = OPTION_END;

  // Cleared before parsing, because the table points into these fields and clearing them later
  // would wipe what was parsed.
  options.headerdump = 0;
  options.verbose = 0;
  options.plain = 0;
  options.alpha_path.reset();
  options.withalpha = 0;
  optParseOptions(&count, vector, table, 0);

  // The count includes the program name in vector[0], so 1 means that no input was named.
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
  // The path keeps its "-", so the check against -withalpha below covers this case too.
  options.alpha_to_stdout = options.alpha_path == "-";
  options.images = image ? parse_image_choice(*image) : image_choice{};
  options.format = format ? parse_format(*format) : image_format::pnm;
  options.compression.reset();
  if (compression) options.compression = parse_compression(*compression);

  if (options.withalpha != 0 && options.alpha_path) {
    pm_error("-withalpha and -alphaout cannot be used together: -withalpha already writes the alpha channel");
  }
  if (options.withalpha != 0 && options.plain != 0) {
    pm_error("-withalpha and -plain cannot be used together: a PAM image has no plain form");
  }
  // The format has its default by now, so -compression without -format is refused as well.
  if (options.compression && options.format != image_format::png) {
    pm_error("-compression sets the deflate level of a PNG: use it with -format=png");
  }
  if (options.format == image_format::png) {
    if (options.plain != 0)
      pm_error("-format=png and -plain cannot be used together: a PNG has no plain form");
    if (options.images.all) {
      pm_error(
          "-format=png and -image=all cannot be used together: standard output holds only one PNG; "
          "pick one image with -image=N, or write every image to a PNG of its own with rlemigrate");
    }
  }
}

#include "front/command_line.h"

#include <array>

#include "anymap.h"

void read_options(int count, char** vector, command_line& options) {
  std::array<option_entry, 100> table{};
  table[0] = {'h', "headerdump", OPTION_FLAG, &options.headerdump, 0};
  table[1] = {'v', "verbose", OPTION_FLAG, &options.verbose, 0};
  table[2] = {'p', "plain", OPTION_FLAG, &options.plain, 0};
  table[3] = {0, "alphaout", OPTION_TEXT, &options.alpha_path, 0};
  table[4].type = OPTION_END;

  options.headerdump = 0;
  options.verbose = 0;
  options.plain = 0;
  options.alpha_path.reset();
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
}

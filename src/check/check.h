// Checking one input: every image in it, header and data to the end mark,
// as the converter reads them with -image=all, and what follows the last.
#pragma once

#include <cstdio>
#include <string>

#include "check/report.h"

struct check_options {
  // Rows no larger than this are decoded one at a time into one row buffer,
  // which is fast; a larger row, or an image whose samples must be compared
  // with its colormap's length, has its data read past with the decoder's
  // observer, which finds the same. 0 reads past all data.
  std::size_t row_limit = std::size_t{1} << 20;
};

// Checks what `in` reads from its current position to its end, adding the
// images and messages to `report` and setting report.size.
void check_stream(FILE* in, input_report& report, const check_options& options = {});

// Opens report.file ("-": standard input, which is not closed) and checks it;
// an input that cannot be opened is unreadable.
void check_file(input_report& report, const check_options& options = {});

// Checking one input: every image in it, header and data to the end mark,
// as the converter reads them with -image=all, and what follows the last.
#pragma once

#include <cstdio>
#include <string>

#include "check/report.h"

struct check_options {
  // An image's data is read past with the decoder's observer, which tallies
  // where its samples land without storing them. Rows no larger than this
  // are instead decoded one at a time into one row buffer, as the converter
  // does, unless a sample must be compared with the colormap's length: a
  // second way of reading that finds the same, slower, which tests compare
  // with the first.
  std::size_t row_limit = 0;
};

// Checks what `in` reads from its current position to its end, adding the
// images and messages to `report` and setting report.size.
void check_stream(FILE* in, input_report& report, const check_options& options = {});

// Checks the input open at `fd`, which stays open; standard input is read
// through stdin. A terminal is unreadable: it is not waited on.
void check_input(input_report& report, int fd, bool standard_input, const check_options& options = {});

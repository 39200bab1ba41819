// Checking one input: every image in it, header and data to the end mark,
// as the converter reads them with -image=all, and what follows the last.
#pragma once

#include <cstdio>
#include <string>

#include "report.h"
#include "rle_compressed.h"

// Checks what `in` reads from its current position to its end, adding the
// images and messages to `report` and setting report.size. A compressed
// input's decompressor may take what `limits` allows. Returns the failure
// when memory runs short or the report cannot be kept (add_message): the
// report is then incomplete and is not to be written.
[[nodiscard]] report_outcome check_stream(FILE* in, input_report& report,
                                          const rle_input_limits& limits = {});

// Checks the input open at `fd`, which stays open; standard input is read
// through stdin. A terminal is unreadable: it is not waited on. Fails as
// check_stream does.
[[nodiscard]] report_outcome check_input(input_report& report, int fd, bool standard_input,
                                         const rle_input_limits& limits = {});

// The calls of the reader's long-standing interface that end the process on
// failure: for programs, which link this layer (target rle_legacy). The
// reader itself (rle.h) reports every failure to its caller.
#pragma once

#include <string_view>

#include "rle.h"

// rle_read_header for programs: a failure is reported as
// "<command>: <file name>: <problem>" (standard input unnamed) on standard error and ends the process with
// status 1.
int rle_get_setup(rle_header& header);

// Reports that `what` could not be allocated and ends the process with status 1.
[[noreturn]] void rle_alloc_error(std::string_view command, std::string_view what);

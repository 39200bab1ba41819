#pragma once

#include "run.h"

// Fills `options` from the arguments left after start-up. Ends the run with a
// message when more than one argument remains.
void read_options(int count, char** vector, command_line& options);

#pragma once

#include "front/output.h"

// Reads the images that the command line asks for from streams.input and
// writes them, or their header reports, then closes the streams and ends the
// run. Opens the alpha file (command_line::alpha_path) once an image is about
// to be written into it.
[[noreturn]] void convert_images(run_streams& streams);

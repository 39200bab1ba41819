#pragma once

#include "front/output.h"

// Reads the images of streams.input that the command line asks for and
// writes them, or their header reports, with every message about the input
// on standard error. Opens the alpha file (command_line::alpha_path) once an
// image is about to be written into it. Returns the run's exit status: 0,
// 1 for a failure or damage, 255 for an image of a kind the converter does
// not handle. Leaves the streams open; what it wrote has been flushed.
int convert_images(run_streams& streams);

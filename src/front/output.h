#pragma once

#include <cstdio>

// The streams of a run. `image` and `alpha` may be null; the alpha file is
// opened only once an image is about to be written.
struct run_streams {
  FILE* input = nullptr;
  FILE* image = nullptr;
  FILE* alpha = nullptr;
};

// Writes the headers and rows of the image in run.image: the alpha image's
// to `alpha`, the image's to `image` (either may be null).
void write_output(FILE* image, FILE* alpha);

// Closes the input, the image stream and the alpha stream, in that order,
// ending the run with a message if a write failed.
void close_streams(const run_streams& streams);

#pragma once

#include <cstdio>

// Writes the image (and alpha image) headers and rows, closes the streams and
// ends the run. `image` and `alpha` may be null.
[[noreturn]] void write_output(FILE* input, FILE* image, FILE* alpha);

// The state of one run of the converter: the parsed command line, the RLE
// header record and the description of the image. One instance, `run`, lives
// for the whole process; the stages read and fill it in turn.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image.h"
#include "memory_limits.h"
#include "rle.h"
#include "rle_compressed.h"

// Which images of the input are converted. An input may hold several images
// one after another; without -image only the first is.
struct image_choice {
  int32_t number = 0;  // the image asked for, counted from 1; 0: not asked, the first
  bool all = false;    // every image, in order
};

// The format of every image the run writes.
enum class image_format { pnm, png };

struct command_line {
  std::optional<std::string> input_path;  // none: standard input
  int headerdump = 0;
  int verbose = 0;
  int plain = 0;
  std::optional<std::string> alpha_path;
  bool alpha_to_stdout = false;
  image_choice images;
  int withalpha = 0;  // image and alpha together in one PAM image (one PNG with -format=png)
  image_format format = image_format::pnm;
  std::optional<int> compression;  // PNG deflate level 0-9; none: the library's default
};

// Whether the header report and the progress lines are printed.
inline bool reporting(const command_line& options) { return options.verbose != 0 || options.headerdump != 0; }

struct run_state {
  command_line options;
  rle_header header;
  // The input as the reader reads it, decompressed where it is compressed.
  rle_opened_input input;
  image_info image;
  // Every limit on the process's memory, read once when the run starts;
  // none when nothing limits it. What counts against each is read then and
  // anew for every image of some size.
  std::vector<memory_cap> memory_caps;
};

extern run_state run;

// rleconv: converts Utah RLE images to PPM, PGM or PAM on standard output.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "anymap.h"
#include "front/command_line.h"
#include "front/images.h"
#include "front/output.h"
#include "rle.h"
#include "run.h"

#ifndef RLECONV_VERSION
#define RLECONV_VERSION "unknown"
#endif

namespace {

constexpr std::string_view kUsage =
    "Usage: rleconv [-headerdump] [-verbose] [-plain] [-alphaout FILE|-] [-withalpha]\n"
    "               [-image N|all] [RLEFILE|-]\n"
    "Convert a Utah RLE image to PPM (colour) or PGM (grayscale) on standard output.\n"
    "\n"
    "  -h, -headerdump     print the RLE header report on standard error and stop\n"
    "  -v, -verbose        print the header report and progress on standard error\n"
    "  -p, -plain          write plain (text) PPM/PGM instead of raw\n"
    "  -alphaout FILE      also write the alpha channel as a PGM image to FILE;\n"
    "                      with '-', write only the alpha image, to standard output\n"
    "  -withalpha          write one PAM image holding the image and its alpha\n"
    "                      channel (RGB_ALPHA or GRAYSCALE_ALPHA)\n"
    "  -image N            convert the Nth image of the input (counted from 1)\n"
    "  -image all          convert every image of the input, one after another\n"
    "  --help, --version   print this help or the version and exit\n"
    "\n"
    "Options take one or two hyphens and may be shortened to a unique prefix;\n"
    "--help and --version only work spelled out in full. Without RLEFILE, or\n"
    "with '-', the image is read from standard input.\n"
    "Exit status: 0 success, 1 error (unreadable input, damaged image data, failed\n"
    "write), 255 an RLE image of a kind this program does not convert.\n";

// Opening the alpha file for writing truncates it: if it is the very file
// being read, the input would be gone before it is converted.
void refuse_alpha_over_input(FILE* input, const char* alpha_path) {
  struct stat in {};
  struct stat out {};
  if (fstat(fileno(input), &in) != 0 || stat(alpha_path, &out) != 0) return;
  if (S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
    pm_error("alpha output '%s' is the input file; refusing to overwrite it", alpha_path);
  }
}

// A terminal neither types an RLE image nor shows one: waiting for input
// from it looks like a hang, and raw image bytes sent to it can act as
// control sequences. Checked before anything is opened, as compressors do.
void refuse_terminals(const command_line& options) {
  if (!options.input_path && isatty(STDIN_FILENO)) {
    pm_error("standard input is a terminal: name an RLE file or pipe one in (see 'rleconv --help')");
  }
  const bool raw_to_stdout = options.headerdump == 0 && (options.plain == 0 || options.withalpha != 0);
  if (raw_to_stdout && isatty(STDOUT_FILENO)) {
    pm_error("standard output is a terminal: redirect it to a file or a pipe%s",
             options.withalpha != 0 ? "" : ", or use -plain for text output");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The rows reach standard output in pieces of a few KiB; a large buffer
  // turns them into few large writes to the pipe or file behind it. Static,
  // because the stream may still be flushed while the process exits.
  static std::array<char, 1 << 17> stdout_buffer;
  std::setvbuf(stdout, stdout_buffer.data(), _IOFBF, stdout_buffer.size());

  // The name every message begins with, given to both libraries.
  const std::string name = argc > 0 && argv[0] != nullptr && *argv[0] != '\0' ? cmd_name(argv) : "rleconv";
  pnm_init(&argc, argv, {kUsage, RLECONV_VERSION, name});
  read_options(argc, argv, run.options);
  const command_line& options = run.options;
  refuse_terminals(options);

  run_streams streams;
  streams.input = options.input_path ? pm_openr(options.input_path->c_str()) : stdin;
  if (options.alpha_to_stdout) {
    streams.alpha = stdout;
  } else if (options.alpha_path) {
    refuse_alpha_over_input(streams.input, options.alpha_path->c_str());
  }
  streams.image = options.alpha_to_stdout ? nullptr : stdout;

  run.header = rle_hdr_init(nullptr);
  rle_names(run.header, name, options.input_path ? options.input_path->c_str() : nullptr, 0);
  convert_images(streams);
}

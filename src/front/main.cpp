// rleconv: converts one Utah RLE image to PPM or PGM on standard output.
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "anymap.h"
#include "front/command_line.h"
#include "front/output.h"
#include "rle.h"
#include "rle/header.h"
#include "run.h"

#ifndef RLECONV_VERSION
#define RLECONV_VERSION "unknown"
#endif

namespace {

constexpr std::string_view kUsage =
    "Usage: rleconv [-headerdump] [-verbose] [-plain] [-alphaout FILE|-] [RLEFILE|-]\n"
    "Convert a Utah RLE image to PPM (colour) or PGM (grayscale) on standard output.\n"
    "\n"
    "  -h, -headerdump     print the RLE header report on standard error and stop\n"
    "  -v, -verbose        print the header report and progress on standard error\n"
    "  -p, -plain          write plain (text) PPM/PGM instead of raw\n"
    "  -alphaout FILE      also write the alpha channel as a PGM image to FILE;\n"
    "                      with '-', write only the alpha image, to standard output\n"
    "  --help, --version   print this help or the version and exit\n"
    "\n"
    "Options may be abbreviated and take one or two hyphens. Without RLEFILE, or\n"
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

}  // namespace

int main(int argc, char** argv) {
  // The rows reach standard output in pieces of a few KiB; a large buffer
  // turns them into few large writes to the pipe or file behind it. Static,
  // because the stream may still be flushed while the process exits.
  static std::array<char, 1 << 17> stdout_buffer;
  std::setvbuf(stdout, stdout_buffer.data(), _IOFBF, stdout_buffer.size());

  pnm_init(&argc, argv, {kUsage, RLECONV_VERSION});
  read_options(argc, argv, run.options);
  const command_line& options = run.options;

  FILE* input = options.input_path ? pm_openr(options.input_path->c_str()) : stdin;
  FILE* alpha = nullptr;
  if (options.alpha_to_stdout) {
    alpha = stdout;
  } else if (options.alpha_path) {
    refuse_alpha_over_input(input, options.alpha_path->c_str());
    alpha = pm_openw(options.alpha_path->c_str());
  }
  FILE* image = options.alpha_to_stdout ? nullptr : stdout;

  run.header = rle_hdr_init(nullptr);
  rle_names(run.header, cmd_name(argv), nullptr, 0);
  inspect_header(input);
  if (options.headerdump) std::exit(0);
  write_output(input, image, alpha);
}

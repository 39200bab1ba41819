// rleconv: converts Utah RLE images to PPM, PGM, PAM or PNG on standard output.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "anymap.h"
#include "front/command_line.h"
#include "front/images.h"
#include "front/output.h"
#include "memory_limits.h"
#include "rle.h"
#include "run.h"
#include "shown.h"

#ifndef RLECONV_VERSION
#define RLECONV_VERSION "unknown"
#endif

namespace {

constexpr std::string_view kUsage =
    "Usage: rleconv [-headerdump] [-verbose] [-plain] [-alphaout FILE|-] [-withalpha]\n"
    "               [-image N|all] [-format pnm|png] [-compression 0-9] [RLEFILE|-]\n"
    "Convert a Utah RLE image to PPM (colour) or PGM (grayscale) on standard output,\n"
    "or to PNG.\n"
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
    "  -format pnm|png     write PPM/PGM/PAM (pnm, the default) or PNG: every image\n"
    "                      the run writes, the alpha image included, is then a PNG\n"
    "                      holding the RLE comments as text chunks\n"
    "  -compression N      PNG deflate level, 0 (none) to 9 (smallest); default 6\n"
    "  --help, --version   print this help or the version and exit\n"
    "\n"
    "Options take one or two hyphens and may be shortened to a unique prefix;\n"
    "--help and --version only work spelled out in full. Without RLEFILE, or\n"
    "with '-', the image is read from standard input.\n"
    "Exit status: 0 success, 1 error (unreadable input, damaged image data, failed\n"
    "write), 255 an RLE image of a kind this program does not convert.\n";

// Whether two open or named files are one: the same file, FIFO or pipe.
// Character devices such as /dev/null take any number of streams.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && !S_ISCHR(a.st_mode);
}

// The alpha file must be neither the input (opening it for writing would
// truncate the image before it is read, or feed the run's own input pipe,
// which then never ends), nor standard output (the two images would be
// interleaved in one file or stream), nor standard error (a message would
// land inside the alpha image). Checked by what the names lead to, so
// /dev/stdin, /dev/stderr and /proc/self/fd/1 count as well.
void refuse_colliding_alpha(FILE* input, const std::string& alpha_path) {
  struct stat alpha {};
  if (stat(alpha_path.c_str(), &alpha) != 0) return;  // a new file collides with nothing
  struct stat other {};
  if (fstat(fileno(input), &other) == 0 && same_file(alpha, other)) {
    pm_error("alpha output '%s' is the input file; refusing to overwrite it", shown_name(alpha_path).c_str());
  }
  if (fstat(STDOUT_FILENO, &other) == 0 && same_file(alpha, other)) {
    pm_error(
        "alpha output '%s' is standard output, where the image goes; use -alphaout - for the alpha image "
        "alone, or -withalpha for both in one image",
        shown_name(alpha_path).c_str());
  }
  if (fstat(STDERR_FILENO, &other) == 0 && same_file(alpha, other)) {
    pm_error("alpha output '%s' is standard error, where the messages go; name another file",
             shown_name(alpha_path).c_str());
  }
}

// Standard output opened onto the input file (`rleconv in.rle 1<>in.rle`,
// or through another hard link) would overwrite the image while it is read,
// as cat refuses to. A header dump writes nothing there.
void refuse_output_onto_input(FILE* input, const command_line& options) {
  if (options.headerdump != 0) return;
  struct stat in {};
  struct stat out {};
  if (fstat(fileno(input), &in) != 0 || fstat(STDOUT_FILENO, &out) != 0) return;
  if (S_ISREG(out.st_mode) && same_file(in, out)) {
    pm_error("%sstandard output is the input file; refusing to overwrite it",
             options.input_path ? (shown_name(*options.input_path) + ": ").c_str() : "");
  }
}

// A terminal neither types an RLE image nor shows one: waiting for input
// from it looks like a hang, and raw image bytes sent to it can act as
// control sequences. Checked before anything is opened, as compressors do.
void refuse_terminals(const command_line& options) {
  if (!options.input_path && isatty(STDIN_FILENO)) {
    pm_error("standard input is a terminal: name an RLE file or pipe one in (see 'rleconv --help')");
  }
  // PAM and PNG have no plain form to offer instead.
  const bool no_plain_form = options.withalpha != 0 || options.format == image_format::png;
  const bool raw_to_stdout = options.headerdump == 0 && (options.plain == 0 || no_plain_form);
  if (raw_to_stdout && isatty(STDOUT_FILENO)) {
    pm_error("standard output is a terminal: redirect it to a file or a pipe%s",
             no_plain_form ? "" : ", or use -plain for text output");
  }
}

// A named input may be a terminal too (/dev/tty, /dev/stdin).
void refuse_terminal_input(FILE* input, const command_line& options) {
  if (options.input_path && isatty(fileno(input))) {
    pm_error("%s: the input is a terminal: name an RLE file or pipe one in (see 'rleconv --help')",
             shown_name(*options.input_path).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The rows reach standard output in pieces of a few KiB; a large buffer
  // turns them into few large writes to the pipe or file behind it. Static,
  // because the stream may still be flushed while the process exits.
  static std::array<char, 1 << 17> stdout_buffer;
  std::setvbuf(stdout, stdout_buffer.data(), _IOFBF, stdout_buffer.size());
  // A header report of many comments would otherwise take a write each.
  // Messages flush it, so that they still come in order and at once.
  static std::array<char, 1 << 16> stderr_buffer;
  std::setvbuf(stderr, stderr_buffer.data(), _IOFBF, stderr_buffer.size());

  // The name every message begins with, given to both libraries.
  const std::string name = argc > 0 && argv[0] != nullptr && *argv[0] != '\0' ? cmd_name(argv) : "rleconv";
  pnm_init(&argc, argv, {kUsage, RLECONV_VERSION, name, 1, shown_name});
  read_options(argc, argv, run.options);
  const command_line& options = run.options;
  refuse_terminals(options);

  run_streams streams;
  streams.input = options.input_path ? pm_openr(options.input_path->c_str()) : stdin;
  refuse_terminal_input(streams.input, options);
  refuse_output_onto_input(streams.input, options);
  if (options.alpha_to_stdout) {
    streams.alpha = stdout;
  } else if (options.alpha_path) {
    refuse_colliding_alpha(streams.input, *options.alpha_path);
  }
  streams.image = options.alpha_to_stdout ? nullptr : stdout;
  streams.report_to_terminal = isatty(STDERR_FILENO) != 0;

  run.memory_caps = read_memory_caps();
  run.header = rle_hdr_init(nullptr);
  rle_names(run.header, name, options.input_path ? options.input_path->c_str() : nullptr, 0);
  int status = 1;
  try {
    status = convert_images(streams);
  } catch (const std::bad_alloc&) {
    // Whatever else could not be had: still one line, and what was written
    // stays written.
    pm_message("%sout of memory", options.input_path ? (shown_name(*options.input_path) + ": ").c_str() : "");
  }
  close_streams(streams);
  // A header dump's report is its only output: lost, it is a failure.
  if (options.headerdump != 0 && (std::fflush(stderr) != 0 || std::ferror(stderr) != 0)) status = 1;
  return status;
}

// rlecheck: checks whole collections of Utah RLE files, every image of
// every input, header and data, as rleconv reads them, and reports on each
// input for people or as JSON Lines.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "anymap.h"
#include "check.h"
#include "check/status_line.h"
#include "inputs.h"
#include "memory_limits.h"
#include "report.h"
#include "shown.h"

#ifndef RLECONV_VERSION
// Stands in when the build does not define the version, so that --version still has something to
// print.
#define RLECONV_VERSION "unknown"
#endif

namespace {

constexpr std::string_view kUsage =
    "Usage: rlecheck [-json] [-quiet] PATH...\n"
    "Check Utah RLE files: every image of every input, its header and every\n"
    "instruction of its data, as rleconv reads them. A directory stands for every\n"
    "regular file below it.\n"
    "\n"
    "  -json              one JSON object per input (JSON Lines) instead of text\n"
    "  -quiet             report only the inputs that are not valid\n"
    "  --help, --version  print this help or the version and exit\n"
    "\n"
    "PATH is a file, '-' for standard input, or a directory. Options take one or\n"
    "two hyphens and may be shortened to a unique prefix.\n"
    "Status of an input: valid, well-formed (converts completely, with warnings),\n"
    "damaged, unsupported, not-rle or unreadable.\n"
    "Exit status: 0 every input valid or well-formed, 1 any other, 2 bad command line.\n";

// Kept apart from 1, which says that an input was found bad.
constexpr int kUsageStatus = 2;

// The progress line on a terminal: inputs done of all, and the one being
// checked.
struct progress {
  status_line line;
  bool shared = false;  // standard output is a terminal too
};

void erase(progress& p) { erase(p.line); }

// Returns before the text is put together when no line is shown, so a run without a terminal does
// not pay for it on each input.
void draw(progress& p, uint64_t done, uint64_t all, std::string_view path) {
  if (!p.line.shown) return;
  draw(p.line,
       "rlecheck: " + std::to_string(done) + " of " + std::to_string(all) + " checked: " + shown_name(path));
}

// Counts the inputs in a walk of their own, since the total must be known before the first one is
// checked. `all` stays 0 when standard error is no terminal: nothing is listed then, and the total
// is not used elsewhere.
progress start_progress(const std::vector<std::string>& paths, uint64_t& all) {
  progress p;
  all = 0;
  if (isatty(STDERR_FILENO) == 0) return p;
  // Files are listed, not opened: this costs a fraction of checking them.
  for (const std::string& path : paths) {
    // The walk reports a lack of memory in its result; it is turned into the exception that main()
    // catches around the whole run.
    if (for_each_input(path, [&](const found_input&) { ++all; }, {.open_files = false}).out_of_memory)
      throw std::bad_alloc();
  }
  // A single input gets no progress line.
  p.line = start_status_line(all > 1);
  p.shared = isatty(STDOUT_FILENO) != 0;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // Static because stdout still uses the buffer when it is flushed at exit, after main() has
  // returned. setvbuf must come before any output to the stream.
  static std::array<char, 1 << 16> stdout_buffer;
  std::setvbuf(stdout, stdout_buffer.data(), _IOFBF, stdout_buffer.size());
  pnm_init(&argc, argv, {kUsage, RLECONV_VERSION, "rlecheck", kUsageStatus, shown_name});

  int json = 0;
  int quiet = 0;
  const std::array<option_entry, 3> table = {{
      {0, "json", OPTION_FLAG, &json, 0},
      {0, "quiet", OPTION_FLAG, &quiet, 0},
      {},
  }};
  optParseOptions(&argc, argv, table, 0);
  // The parser has taken the options out of argv by now, so what remains after the program's name
  // are paths.
  if (argc < 2) {
    pm_message("no input named; usage: rlecheck [-json] [-quiet] PATH... (see 'rlecheck --help')");
    return kUsageStatus;
  }
  const std::vector<std::string> paths(argv + 1, argv + argc);
  // An xz input's dictionary is had within what the process may take, read
  // once: nothing of one input is kept for the next.
  const rle_input_limits limits = decompressor_limits(memory_room(read_memory_caps()));

  uint64_t all = 0;
  // Declared outside the try block so that the handler below can still erase the line.
  progress bar;
  std::array<uint64_t, kStatusCount> counts{};
  uint64_t done = 0;
  try {
    bar = start_progress(paths, all);
    for (const std::string& path : paths) {
      const walk_result walked = for_each_input(path, [&](const found_input& input) {
        // Drawn before the check, so that the line names the input being worked on while `done`
        // counts those before it.
        draw(bar, done, all, input.path);
        input_report report;
        report.file = input.path;
        report.format = json != 0 ? output_format::json : output_format::text;
        report.quiet = quiet != 0;
        try {
          // An input that could not be opened or listed comes with a problem and is not checked:
          // the message alone makes its status unreadable, and it is reported and counted like the
          // others.
          report_outcome failed = !input.problem.empty()
                                      ? add_message(report, {message_id::unreadable, std::nullopt,
                                                             std::nullopt, std::string(input.problem)})
                                      : check_input(report, input.fd, input.standard_input, limits);
          if (!failed) {
            // With both streams on one terminal, the report would otherwise run on from the
            // progress line; the next input draws it again.
            if (bar.shared) erase(bar);
            failed = write_report(report, stdout);
          }
          // Set by either step, the check or the writing of its report. pm_error ends the run, so
          // the line is erased first and the second call is reached only when memory was not the
          // cause.
          if (failed) {
            erase(bar);
            if (failed->out_of_memory) pm_error("%s: out of memory", shown_name(report.file).c_str());
            pm_error("%s: %s", shown_name(report.file).c_str(), failed->text.c_str());
          }
          ++counts[static_cast<std::size_t>(status_of(report))];
          ++done;
        } catch (const std::bad_alloc&) {
          erase(bar);
          pm_error("%s: out of memory", shown_name(report.file).c_str());
        }
      });
      if (walked.out_of_memory) throw std::bad_alloc();
    }
  } catch (const std::bad_alloc&) {
    erase(bar);
    pm_error("out of memory");
  }
  erase(bar);

  const auto count = [&](input_status s) { return counts[static_cast<std::size_t>(s)]; };
  // One input has its own report, which a summary would only repeat.
  if (done > 1) {
    pm_message(
        "%llu inputs: %llu valid, %llu well-formed, %llu damaged, %llu unsupported, %llu not RLE, %llu "
        "unreadable",
        static_cast<unsigned long long>(done), static_cast<unsigned long long>(count(input_status::valid)),
        static_cast<unsigned long long>(count(input_status::well_formed)),
        static_cast<unsigned long long>(count(input_status::damaged)),
        static_cast<unsigned long long>(count(input_status::unsupported)),
        static_cast<unsigned long long>(count(input_status::not_rle)),
        static_cast<unsigned long long>(count(input_status::unreadable)));
  }
  // With 3 valid, 1 well-formed and 1 damaged input, 4 is not 5 and the status is 1. When the
  // paths hold no input at all, 0 equals 0 and the status is 0.
  return count(input_status::valid) + count(input_status::well_formed) == done ? 0 : 1;
}

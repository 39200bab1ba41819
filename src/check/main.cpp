// rlecheck: checks whole collections of Utah RLE files, every image of
// every input, header and data, as rleconv reads them, and reports on each
// input for people or as JSON Lines.
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "anymap.h"
#include "check/check.h"
#include "check/inputs.h"
#include "check/report.h"
#include "rle/shown.h"

#ifndef RLECONV_VERSION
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

constexpr int kUsageStatus = 2;

// The progress line on a terminal: inputs done of all, and the one being
// checked; drawn at most every tenth of a second.
struct progress {
  bool shown = false;   // whether the run keeps one
  bool drawn = false;   // whether one stands on the terminal now
  bool shared = false;  // standard output is a terminal too
  std::size_t columns = 80;
  std::chrono::steady_clock::time_point last{};
};

void erase(progress& p) {
  if (!p.drawn) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  p.drawn = false;
}

void draw(progress& p, uint64_t done, uint64_t all, std::string_view path) {
  if (!p.shown) return;
  const auto now = std::chrono::steady_clock::now();
  if (p.drawn && now - p.last < std::chrono::milliseconds(100)) return;
  p.last = now;
  std::string line =
      "rlecheck: " + std::to_string(done) + " of " + std::to_string(all) + " checked: " + shown_name(path);
  // A wrapped line cannot be erased; cut where no UTF-8 character is split.
  if (line.size() >= p.columns) {
    std::size_t cut = p.columns - 1;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  p.drawn = true;
}

progress start_progress(const std::vector<std::string>& paths, uint64_t& all) {
  progress p;
  all = 0;
  if (isatty(STDERR_FILENO) == 0) return p;
  // Files are listed, not opened: this costs a fraction of checking them.
  for (const std::string& path : paths) {
    for_each_input(path, [&](const found_input&) { ++all; }, {.open_files = false});
  }
  p.shown = all > 1;
  p.shared = isatty(STDOUT_FILENO) != 0;
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) p.columns = size.ws_col;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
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
  if (argc < 2) {
    pm_message("no input named; usage: rlecheck [-json] [-quiet] PATH... (see 'rlecheck --help')");
    return kUsageStatus;
  }
  const std::vector<std::string> paths(argv + 1, argv + argc);

  uint64_t all = 0;
  progress bar;
  std::array<uint64_t, kStatusCount> counts{};
  uint64_t done = 0;
  try {
    bar = start_progress(paths, all);
    for (const std::string& path : paths) {
      for_each_input(path, [&](const found_input& input) {
        draw(bar, done, all, input.path);
        input_report report;
        report.file = input.path;
        report.format = json != 0 ? output_format::json : output_format::text;
        report.quiet = quiet != 0;
        try {
          if (!input.problem.empty()) {
            add_message(report,
                        {message_id::unreadable, std::nullopt, std::nullopt, std::string(input.problem)});
          } else {
            check_input(report, input.fd, input.standard_input);
          }
          if (bar.shared) erase(bar);
          const input_status status = write_report(report, stdout);
          ++counts[static_cast<std::size_t>(status)];
          ++done;
        } catch (const report_failure& failure) {
          erase(bar);
          pm_error("%s: %s", shown_name(report.file).c_str(), failure.what());
        } catch (const std::bad_alloc&) {
          erase(bar);
          pm_error("%s: out of memory", shown_name(report.file).c_str());
        }
      });
    }
  } catch (const std::bad_alloc&) {
    erase(bar);
    pm_error("out of memory");
  }
  erase(bar);

  const auto count = [&](input_status s) { return counts[static_cast<std::size_t>(s)]; };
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
  return count(input_status::valid) + count(input_status::well_formed) == done ? 0 : 1;
}

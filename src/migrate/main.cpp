// rlemigrate: migrates a whole archive of Utah RLE files to PNG below one
// folder, every image of every input, never overwriting a file, with a
// manifest that lets a stopped run be started again and do only the rest.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "anymap.h"
#include "check/status_line.h"
#include "inputs.h"
#include "memory_limits.h"
#include "migrate/folder.h"
#include "migrate/manifest.h"
#include "migrate/migrate.h"
#include "migrate/pool.h"
#include "migrate/verify.h"
#include "migrate/walk.h"
#include "shown.h"

#ifndef RLECONV_VERSION
#define RLECONV_VERSION "unknown"
#endif

namespace {

constexpr std::string_view kUsage =
    "Usage: rlemigrate -output=DIR [-jobs=N] [-json] [-quiet] [-partial=keep|skip]\n"
    "                  [-compression=N] [-sync] [-manifest=FILE] [-files-from=FILE [-null]]\n"
    "                  [PATH...]\n"
    "       rlemigrate -verify -output=DIR [-jobs=N] [-json] [-quiet] [PATH...]\n"
    "Migrate Utah RLE files to PNG below DIR: image 1 of PATH becomes DIR/PATH.png,\n"
    "image K DIR/PATH.K.png, a damaged image DIR/PATH.partial.png. No file is ever\n"
    "overwritten. A manifest records every input; run the same command again after\n"
    "a stop and only what is not done yet is done. With -verify, nothing is written:\n"
    "each input and PNG the manifest records is read and compared with its record.\n"
    "\n"
    "  -output=DIR, -o DIR  the folder the PNGs go below (made if missing)\n"
    "  -jobs=N, -j N        inputs migrated at once (default: the processors)\n"
    "  -json                one JSON object per input (JSON Lines) instead of text\n"
    "  -quiet               leave out the inputs migrated whole\n"
    "  -partial=skip        write no PNG for a damaged image (default: keep)\n"
    "  -compression=N       PNG deflate level, 0 (fastest) to 9 (smallest); default 6\n"
    "  -sync                flush each PNG and its folder to disk before recording it\n"
    "  -manifest=FILE       the manifest (default DIR/rlemigrate.jsonl)\n"
    "  -files-from=FILE     read more PATHs from FILE ('-': standard input), one a line\n"
    "  -null                ... separated by NUL bytes instead\n"
    "  -verify              check that the inputs and PNGs the manifest records still\n"
    "                       hold the recorded size and SHA-256; write nothing\n"
    "  --help, --version    print this help or the version and exit\n"
    "\n"
    "PATH is a file or a directory, walked in byte order of its paths. Options take\n"
    "one or two hyphens and may be shortened to a unique prefix.\n"
    "Exit status: 0 every input migrated whole or skipped (-verify: every file as\n"
    "recorded), 1 any partial or failed (or changed, missing, unreadable, not\n"
    "recorded), 2 bad command line.\n";

// The status the usage text promises for a bad command line; main hands the same number to
// pnm_init.
constexpr int kUsageStatus = 2;

// Ends the process, and callers count on that: read_request dereferences its optionals right after
// a check that ends here.
[[noreturn]] void usage_error(const std::string& text) {
  pm_message("%s (see 'rlemigrate --help')", text.c_str());
  std::exit(kUsageStatus);
}

// The value is absent both for a missing text and for a bad one, so callers look at `text` first
// when the two must differ.
std::optional<long> number_in(const std::optional<std::string>& text, long lowest, long highest) {
  if (!text) return std::nullopt;
  long value = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, value);
  // from_chars takes neither leading blanks nor a '+', and stops at the first character that is no
  // digit. With a range of 1 to 1024, "12" gives 12, while "12x" (stop is not end), "" (no digits)
  // and "2000" (above the range) give nothing.
  if (error != std::errc() || stop != end || value < lowest || value > highest) return std::nullopt;
  return value;
}

// Counts the processors this process may run on rather than those of the machine: under an
// affinity mask of 2 out of 16 it returns 2. hardware_concurrency is the fallback when the mask
// cannot be read, and as it may return 0, the result is kept at 1 or more.
unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// Every path FILE names, one a line or NUL-separated.
std::vector<std::string> paths_from(const std::string& file, bool null) {
  FILE* in = file == "-" ? stdin : std::fopen(file.c_str(), "rb");
  // The loop below reads from `in` without another check, so it relies on pm_error not returning.
  if (in == nullptr)
    pm_error("cannot read the list of files %s: %s", shown_name(file).c_str(), std::strerror(errno));
  std::vector<std::string> paths;
  std::string path;
  const char end = null ? '\0' : '\n';
  // `c` stays an int so that EOF is told apart from the byte 0xFF. Bytes other than the separator
  // go into the name unchanged, a carriage return included.
  for (int c; (c = std::getc(in)) != EOF;) {
    if (c == end) {
      // Empty names are dropped: "a", an empty line and "b" give two paths. The clear() after the
      // move puts the string back into a known state before the next name.
      if (!path.empty()) paths.push_back(std::move(path));
      path.clear();
    } else {
      path += static_cast<char>(c);
    }
  }
  // The last name may lack its separator.
  if (!path.empty()) paths.push_back(std::move(path));
  // getc returns EOF for an error as well as for the end, so the stream is asked which it was, and
  // before fclose, after which it may not be used.
  const bool failed = std::ferror(in) != 0;
  if (in != stdin) std::fclose(in);
  if (failed) pm_error("cannot read the list of files %s", shown_name(file).c_str());
  return paths;
}

// Makes DIR and the folders above it that are missing.
void make_folder(const std::string& path) {
  // The search starts at 1 so that the leading '/' of an absolute path gives no empty prefix. For
  // "/a/b/c" the loop makes "/a" and "/a/b", and the mkdir after it makes the whole. Failures here
  // are passed over: most often the folder is there already, and a real obstacle makes the last
  // mkdir fail too.
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0777);
  }
  // EEXIST also comes when the name is taken by something other than a folder; main finds that out
  // when it opens the path with O_DIRECTORY.
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    pm_error("cannot make the output folder %s: %s", shown_name(path).c_str(), std::strerror(errno));
  }
}

// What a migration adds up, touched by the thread that takes the results and not by the workers,
// so it needs no lock.
struct tally {
  std::array<uint64_t, 5> outcomes{};
  uint64_t images = 0;
  uint64_t partial_images = 0;
  uint64_t bytes_read = 0;
  // The outcome's number is the index and is not checked, so an outcome added beyond the five
  // needs a wider array.
  uint64_t& operator[](outcome o) { return outcomes[static_cast<std::size_t>(o)]; }
};

// The progress line on a terminal: inputs done of those found, images,
// megabytes read, rate and time left.
void draw(status_line& line, std::chrono::steady_clock::time_point start, uint64_t done, uint64_t all,
          uint64_t images, uint64_t bytes_read, const char* doing) {
  // `doing` is null for a migration, whose line also counts images, and otherwise the word that
  // goes before the counts.
  if (!line.shown) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double megabytes = static_cast<double>(bytes_read) / 1e6;
  std::array<char, 160> text{};
  if (doing == nullptr) {
    std::snprintf(text.data(), text.size(),
                  "rlemigrate: %llu of %llu inputs, %llu image%s, %.1f MB read, %.1f MB/s",
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(all),
                  static_cast<unsigned long long>(images), images == 1 ? "" : "s", megabytes,
                  seconds > 0 ? megabytes / seconds : 0.0);
  } else {
    std::snprintf(text.data(), text.size(), "rlemigrate: %s %llu of %llu inputs, %.1f MB read, %.1f MB/s",
                  doing, static_cast<unsigned long long>(done), static_cast<unsigned long long>(all),
                  megabytes, seconds > 0 ? megabytes / seconds : 0.0);
  }
  std::string shown = text.data();
  // The time left takes the rest to go at the average pace so far: 10 of 40 inputs in 30 s is 3 s
  // an input, so 90 s for the other 30. With none done there is no pace to divide by, and with all
  // done nothing is left.
  if (done > 0 && done < all) {
    shown += ", " +
             std::to_string(static_cast<long long>(seconds / static_cast<double>(done) *
                                                   static_cast<double>(all - done))) +
             " s left";
  }
  // This is the overload that takes a finished text, not a call of this function by itself.
  draw(line, shown);
}

// The signals that stop a run. They are blocked in every thread and looked
// for between inputs, so that no handler runs in the middle of anything.
sigset_t stopping_signals() {
  // One set serves both main, which blocks these signals, and stop_signal, which polls for them. A
  // signal that is polled for but not blocked would take its default action and kill the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The stopping signal that has come, or 0.
int stop_signal(const sigset_t& set) {
  // A zero timeout makes sigtimedwait a poll: it returns at once, with -1 when nothing is pending.
  // It takes the signal off the pending set, so a caller has to remember the answer, as both idle
  // functions do in `signal`.
  const timespec now{};
  siginfo_t info{};
  const int signal = sigtimedwait(&set, &info, &now);
  return signal > 0 ? signal : 0;
}

// The descriptors a worker may hold at once: its input's copy and the
// checker's or the converter's stream over it, the folder of its outputs, a
// PNG, and the folders opened on the way to them.
constexpr uint64_t kDescriptorsPerWorker = 8;

// As many workers as wanted, no more than the open-files limit leaves room
// for beside the descriptors open now.
std::size_t workers_within_descriptors(std::size_t wanted) {
  // An unreadable or unlimited limit puts no bound on the workers.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  uint64_t open_now = 0;
  // The count runs a little high, as it takes in ".", ".." and the descriptor of the listing
  // itself. Where /proc cannot be read it stays 0.
  if (DIR* listing = opendir("/proc/self/fd")) {
    while (readdir(listing) != nullptr) ++open_now;
    closedir(listing);
  }
  constexpr uint64_t kSpare = 8;  // the manifest's reading, the walk of a folder
  // With a limit of 1024 and 10 counted open, 1024 - 10 - 8 leaves 1006, enough for 125 workers of
  // 8 descriptors. The comparison comes first because the subtraction is unsigned and would wrap
  // round to a huge number.
  const uint64_t room = limit.rlim_cur > open_now + kSpare ? limit.rlim_cur - open_now - kSpare : 0;
  // One worker is kept even where the room is nil, since a run needs one. clamp requires `wanted`
  // to be at least 1, which read_request sees to.
  return std::clamp<std::size_t>(static_cast<std::size_t>(room / kDescriptorsPerWorker), 1, wanted);
}

// The files the walk leaves out: the manifest, and every output the
// manifest records, wherever the output folder and the inputs overlap.
std::vector<directory_identity> recorded_files(const manifest_index& index, int root, int manifest) {
  // Files are known by device and inode rather than by path, so an output is recognised whichever
  // way the walk reaches it.
  std::vector<directory_identity> files;
  struct stat about {};
  if (manifest >= 0 && fstat(manifest, &about) == 0) files.push_back({about.st_dev, about.st_ino});
  std::string folder_path;
  opened_folder folder;
  for (const auto& [path, entry] : index) {
    for (const recorded_output& o : entry.outputs) {
      const std::size_t slash = o.path.rfind('/');
      // For "a/b/x.png" `here` is "a/b" and the name looked up below is "x.png"; an output without
      // a slash lies in the output folder itself.
      const std::string here = slash == std::string::npos ? std::string() : o.path.substr(0, slash);
      // Outputs recorded one after another mostly share a folder, so the last one opened is kept
      // and reopened only when the folder changes or did not open.
      if (!folder.fd || here != folder_path) {
        // Nothing is made here: when the folder is gone, so are its outputs, and they need no
        // leaving out. That also keeps -verify from writing.
        folder = open_folder_below(root, here, false);
        folder_path = here;
      }
      // A link that now stands at a recorded name is not followed, so that the file it points to,
      // perhaps a real input, is not left out of the walk.
      if (folder.fd &&
          fstatat(folder.fd.get(), o.path.c_str() + (slash == std::string::npos ? 0 : slash + 1), &about,
                  AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(about.st_mode)) {
        files.push_back({about.st_dev, about.st_ino});
      }
    }
  }
  // The list is in order of device, then inode: (1, 9) comes before (2, 3). Both users pass it to
  // the walk in this order.
  std::sort(files.begin(), files.end(), [](const directory_identity& a, const directory_identity& b) {
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
  });
  return files;
}

// Whether `file`, a path as the walk makes them, is `named` or below it.
bool under(std::string_view named, std::string_view file) {
  if (!file.starts_with(named)) return false;
  // A common beginning is not enough: "in" holds "in/a.rle" but not "in2/a.rle", where the
  // character after the prefix is '2'. A name given as "in/" brings its own slash. The index is
  // within bounds because equal sizes were dealt with first.
  return file.size() == named.size() || named.ends_with('/') || file[named.size()] == '/';
}

// What stays the same over a run, filled in by main step by step; `folder` is borrowed from a
// descriptor main owns and must not be closed through this.
struct run_settings {
  std::string output;
  std::string manifest_file;
  int folder = -1;
  directory_identity folder_id;
  std::size_t jobs = 1;
  bool json = false;
  bool quiet = false;
};

// The shell's convention for a process ended by a signal: SIGINT (2) gives 130, SIGTERM (15) gives
// 143.
int exit_for(int signal) { return 128 + signal; }

// sigabbrev_np gives the name without its prefix, "INT" for SIGINT, or null for a number it does
// not know.
void say_stopped(int signal, std::size_t done, std::size_t count) {
  pm_message(
      "stopped by %s after %llu of %llu inputs: run the same command again to go on",
      sigabbrev_np(signal) != nullptr ? (std::string("SIG") + sigabbrev_np(signal)).c_str() : "a signal",
      static_cast<unsigned long long>(done), static_cast<unsigned long long>(count));
}

// -verify: reads every input and output the manifest records and compares
// them with their records.
int verify(const run_settings& run, const manifest_index& earlier, const std::vector<std::string>& paths,
           const std::vector<directory_identity>& left_out, const sigset_t& signals) {
  // The jobs point into `earlier`, which therefore must not change until the pool has been joined.
  std::vector<input_job> jobs;
  if (paths.empty()) {
    // The map puts the records into byte order of their paths, so the report comes out in the same
    // order whatever order the index iterates in.
    std::map<std::string, const manifest_entry*> sorted;
    for (const auto& [path, entry] : earlier) sorted.emplace(path, &entry);
    for (const auto& [path, entry] : sorted) {
      if (entry->sha256.empty()) continue;  // nothing read, nothing to compare
      input_job job;
      job.path = path;
      job.earlier = entry;
      jobs.push_back(std::move(job));
    }
  } else {
    // Shared by all the paths, so that with "in" and "in/a.rle" both named, a.rle is verified
    // once.
    std::set<std::string> seen;
    for (const std::string& path : paths) {
      // Inputs the walk finds and recorded ones it misses meet in this map, so that a missing file
      // is reported at its place in the order and not after the rest.
      std::map<std::string, input_job> here;
      walk_inputs_of(path,
                     [&](const found_input& found) {
                       if (!found.skipped.empty()) return;
                       input_job job;
                       job.path = found.path;
                       job.named = found.path == path;
                       // For the path "in", the input "in/a.rle" gets the length 2, that of the
                       // part the user typed; an input named itself gets 0.
                       job.named_length = job.named ? 0 : path.size();
                       job.problem = found.problem;
                       // The key is copied before the job is moved from, since a pair builds its
                       // first member first.
                       here.emplace(job.path, std::move(job));
                     },
                     {.open_files = false, .excluded = run.folder_id, .excluded_files = left_out});
      // Recorded inputs the walk no longer finds: missing.
      for (const auto& [file, entry] : earlier) {
        if (entry.sha256.empty() || !under(path, file) || here.contains(file)) continue;
        input_job job;
        job.path = file;
        job.named = file == path;
        job.named_length = job.named ? 0 : path.size();
        here.emplace(file, std::move(job));
      }
      for (auto& [file, job] : here) {
        // The path is marked as seen before its record is looked at, so a record without a
        // checksum is passed over once for all the named paths.
        if (!seen.insert(file).second) continue;
        const auto at = earlier.find(file);
        // An input without a record is still checked, with no earlier entry set, so that files
        // added since the migration show up.
        if (at != earlier.end()) {
          if (at->second.sha256.empty()) continue;
          job.earlier = &at->second;
        }
        jobs.push_back(std::move(job));
      }
    }
  }

  const auto start = std::chrono::steady_clock::now();
  status_line bar = start_status_line(jobs.size() > 1);
  ordered_pool<verified_input> pool(
      jobs.size(), run.jobs, run.jobs * 16, [&](std::size_t i) { return verify_input(jobs[i], run.folder); },
      [&](std::size_t i, std::exception_ptr) {
        // A job that threw still yields a result, one unreadable input, so it enters the counts
        // and keeps the exit status from being 0.
        verified_input v;
        v.job = jobs[i];
        checked_file input;
        input.state = fixity::unreadable;
        input.problem = "out of memory";
        v.files.push_back(std::move(input));
        return v;
      });
  std::array<uint64_t, 5> states{};
  uint64_t inputs = 0, outputs = 0, bytes_read = 0;
  int signal = 0;
  bool stdout_failed = false;
  // Given to pool.next and also called after each result, so that the line and the signals are
  // looked after both while waiting and when results come quickly.
  const auto idle = [&] {
    draw(bar, start, pool.handed_back(), jobs.size(), 0, bytes_read, "verifying");
    // The first signal is kept and stops the pool once; later calls no longer poll.
    if (signal == 0 && (signal = stop_signal(signals)) != 0) pool.stop();
  };
  while (std::optional<verified_input> v = pool.next(idle)) {
    bytes_read += v->bytes_read;
    for (const checked_file& f : v->files) {
      // Each file adds one to a state and one to either `inputs` or `outputs`, so the states sum
      // to inputs + outputs. The exit status rests on that.
      ++states[static_cast<std::size_t>(f.state)];
      ++(f.output ? outputs : inputs);
    }
    const std::string lines = verify_lines(*v, run.output, run.quiet, run.json);
    if (!lines.empty()) {
      // The progress line is taken off before the text is written, or the two would mix on a
      // terminal. The flush is needed because main makes stdout fully buffered; it also brings a
      // full disk or closed pipe to light here.
      erase(bar);
      if (std::fwrite(lines.data(), 1, lines.size(), stdout) != lines.size() || std::fflush(stdout) != 0)
        stdout_failed = true;
    }
    idle();
  }
  pool.join();
  erase(bar);
  if (stdout_failed) pm_message("cannot write to standard output: %s", std::strerror(errno));
  if (signal != 0) say_stopped(signal, pool.handed_back(), jobs.size());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto n = [&](fixity f) {
    return static_cast<unsigned long long>(states[static_cast<std::size_t>(f)]);
  };
  pm_message(
      "%llu input%s and %llu output%s verified: %llu as recorded, %llu changed, %llu missing, %llu "
      "unreadable, %llu not recorded; %.1f MB read; %.1f s",
      static_cast<unsigned long long>(inputs), inputs == 1 ? "" : "s",
      static_cast<unsigned long long>(outputs), outputs == 1 ? "" : "s", n(fixity::as_recorded),
      n(fixity::changed), n(fixity::missing), n(fixity::unreadable), n(fixity::not_recorded),
      static_cast<double>(bytes_read) / 1e6, seconds);
  // A stopped run has not looked at everything, so the signal decides the status even if all files
  // so far were as recorded.
  if (signal != 0) return exit_for(signal);
  // With 3 inputs and 4 outputs checked, 0 needs 7 files as recorded; one in any other state gives
  // 1.
  return n(fixity::as_recorded) == inputs + outputs && !stdout_failed ? 0 : 1;
}

// What the command line asks for.
struct request {
  std::string output;
  std::optional<std::string> manifest_path;  // none: DIR/rlemigrate.jsonl
  std::vector<std::string> paths;
  // As asked for on the command line; main may lower it to what the open-files limit allows.
  std::size_t jobs = 1;
  bool keep_partial = true;
  int level = 6;
  bool json = false;
  bool quiet = false;
  bool sync = false;
  bool verifying = false;
};

request read_request(int argc, char** argv) {
  // An optional tells an option that was not given from one given an empty text, which the checks
  // below then refuse.
  std::optional<std::string> output, jobs_text, partial, compression, manifest_path, files_from;
  int json = 0;
  int quiet = 0;
  int sync = 0;
  int null = 0;
  int verifying = 0;
  // The entries point at the locals above, which the parser fills in. The empty last entry ends
  // the table and has to stay last.
  const std::array<option_entry, 12> table = {{
      {'o', "output", OPTION_TEXT, &output, 0},
      {'j', "jobs", OPTION_TEXT, &jobs_text, 0},
      {0, "json", OPTION_FLAG, &json, 0},
      {0, "quiet", OPTION_FLAG, &quiet, 0},
      {0, "partial", OPTION_TEXT, &partial, 0},
      {0, "compression", OPTION_TEXT, &compression, 0},
      {0, "sync", OPTION_FLAG, &sync, 0},
      {0, "manifest", OPTION_TEXT, &manifest_path, 0},
      {0, "files-from", OPTION_TEXT, &files_from, 0},
      {0, "null", OPTION_FLAG, &null, 0},
      {0, "verify", OPTION_FLAG, &verifying, 0},
      {},
  }};
  optParseOptions(&argc, argv, table, 0);
  if (!output || output->empty()) usage_error("no output folder: -output=DIR is needed");
  const std::optional<long> jobs =
      jobs_text ? number_in(jobs_text, 1, 1024) : std::optional<long>(processors());
  // Reached without a value only when -jobs was given, since the default has one, so `jobs_text`
  // can be dereferenced. The same holds for -compression below.
  if (!jobs) usage_error("-jobs takes a number of 1 to 1024, not '" + *jobs_text + "'");
  if (partial && *partial != "keep" && *partial != "skip") {
    usage_error("-partial takes 'keep' or 'skip', not '" + *partial + "'");
  }
  const std::optional<long> level = compression ? number_in(compression, 0, 9) : std::optional<long>(6);
  if (!level) usage_error("-compression takes a number of 0 to 9, not '" + *compression + "'");
  if (null != 0 && !files_from) usage_error("-null goes with -files-from");
  // The parser has taken the options out and lowered argc, so what is left after the program's
  // name is paths.
  std::vector<std::string> paths(argv + 1, argv + argc);
  for (const std::string& path : paths) {
    if (path == "-") usage_error("standard input cannot be migrated: it has no name to give its PNGs");
  }
  // The PNGs of an input folder that is the output folder would land among
  // its inputs, and be taken for inputs by every later run.
  struct stat about {};
  // stat follows links, and device and inode are compared, so "out", "./out" and a link to it
  // count as the same folder. An output folder that does not exist yet cannot be an input.
  if (stat(output->c_str(), &about) == 0 && S_ISDIR(about.st_mode)) {
    for (const std::string& path : paths) {
      struct stat named {};
      if (stat(path.c_str(), &named) == 0 && S_ISDIR(named.st_mode) && named.st_dev == about.st_dev &&
          named.st_ino == about.st_ino) {
        usage_error("the output folder " + shown_name(*output) + " is the input folder " + shown_name(path) +
                    ": the PNGs would land among the inputs; name another output folder");
      }
    }
  }
  if (files_from) {
    // Paths from the list come after those of the command line, and inputs are taken in that
    // order.
    std::vector<std::string> more = paths_from(*files_from, null != 0);
    for (std::string& path : more) paths.push_back(std::move(path));
  }
  // A list that turns out empty is no error for a migration: it runs over no inputs. -verify needs
  // no path because it then takes all the records.
  if (paths.empty() && !files_from && verifying == 0) usage_error("no input named: name a file or a folder");

  request r;
  r.output = *output;
  r.manifest_path = manifest_path;
  r.paths = std::move(paths);
  r.jobs = static_cast<std::size_t>(*jobs);
  r.keep_partial = !partial || *partial == "keep";
  r.level = static_cast<int>(*level);
  r.json = json != 0;
  r.quiet = quiet != 0;
  r.sync = sync != 0;
  r.verifying = verifying != 0;
  return r;
}

// The manifest of a run: written (and locked) by a migration, only read by
// -verify; and the records it holds.
struct opened_manifest {
  // Holds the run's lock on the manifest by way of its descriptor, so this object has to live
  // until the run is over.
  manifest_writer writer;
  unique_fd read;
  // Jobs keep pointers to entries in here, so nothing may be added or removed once inputs are
  // being collected.
  manifest_index earlier;

  // Whichever of the two is open: `read` under -verify, the writer's otherwise.
  int descriptor() const { return read ? read.get() : writer.descriptor(); }
};

void open_manifest(const request& r, const run_settings& run, opened_manifest& m) {
  const std::string& manifest_file = run.manifest_file;
  // A link in the output folder's place of the manifest is not the user's
  // choice, as -manifest=FILE is: records appended through it would land
  // wherever it leads.
  const bool follow_manifest = r.manifest_path.has_value();
  const auto manifest_failure = [&](const char* doing, int error) {
    // With links refused, ELOOP means that the last name is a link, and the text says so. With
    // links followed it means a loop or too long a chain, and the system's text fits.
    pm_error("cannot %s the manifest %s: %s", doing, shown_name(manifest_file).c_str(),
             error == ELOOP && !follow_manifest ? "a symbolic link, not followed" : std::strerror(error));
  };
  // Nor is a pipe planted there, which a run would wait on for ever.
  const auto refuse_other_than_file = [&](const char* doing, int fd) {
    struct stat manifest_about {};
    // Asked of the open descriptor and not of the path, so the answer is about the very file that
    // is going to be used. A manifest the user named may be of another kind.
    if (follow_manifest || fstat(fd, &manifest_about) != 0 || S_ISREG(manifest_about.st_mode)) return;
    pm_error("cannot %s the manifest %s: %s, not a regular file", doing, shown_name(manifest_file).c_str(),
             std::string(not_an_input(manifest_about.st_mode)).c_str());
  };
  if (r.verifying) {
    // Opening a pipe for reading waits for a writer. O_NONBLOCK makes the open return at once, so
    // that the check after it gets to refuse the pipe.
    m.read.reset(
        open(manifest_file.c_str(), O_RDONLY | O_CLOEXEC | (follow_manifest ? 0 : O_NOFOLLOW | O_NONBLOCK)));
    if (!m.read) manifest_failure("read", errno);
    refuse_other_than_file("read", m.read.get());
    // The flag was meant for the open alone; reading goes on in the ordinary way.
    const int flags = fcntl(m.read.get(), F_GETFL);
    if (flags >= 0) fcntl(m.read.get(), F_SETFL, flags & ~O_NONBLOCK);
  } else {
    if (const int error = m.writer.open(manifest_file, follow_manifest); error != 0)
      manifest_failure("write", error);
    refuse_other_than_file("write", m.writer.descriptor());
    // One run at a time writes a manifest; runs with manifests of their own
    // may share the output folder.
    pid_t holder = 0;
    // The lock comes before the records are read: otherwise a second run could read a manifest
    // that the first is still adding to, and do the same inputs again. `holder` stays 0 where the
    // system does not tell the process.
    if (const int error = lock_manifest(m.writer.descriptor(), holder); error == EWOULDBLOCK) {
      const std::string who = holder > 0 ? "process " + std::to_string(holder) : "another process";
      pm_error(
          "the output folder %s is in use: %s is migrating into it with the manifest %s; let it finish, or "
          "give this run a manifest of its own (-manifest=FILE)",
          shown_name(run.output).c_str(), who.c_str(), shown_name(manifest_file).c_str());
    } else if (error != 0) {
      pm_error("cannot lock the manifest %s: %s", shown_name(manifest_file).c_str(), std::strerror(error));
    }
  }
  std::vector<manifest_line_problem> bad;
  // Read through the descriptor already checked and locked, so another file put at the path
  // meanwhile makes no difference.
  if (const int error = read_manifest(m.descriptor(), m.earlier, &bad); error != 0)
    manifest_failure("read", error);
  // A line that cannot be used does not stop the run; it is reported, and its record is missing
  // from the index.
  for (const manifest_line_problem& line : bad) {
    pm_message("%s: line %llu: %s: not used", shown_name(manifest_file).c_str(),
               static_cast<unsigned long long>(line.line), line.text.c_str());
  }
}

// Every input below the paths, in order, each with its record if it has one.
std::vector<input_job> find_inputs(const request& r, const run_settings& run, const manifest_index& earlier,
                                   const std::vector<directory_identity>& left_out) {
  std::vector<input_job> inputs;
  for (const std::string& path : r.paths) {
    walk_inputs_of(
        path,
        [&](const found_input& found) {
          input_job job;
          job.path = found.path;
          job.named = found.path == path;
          job.named_length = job.named ? 0 : path.size();
          job.problem = found.problem;
          // Skipped files stay in the list, unlike in verify, so that they are recorded and
          // counted in the summary.
          job.skipped = found.skipped;
          const auto at = earlier.find(job.path);
          // Points into the index instead of copying the entry with its outputs.
          if (at != earlier.end()) job.earlier = &at->second;
          inputs.push_back(std::move(job));
        },
        {.open_files = false, .report_skipped = true, .excluded = run.folder_id, .excluded_files = left_out});
  }
  return inputs;
}

// The manifest's record of a result, and what is shown of it.
struct result_lines {
  std::string record;
  std::string shown;
};

// May change `result`: a record that does not fit in memory turns it into a failure, so the
// outcome has to be counted after this call.
result_lines lines_of(input_result& result, const run_settings& run) {
  result_lines lines;
  try {
    lines.record = record_line(result);
    // Removals are said whatever is left out.
    const bool quieted = run.quiet && result.result == outcome::migrated;
    // With -quiet an input migrated whole shows nothing, unless files were removed for it; then
    // text_lines is told to keep to what has to be said.
    if (!quieted || !result.removed.empty()) {
      lines.shown = run.json ? lines.record : text_lines(result, run.output, quieted);
    }
  } catch (const std::bad_alloc&) {
    // A record of more images than memory holds: the input fails, the
    // run goes on.
    result.result = outcome::failed;
    // The short record takes the place of the full one, so the input still has its line in the
    // manifest.
    lines.record = short_record_line(result, lacking_memory("its record"));
    lines.shown = run.json ? lines.record
                           : shown_name(result.job.path) + ": failed\n" + shown_name(result.job.path) + ": " +
                                 lacking_memory("its record") + "\n";
  }
  return lines;
}

// Migrates `inputs` below the output folder, recording each in the manifest
// in their order, and says how it went.
int migrate(const request& r, const run_settings& run, opened_manifest& manifest,
            const std::vector<input_job>& inputs, const sigset_t& signals) {
  // A folder this run may not write in gets no claim; each input then says
  // what it could not write.
  run_claim claim;
  make_run_claim(run.folder, claim);
  // Comes before the workers start, when this run has no temporaries yet; the claim is passed
  // along so that the run's own lock is known.
  remove_stale_temporaries(run.output, run.folder, claim);

  // Read once, so that the pool and the header limits below rest on the same figures.
  const std::vector<memory_cap> caps = read_memory_caps();
  memory_pool memory(memory_room(caps));
  // One counter for all the workers, atomic because they draw from it at the same time; equal
  // numbers under one claim would give equal temporary names.
  std::atomic<uint64_t> temporaries{0};
  migrate_settings settings;
  settings.output_folder = run.folder;
  settings.output_path = run.output;
  settings.keep_partial = r.keep_partial;
  settings.level = r.level;
  settings.sync = r.sync;
  settings.limits = header_limits(caps);
  // These point at locals of this function. They are declared before the pool and so are destroyed
  // after it, which keeps them valid for as long as a worker may run.
  settings.memory = &memory;
  settings.claim = &claim;
  settings.temporaries = &temporaries;

  // Workers take inputs in order; this thread gives the PNGs their names and
  // records them, in input order. The window of inputs ahead is wide enough
  // that one large image does not leave the others idle.
  const std::size_t count = inputs.size();
  // More workers than inputs would have nothing to do: 8 jobs and 5 inputs make 5 workers. With no
  // inputs there is still one, so the pool is not given a count of 0.
  const std::size_t workers = std::min(run.jobs, std::max<std::size_t>(count, 1));
  ordered_pool<input_result> pool(
      count, workers, workers * 16,
      [&](std::size_t i) {
        input_result result = migrate_input(inputs[i], settings);
        // Short of memory beside the others, it may fit alone: the same
        // files whatever the number of workers.
        if (result.short_of_memory && workers > 1) {
          // Dropped before the second try because assigning the new result loses the names of the
          // first one's temporaries.
          drop_temporaries(result, settings);
          memory.begin_alone();
          try {
            result = migrate_input(inputs[i], settings);
          } catch (...) {
            // end_alone has to follow begin_alone on this way out too. The exception then goes on
            // to the failure function below, which makes a result of it.
            memory.end_alone();
            throw;
          }
          memory.end_alone();
        }
        return result;
      },
      [&](std::size_t i, std::exception_ptr failure) {
        input_result result;
        result.job = inputs[i];
        // The text is set beforehand and kept for bad_alloc, whose what() says little to a user;
        // other standard exceptions bring their own words.
        std::string text = "out of memory";
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          if (dynamic_cast<const std::bad_alloc*>(&e) == nullptr) text = e.what();
        } catch (...) {
        }
        result.problems.push_back({std::nullopt, text});
        return result;
      });

  const auto start = std::chrono::steady_clock::now();
  status_line bar = start_status_line(count > 1);
  tally totals;
  uint64_t done_failed = 0;  // of those done before
  claimed_names claimed;
  bool stdout_failed = false;
  bool still_partial = false;
  int signal = 0;
  int manifest_error = 0;
  // Runs on this thread, the one that also changes `totals`, so the progress line reads the
  // figures without a lock.
  const auto idle = [&] {
    draw(bar, start, pool.handed_back(), count, totals.images, totals.bytes_read, nullptr);
    if (signal == 0 && (signal = stop_signal(signals)) != 0) pool.stop();
  };
  while (std::optional<input_result> result = pool.next(idle)) {
    // Results already under way can still come after the pool was told to stop. Their temporaries
    // are removed here, and they are left out of the totals.
    if (manifest_error != 0) {
      // Nothing is placed that cannot be recorded.
      drop_temporaries(*result, settings);
      continue;
    }
    // Placing comes before recording, since the record has to tell what became of the outputs. It
    // happens on this thread in input order, so which input gets a disputed name does not depend
    // on the workers' speed.
    commit_outputs(*result, settings, claimed);
    // Done before, but not whole then either.
    if (result->result == outcome::done_before && result->job.earlier != nullptr &&
        (result->job.earlier->outcome == "partial" || result->job.earlier->outcome == "failed")) {
      still_partial = true;
      if (result->job.earlier->outcome == "failed") ++done_failed;
    }
    totals.bytes_read += result->bytes_read;
    for (const image_output& o : result->outputs) {
      // An output that was not placed left no PNG, so it does not count as written.
      if (!o.placed) continue;
      ++totals.images;
      if (o.partial) ++totals.partial_images;
    }
    // An input done before has its record already; another line would only make the manifest grow
    // with each run.
    if (result->result != outcome::done_before) {
      const result_lines lines = lines_of(*result, run);
      // On an error the pool is stopped but the loop goes on, so that results still coming are
      // cleared away by the check at its top.
      if (const int error = manifest.writer.append(lines.record, settings.sync); error != 0) {
        manifest_error = error;
        pool.stop();
      }
      if (!lines.shown.empty()) {
        erase(bar);
        if (std::fwrite(lines.shown.data(), 1, lines.shown.size(), stdout) != lines.shown.size() ||
            std::fflush(stdout) != 0) {
          // Not a reason to stop: the manifest holds the record. It is reported at the end and
          // makes the status 1.
          stdout_failed = true;
        }
      }
    }
    // Counted last because lines_of may have turned the outcome into a failure.
    ++totals[result->result];
    idle();
  }
  pool.join();
  // Only after the workers have ended: with the lock file gone, another run would take any
  // temporary still being written for a stale one and remove it.
  drop_run_claim(run.folder, claim);
  erase(bar);
  if (stdout_failed) pm_message("cannot write to standard output: %s", std::strerror(errno));
  if (manifest_error != 0) {
    pm_message("cannot write the manifest %s: %s", shown_name(run.manifest_file).c_str(),
               std::strerror(manifest_error));
  }
  if (signal != 0) say_stopped(signal, pool.handed_back(), count);

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto n = [&](outcome o) { return static_cast<unsigned long long>(totals[o]); };
  // Gives, for example, "7 already done (2 failed)" in the summary, so that old failures are not
  // hidden among the inputs done.
  const std::string failed_before =
      done_failed > 0 ? " (" + std::to_string(done_failed) + " failed)" : std::string();
  pm_message(
      "%llu input%s: %llu migrated, %llu partial, %llu failed, %llu skipped, %llu already done%s; "
      "%llu image%s written, %llu of them partial; %.1f s",
      static_cast<unsigned long long>(count), count == 1 ? "" : "s", n(outcome::migrated),
      n(outcome::partial), n(outcome::failed), n(outcome::skipped), n(outcome::done_before),
      failed_before.c_str(), static_cast<unsigned long long>(totals.images), totals.images == 1 ? "" : "s",
      static_cast<unsigned long long>(totals.partial_images), seconds);
  // A signal decides the status before a manifest error, and that before the outcomes.
  if (signal != 0) return exit_for(signal);
  if (manifest_error != 0) return 1;
  // The whole chain of || is the condition of the ?:. Skipped inputs, and those done whole before,
  // leave the status at 0.
  return totals[outcome::partial] + totals[outcome::failed] > 0 || still_partial || stdout_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Static because stdout still uses the buffer when it is flushed at exit, after main has
  // returned. setvbuf has to come before anything is written.
  static std::array<char, 1 << 16> stdout_buffer;
  std::setvbuf(stdout, stdout_buffer.data(), _IOFBF, stdout_buffer.size());
  pnm_init(&argc, argv, {kUsage, RLECONV_VERSION, "rlemigrate", kUsageStatus, shown_name});
  const request r = read_request(argc, argv);

  run_settings run;
  run.output = r.output;
  run.json = r.json;
  run.quiet = r.quiet;
  run.manifest_file = r.manifest_path.value_or(r.output + "/rlemigrate.jsonl");
  // -verify makes nothing, so for it a missing folder fails at the open below.
  if (!r.verifying) make_folder(r.output);
  struct stat about {};
  // Held open for the whole run: later steps work relative to this descriptor, so they stay with
  // the same folder even if its path is renamed or replaced.
  const unique_fd folder(open(r.output.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || fstat(folder.get(), &about) != 0) {
    pm_error("cannot open the output folder %s: %s", shown_name(r.output).c_str(), std::strerror(errno));
  }
  run.folder = folder.get();
  run.folder_id = {about.st_dev, about.st_ino};
  opened_manifest manifest;
  // Needs the output and manifest paths set above; the files to leave out can be worked out only
  // once it has read the records.
  open_manifest(r, run, manifest);
  const std::vector<directory_identity> left_out =
      recorded_files(manifest.earlier, run.folder, manifest.descriptor());

  // From here on a stopping signal ends the run in good order.
  const sigset_t signals = stopping_signals();
  // Done before a pool exists, because new threads inherit the mask. A thread that did not block
  // these signals could receive one, and its default action would end the process with temporaries
  // left behind.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Counted now that the folder and the manifest are open, so that their descriptors are part of
  // the sum.
  run.jobs = workers_within_descriptors(r.jobs);
  // In a migration the walk is finished before migrate begins. A signal that comes during it stays
  // pending and is seen at the first poll.
  if (r.verifying) return verify(run, manifest.earlier, r.paths, left_out, signals);
  // Every input first: the progress line counts them, and the output order
  // is theirs.
  return migrate(r, run, manifest, find_inputs(r, run, manifest.earlier, left_out), signals);
}

// rlemigrate: migrates a whole archive of Utah RLE files to PNG below one
// folder, every image of every input, never overwriting a file, with a
// manifest that lets a stopped run be started again and do only the rest.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "anymap.h"
#include "check/inputs.h"
#include "check/status_line.h"
#include "front/memory.h"
#include "migrate/folder.h"
#include "migrate/manifest.h"
#include "migrate/migrate.h"
#include "rle/shown.h"

#ifndef RLECONV_VERSION
#define RLECONV_VERSION "unknown"
#endif

namespace {

constexpr std::string_view kUsage =
    "Usage: rlemigrate -output=DIR [-jobs=N] [-json] [-quiet] [-partial=keep|skip]\n"
    "                  [-compression=N] [-sync] [-manifest=FILE] [-files-from=FILE [-null]]\n"
    "                  [PATH...]\n"
    "Migrate Utah RLE files to PNG below DIR: image 1 of PATH becomes DIR/PATH.png,\n"
    "image K DIR/PATH.K.png, a damaged image DIR/PATH.partial.png. No file is ever\n"
    "overwritten. A manifest records every input; run the same command again after\n"
    "a stop and only what is not done yet is done.\n"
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
    "  --help, --version    print this help or the version and exit\n"
    "\n"
    "PATH is a file or a directory, walked in byte order of its paths. Options take\n"
    "one or two hyphens and may be shortened to a unique prefix.\n"
    "Exit status: 0 every input migrated whole or skipped, 1 any partial or failed,\n"
    "2 bad command line.\n";

constexpr int kUsageStatus = 2;

[[noreturn]] void usage_error(const std::string& text) {
  pm_message("%s (see 'rlemigrate --help')", text.c_str());
  std::exit(kUsageStatus);
}

std::optional<long> number_in(const std::optional<std::string>& text, long lowest, long highest) {
  if (!text) return std::nullopt;
  long value = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || stop != end || value < lowest || value > highest) return std::nullopt;
  return value;
}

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
  if (in == nullptr)
    pm_error("cannot read the list of files %s: %s", shown_name(file).c_str(), std::strerror(errno));
  std::vector<std::string> paths;
  std::string path;
  const char end = null ? '\0' : '\n';
  for (int c; (c = std::getc(in)) != EOF;) {
    if (c == end) {
      if (!path.empty()) paths.push_back(std::move(path));
      path.clear();
    } else {
      path += static_cast<char>(c);
    }
  }
  if (!path.empty()) paths.push_back(std::move(path));
  const bool failed = std::ferror(in) != 0;
  if (in != stdin) std::fclose(in);
  if (failed) pm_error("cannot read the list of files %s", shown_name(file).c_str());
  return paths;
}

// Makes DIR and the folders above it that are missing.
void make_folder(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0777);
  }
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    pm_error("cannot make the output folder %s: %s", shown_name(path).c_str(), std::strerror(errno));
  }
}

struct tally {
  std::array<uint64_t, 5> outcomes{};
  uint64_t images = 0;
  uint64_t partial_images = 0;
  uint64_t bytes_read = 0;
  uint64_t& operator[](outcome o) { return outcomes[static_cast<std::size_t>(o)]; }
};

// The progress line on a terminal: inputs done of those found, images,
// megabytes read, rate and time left.
void draw(status_line& line, std::chrono::steady_clock::time_point start, uint64_t done, uint64_t all,
          const tally& t) {
  if (!line.shown) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double megabytes = static_cast<double>(t.bytes_read) / 1e6;
  std::array<char, 160> text{};
  std::snprintf(text.data(), text.size(),
                "rlemigrate: %llu of %llu inputs, %llu image%s, %.1f MB read, %.1f MB/s",
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(all),
                static_cast<unsigned long long>(t.images), t.images == 1 ? "" : "s", megabytes,
                seconds > 0 ? megabytes / seconds : 0.0);
  std::string shown = text.data();
  if (done > 0 && done < all) {
    shown += ", " +
             std::to_string(static_cast<long long>(seconds / static_cast<double>(done) *
                                                   static_cast<double>(all - done))) +
             " s left";
  }
  draw(line, shown);
}

}  // namespace

int main(int argc, char** argv) {
  static std::array<char, 1 << 16> stdout_buffer;
  std::setvbuf(stdout, stdout_buffer.data(), _IOFBF, stdout_buffer.size());
  pnm_init(&argc, argv, {kUsage, RLECONV_VERSION, "rlemigrate", kUsageStatus, shown_name});

  std::optional<std::string> output, jobs_text, partial, compression, manifest_path, files_from;
  int json = 0;
  int quiet = 0;
  int sync = 0;
  int null = 0;
  const std::array<option_entry, 11> table = {{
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
      {},
  }};
  optParseOptions(&argc, argv, table, 0);
  if (!output || output->empty()) usage_error("no output folder: -output=DIR is needed");
  const std::optional<long> jobs =
      jobs_text ? number_in(jobs_text, 1, 1024) : std::optional<long>(processors());
  if (!jobs) usage_error("-jobs takes a number of 1 to 1024, not '" + *jobs_text + "'");
  if (partial && *partial != "keep" && *partial != "skip") {
    usage_error("-partial takes 'keep' or 'skip', not '" + *partial + "'");
  }
  const std::optional<long> level = compression ? number_in(compression, 0, 9) : std::optional<long>(6);
  if (!level) usage_error("-compression takes a number of 0 to 9, not '" + *compression + "'");
  if (null != 0 && !files_from) usage_error("-null goes with -files-from");
  std::vector<std::string> paths(argv + 1, argv + argc);
  for (const std::string& path : paths) {
    if (path == "-") usage_error("standard input cannot be migrated: it has no name to give its PNGs");
  }
  if (files_from) {
    std::vector<std::string> more = paths_from(*files_from, null != 0);
    for (std::string& path : more) paths.push_back(std::move(path));
  }
  if (paths.empty() && !files_from) usage_error("no input named: name a file or a folder");

  make_folder(*output);
  const unique_fd folder(open(output->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat about {};
  if (!folder || fstat(folder.get(), &about) != 0) {
    pm_error("cannot open the output folder %s: %s", shown_name(*output).c_str(), std::strerror(errno));
  }
  const std::string manifest_file = manifest_path.value_or(*output + "/rlemigrate.jsonl");
  manifest_index earlier;
  {
    const unique_fd in(open(manifest_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in && errno != ENOENT) {
      pm_error("cannot read the manifest %s: %s", shown_name(manifest_file).c_str(), std::strerror(errno));
    }
    if (in) {
      if (const int error = read_manifest(in.get(), earlier); error != 0) {
        pm_error("cannot read the manifest %s: %s", shown_name(manifest_file).c_str(), std::strerror(error));
      }
    }
  }
  manifest_writer manifest;
  if (const int error = manifest.open(manifest_file); error != 0) {
    pm_error("cannot write the manifest %s: %s", shown_name(manifest_file).c_str(), std::strerror(error));
  }
  remove_stale_temporaries(*output);

  // Every input first: the progress line counts them, and the output order
  // is theirs.
  std::vector<input_job> inputs;
  for (const std::string& path : paths) {
    for_each_input(path,
                   [&](const found_input& found) {
                     input_job job;
                     job.path = found.path;
                     job.named = found.path == path;
                     job.problem = found.problem;
                     job.skipped = found.skipped;
                     const auto at = earlier.find(job.path);
                     if (at != earlier.end()) job.earlier = &at->second;
                     inputs.push_back(std::move(job));
                   },
                   {.open_files = false,
                    .report_skipped = true,
                    .excluded = directory_identity{about.st_dev, about.st_ino}});
  }

  const std::vector<memory_cap> caps = read_memory_caps();
  memory_pool memory(memory_room(caps));
  std::atomic<uint64_t> temporaries{0};
  migrate_settings settings;
  settings.output_folder = folder.get();
  settings.output_path = *output;
  settings.keep_partial = !partial || *partial == "keep";
  settings.level = static_cast<int>(*level);
  settings.sync = sync != 0;
  settings.limits = header_limits(caps);
  settings.memory = &memory;
  settings.temporaries = &temporaries;

  // Workers take inputs in order and leave their results; this thread gives
  // the PNGs their names and records them, in input order. Workers stay
  // within a window of inputs ahead of it, wide enough that one large image
  // does not leave the others idle, and each holds one folder open.
  const std::size_t count = inputs.size();
  const std::size_t window = static_cast<std::size_t>(*jobs) * 16;
  // A result waits in slot i % window: the one before it there, window
  // inputs earlier, has been recorded before input i is taken.
  std::vector<std::optional<input_result>> results(std::min(count, window));
  std::mutex mutex;
  std::condition_variable ready, room;
  std::size_t next = 0;
  std::size_t committed = 0;
  const auto work = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock lock(mutex);
        room.wait(lock, [&] { return next >= count || next < committed + window; });
        if (next >= count) return;
        i = next++;
      }
      input_result result;
      // A failure no input causes (memory, a temporary file for the
      // report) fails this input, not the run.
      try {
        result = migrate_input(inputs[i], settings);
      } catch (const std::bad_alloc&) {
        result = input_result{};
        result.job = std::move(inputs[i]);
        result.problems.push_back({std::nullopt, "out of memory"});
      } catch (const std::exception& failure) {
        result = input_result{};
        result.job = std::move(inputs[i]);
        result.problems.push_back({std::nullopt, failure.what()});
      }
      {
        const std::lock_guard lock(mutex);
        results[i % window] = std::move(result);
      }
      ready.notify_all();
    }
  };
  std::vector<std::thread> workers;
  for (long k = 0; k < std::min<long>(*jobs, static_cast<long>(count)); ++k) workers.emplace_back(work);

  const auto start = std::chrono::steady_clock::now();
  status_line bar = start_status_line(count > 1);
  tally totals;
  claimed_names claimed;
  bool stdout_failed = false;
  bool still_partial = false;
  for (std::size_t i = 0; i < count; ++i) {
    input_result result;
    {
      std::unique_lock lock(mutex);
      while (!results[i % window]) {
        ready.wait_for(lock, std::chrono::milliseconds(200));
        if (!results[i % window]) {
          lock.unlock();
          draw(bar, start, i, count, totals);
          lock.lock();
        }
      }
      result = std::move(*results[i % window]);
      results[i % window].reset();
      committed = i + 1;
    }
    room.notify_all();
    commit_outputs(result, settings, claimed);
    ++totals[result.result];
    // Done before, but not whole then either.
    if (result.result == outcome::done_before && result.job.earlier != nullptr &&
        result.job.earlier->outcome == "partial") {
      still_partial = true;
    }
    totals.bytes_read += result.bytes_read;
    for (const image_output& o : result.outputs) {
      if (!o.placed) continue;
      ++totals.images;
      if (o.partial) ++totals.partial_images;
    }
    if (result.result != outcome::done_before) {
      const std::string line = record_line(result);
      if (const int error = manifest.append(line, settings.sync); error != 0) {
        erase(bar);
        pm_error("cannot write the manifest %s: %s", shown_name(manifest_file).c_str(), std::strerror(error));
      }
      if (!(quiet != 0 && result.result == outcome::migrated)) {
        erase(bar);
        const std::string shown = json != 0 ? line : text_lines(result, *output);
        if (std::fwrite(shown.data(), 1, shown.size(), stdout) != shown.size() || std::fflush(stdout) != 0) {
          stdout_failed = true;
        }
      }
    }
    draw(bar, start, i + 1, count, totals);
  }
  for (std::thread& worker : workers) worker.join();
  erase(bar);
  if (stdout_failed) pm_message("cannot write to standard output: %s", std::strerror(errno));

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto n = [&](outcome o) { return static_cast<unsigned long long>(totals[o]); };
  pm_message(
      "%llu input%s: %llu migrated, %llu partial, %llu failed, %llu skipped, %llu already done; "
      "%llu image%s written, %llu of them partial; %.1f s",
      static_cast<unsigned long long>(count), count == 1 ? "" : "s", n(outcome::migrated),
      n(outcome::partial), n(outcome::failed), n(outcome::skipped), n(outcome::done_before),
      static_cast<unsigned long long>(totals.images), totals.images == 1 ? "" : "s",
      static_cast<unsigned long long>(totals.partial_images), seconds);
  return totals[outcome::partial] + totals[outcome::failed] > 0 || still_partial || stdout_failed ? 1 : 0;
}

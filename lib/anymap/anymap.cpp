#include "anymap.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "write.h"

namespace {

// ---- start-up record ---------------------------------------------------------

// The library's start-up record: the program name that prefixes every message,
// the exit status of a command-line error and how messages show file names. It is set once by pnm_init and
// is the only state the library keeps; a function-local static so that a
// message issued before pnm_init still works.
struct startup_record {
  std::string program;
  int usage_status = 1;
  std::string (*show_name)(std::string_view) = nullptr;
};

startup_record& startup() {
  static startup_record record;
  return record;
}

// The name a message begins with when the program has not given its own.
constexpr std::string_view fallback_program = "program";

std::string_view program_name() {
  const std::string& name = startup().program;
  return name.empty() ? fallback_program : std::string_view(name);
}

// A file's name as messages show it.
std::string shown(std::string_view name) {
  return startup().show_name != nullptr ? startup().show_name(name) : std::string(name);
}

// Formats the whole message first so it reaches stderr in one write and
// cannot interleave with another process's output.
__attribute__((format(printf, 1, 0))) void report(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line(program_name());
  line += ": ";
  if (length > 0) {
    const std::size_t start = line.size();
    line.resize(start + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(line.data() + start, static_cast<std::size_t>(length) + 1, format, args);
    line.resize(start + static_cast<std::size_t>(length));
  }
  // A caller's own trailing newline must not leave an empty line behind.
  if (line.back() == '\n') line.pop_back();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// ---- options -----------------------------------------------------------------

// Reports a command-line error and ends the process with its status.
[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(format, args);
  va_end(args);
  std::exit(startup().usage_status);
}

std::span<const option_entry> live_entries(std::span<const option_entry> table) {
  std::size_t count = 0;
  while (count < table.size() && table[count].type != OPTION_END) ++count;
  return table.first(count);
}

[[noreturn]] void unrecognized(std::string_view written) {
  const std::string_view program = program_name();
  usage_error("unrecognized option '%.*s'; try '%.*s --help'", int(written.size()), written.data(),
              int(program.size()), program.data());
}

// Exact long name, then short letter, then a unique prefix of a long name.
const option_entry& find_option(std::span<const option_entry> entries, std::string_view name,
                                std::string_view written) {
  if (name.empty()) unrecognized(written);
  for (const option_entry& entry : entries) {
    if (entry.long_name && name == entry.long_name) return entry;
  }
  if (name.size() == 1) {
    for (const option_entry& entry : entries) {
      if (entry.short_letter != 0 && entry.short_letter == name[0]) return entry;
    }
  }
  const option_entry* found = nullptr;
  std::string candidates;
  int matches = 0;
  for (const option_entry& entry : entries) {
    if (!entry.long_name || !std::string_view(entry.long_name).starts_with(name)) continue;
    found = &entry;
    ++matches;
    candidates += candidates.empty() ? "'" : ", '";
    candidates += written.substr(0, written.size() - name.size());
    candidates += entry.long_name;
    candidates += "'";
  }
  if (matches == 0) unrecognized(written);
  if (matches > 1) {
    usage_error("option '%.*s' is ambiguous (could be %s)", int(written.size()), written.data(),
                candidates.c_str());
  }
  return *found;
}

// ---- files -----------------------------------------------------------------

std::string stream_name(FILE* stream) {
  if (stream == stdin) return "standard input";
  if (stream == stdout) return "standard output";
  const int fd = fileno(stream);
  if (fd >= 0) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::array<char, PATH_MAX> target{};
    const ssize_t length = readlink(link.c_str(), target.data(), target.size() - 1);
    if (length > 0) return shown(std::string_view(target.data(), static_cast<std::size_t>(length)));
  }
  return "output file";
}

bool read_only(FILE* stream) {
  const int fd = fileno(stream);
  if (fd < 0) return false;
  const int mode = fcntl(fd, F_GETFL);
  return mode >= 0 && (mode & O_ACCMODE) == O_RDONLY;
}

// A program started with standard input, output or error closed would hand
// that descriptor to the first file it opens: the image would go into the
// alpha file, a message into an image. Each one closed is opened on the null
// device instead, so that what would go there goes nowhere, and reading it
// gives an empty input.
void open_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so the lowest free one is fd.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened == fd) continue;
    if (opened >= 0) close(opened);
    // Without the null device nothing the program opens is safe from the
    // mix-up; a message may not reach anyone, the status does.
    pm_error("cannot open /dev/null for the closed descriptor %d: %s", fd,
             std::strerror(opened >= 0 ? EBADF : errno));
  }
}

}  // namespace

// ---- start-up and options -----------------------------------------------------

void pnm_init(int* argc, char** argv, const pm_about& about) {
  startup().program = std::string(about.program);
  startup().usage_status = about.usage_status;
  startup().show_name = about.show_name;
  open_closed_standard_streams();
  for (int i = 1; i < *argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    const std::string_view written = arg.substr(0, arg.find('='));
    const bool help = written == "--help" || written == "-help";
    const bool version = written == "--version" || written == "-version";
    if (!help && !version) continue;
    if (written.size() != arg.size()) {
      usage_error("option '%.*s' does not take a value", int(written.size()), written.data());
    }
    const std::string name = pm_stream_name(stdout);
    const std::string line = std::string(program_name()) + " " + std::string(about.version) + "\n";
    const std::string_view text = help ? about.usage : std::string_view(line);
    if (const int error = put(stdout, text.data(), text.size())) pm_stream_error(name, PM_WRITING, error);
    const pm_close_status closed = pm_close(stdout);
    if (closed.error != 0) pm_stream_error(name, closed.step, closed.error);
    std::exit(0);
  }
}

void optParseOptions(int* argc, char** argv, std::span<const option_entry> table, int flags) {
  if (flags != 0) pm_error("optParseOptions: flags must be 0, not %d", flags);
  if (*argc < 1) return;
  const std::span<const option_entry> entries = live_entries(table);
  int kept = 1;
  int i = 1;
  while (i < *argc) {
    char* const arg = argv[i++];
    const std::string_view text = arg;
    if (text == "--") {
      while (i < *argc) argv[kept++] = argv[i++];
      break;
    }
    if (text.size() < 2 || text[0] != '-') {
      argv[kept++] = arg;
      continue;
    }
    const std::size_t hyphens = text.starts_with("--") ? 2 : 1;
    const std::size_t equals = text.find('=', hyphens);
    const std::string_view written = text.substr(0, equals);
    const std::string_view name = written.substr(hyphens);
    const option_entry& entry = find_option(entries, name, written);
    const int width = int(written.size());

    if (entry.type == OPTION_FLAG) {
      if (equals != std::string_view::npos) {
        usage_error("option '%.*s' does not take a value", width, written.data());
      }
      int* const* destination = std::get_if<int*>(&entry.destination);
      if (!destination || !*destination) {
        pm_error("option '%.*s' has no int destination", width, written.data());
      }
      **destination = 1;
    } else if (entry.type == OPTION_TEXT) {
      std::string_view value;
      if (equals != std::string_view::npos) {
        value = text.substr(equals + 1);
      } else if (i < *argc) {
        value = argv[i++];
      } else {
        usage_error("option '%.*s' needs a value", width, written.data());
      }
      auto* const* destination = std::get_if<std::optional<std::string>*>(&entry.destination);
      if (!destination || !*destination) {
        pm_error("option '%.*s' has no text destination", width, written.data());
      }
      **destination = std::string(value);
    } else {
      pm_error("option '%.*s' has an unknown type %d", width, written.data(), int(entry.type));
    }
  }
  *argc = kept;
  argv[kept] = nullptr;
}

// ---- messages ----------------------------------------------------------------

void pm_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(format, args);
  va_end(args);
  std::exit(1);
}

void pm_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(format, args);
  va_end(args);
}

std::string pm_stream_name(FILE* stream) { return stream_name(stream); }

void pm_stream_error(const std::string& name, pm_failed_step step, int error) {
  const char* const doing = step == PM_READING ? "reading" : step == PM_CLOSING ? "closing" : "writing";
  pm_error("error %s %s: %s", doing, name.c_str(), std::strerror(error));
}

// ---- files ---------------------------------------------------------------

namespace {

// `path` opened in `mode`; a failure ends the run with the system's reason.
FILE* open_or_end(const char* path, const char* mode, const char* purpose) {
  FILE* stream = std::fopen(path, mode);
  if (!stream) {
    const int reason = errno;
    pm_error("cannot open '%s' for %s: %s", shown(path).c_str(), purpose, std::strerror(reason));
  }
  return stream;
}

}  // namespace

FILE* pm_openr(const char* path) { return open_or_end(path, "rb", "reading"); }

FILE* pm_openw(const char* path) { return open_or_end(path, "wb", "writing"); }

int pm_flush(FILE* stream) {
  errno = 0;
  return std::fflush(stream) == 0 ? 0 : failure_reason();
}

pm_close_status pm_close(FILE* stream) {
  const bool input = read_only(stream);
  pm_close_status status;
  if (!input) status = {pm_flush(stream), PM_WRITING};
  // An error flag that no failure here explains was set by some earlier call,
  // whose reason is lost: errno has been overwritten since by anything at all.
  if (status.error == 0 && std::ferror(stream)) status = {EIO, input ? PM_READING : PM_WRITING};
  errno = 0;
  const bool closed = std::fclose(stream) == 0;
  if (status.error == 0 && !closed) status = {failure_reason(), PM_CLOSING};
  return status;
}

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

#include "row_loop.h"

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

// ---- rows ----------------------------------------------------------------

// Output goes through a stack buffer handed to fwrite in large pieces; the row
// writers never call a function per sample.
constexpr std::size_t chunk_bytes = 64 * 1024;
using chunk = std::array<unsigned char, chunk_bytes>;

// A failed call's reason: errno is cleared before the call, and a stream
// that fails without setting it still fails.
int failure_reason() { return errno != 0 ? errno : EIO; }

// Every write of the library goes through here; its status is the write's
// own reason, which the callers hand back at once.
int put(FILE* stream, const void* bytes, std::size_t count) {
  if (count == 0) return 0;
  errno = 0;
  return std::fwrite(bytes, 1, count, stream) == count ? 0 : failure_reason();
}

void check_maxval(gray maxval) {
  if (maxval == 0 || maxval > PNM_MAXMAXVAL) pm_error("invalid maxval %u", maxval);
}

void check_row(std::size_t size, int cols, gray maxval) {
  if (cols < 0 || static_cast<std::size_t>(cols) > size) {
    pm_error("cannot write %d columns from a row of %zu elements", cols, size);
  }
  check_maxval(maxval);
}

// Plain index loops over contiguous arrays so the compiler can vectorize them.
// The two that every raw 8-bit row goes through are also built for AVX2,
// which narrows twice the samples per instruction; the program picks the
// version for its processor when it starts.
ROW_LOOP void narrow(const gray* __restrict in, unsigned char* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(in[i]);
}

ROW_LOOP void narrow_pixels(const pixel* __restrict in, unsigned char* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out[3 * i] = static_cast<unsigned char>(in[i].r);
    out[3 * i + 1] = static_cast<unsigned char>(in[i].g);
    out[3 * i + 2] = static_cast<unsigned char>(in[i].b);
  }
}

int write_raw(FILE* stream, const gray* samples, std::size_t count, gray maxval) {
  chunk buffer;
  if (maxval < 256) {
    for (std::size_t start = 0; start < count; start += chunk_bytes) {
      const std::size_t n = std::min(chunk_bytes, count - start);
      narrow(samples + start, buffer.data(), n);
      if (const int error = put(stream, buffer.data(), n)) return error;
    }
  } else {
    constexpr std::size_t per_chunk = chunk_bytes / 2;
    for (std::size_t start = 0; start < count; start += per_chunk) {
      const std::size_t n = std::min(per_chunk, count - start);
      const gray* in = samples + start;
      unsigned char* out = buffer.data();
      for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<unsigned char>(in[i] >> 8);
        out[2 * i + 1] = static_cast<unsigned char>(in[i]);
      }
      if (const int error = put(stream, out, 2 * n)) return error;
    }
  }
  return 0;
}

// The tokens of 0..255 preceded by their blank, built at compile time, so
// that a sample costs one four-byte copy.
struct small_token {
  std::array<unsigned char, 4> text;  // " 7", " 42", " 255", unused bytes zero
  std::uint32_t length;               // with the blank
};

constexpr std::array<small_token, 256> small_tokens = [] {
  std::array<small_token, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    small_token& token = table[v];
    token.text[0] = ' ';
    std::uint32_t length = 1;
    if (v >= 100) token.text[length++] = static_cast<unsigned char>('0' + v / 100);
    if (v >= 10) token.text[length++] = static_cast<unsigned char>('0' + v / 10 % 10);
    token.text[length++] = static_cast<unsigned char>('0' + v % 10);
    token.length = length;
  }
  return table;
}();

// Writes the decimal digits of a sample of 256 or more at `out` and returns
// their count; two-byte samples take the unrolled path.
[[gnu::always_inline]] inline std::size_t format_large(gray value, unsigned char* out) {
  if (value < 100000) {
    const std::size_t length = value >= 10000 ? 5 : value >= 1000 ? 4 : 3;
    out[length - 1] = static_cast<unsigned char>('0' + value % 10);
    out[length - 2] = static_cast<unsigned char>('0' + value / 10 % 10);
    out[length - 3] = static_cast<unsigned char>('0' + value / 100 % 10);
    if (length > 3) out[length - 4] = static_cast<unsigned char>('0' + value / 1000 % 10);
    if (length > 4) out[0] = static_cast<unsigned char>('0' + value / 10000);
    return length;
  }
  // Above any valid maxval: a caller's error, still written faithfully.
  std::array<unsigned char, 10> reversed{};
  std::size_t length = 0;
  while (value > 0) {
    reversed[length++] = static_cast<unsigned char>('0' + value % 10);
    value /= 10;
  }
  for (std::size_t i = 0; i < length; ++i) out[i] = reversed[length - 1 - i];
  return length;
}

constexpr std::size_t max_line = 70;

// Samples as decimal tokens separated by single blanks; a token that would
// carry the line past 70 characters starts a new one. A row begins its own
// line and ends it. Every token is written with a blank in front, which
// becomes a newline where the line breaks; the row's first token is written
// one byte early, into a spare byte, so that its blank is never sent. The
// text goes to a buffer outside the object: stores into it then cannot touch
// the counts, which can stay in registers. No write follows one that failed,
// but the formatting goes on to the end of the piece in hand (a check in the
// token loop cost more than the formatting it would save on a full disk);
// the callers look at error() between pieces of a row.
class plain_row {
 public:
  // Room past the chunk for a line's worth of tokens and the row's final
  // newline.
  static constexpr std::size_t slack = 80;
  using buffer = std::array<unsigned char, 1 + chunk_bytes + slack>;

  plain_row(FILE* stream, buffer& storage) : stream_(stream), storage_(storage.data()) {}
  plain_row(const plain_row&) = delete;
  plain_row& operator=(const plain_row&) = delete;

  [[gnu::always_inline]] void first(gray sample) {
    const std::size_t length = token(sample, storage_);
    used_ = length - 1;
    line_ = length - 1;
  }

  [[gnu::always_inline]] void add(gray sample) {
    if (used_ > chunk_bytes - slack) flush();
    unsigned char* at = storage_ + 1 + used_;
    const std::size_t length = token(sample, at);
    if (line_ + length > max_line) {
      at[0] = '\n';
      line_ = length - 1;
    } else {
      line_ += length;
    }
    used_ += length;
  }

  // The same as add(sample) for each of `count` samples, but as long as the
  // line has room for four bytes a token, small samples go without the
  // checks for a line break and for a full buffer.
  void add(const gray* samples, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
      if (used_ > chunk_bytes - slack) flush();
      const std::size_t fits = std::min((max_line - line_) / 4, count - i);
      unsigned char* const start = storage_ + 1 + used_;
      unsigned char* out = start;
      std::size_t n = 0;
      for (; n < fits && samples[i + n] < 256; ++n) {
        const small_token& entry = small_tokens[samples[i + n]];
        std::memcpy(out, entry.text.data(), entry.text.size());
        out += entry.length;
      }
      const auto length = static_cast<std::size_t>(out - start);
      used_ += length;
      line_ += length;
      i += n;
      // A line about to break, or a large sample: the careful way.
      if (n < fits || fits == 0) add(samples[i++]);
    }
  }

  // The status of the row: 0, or the reason of the write that failed.
  int finish() {
    storage_[1 + used_++] = '\n';
    return flush();
  }

  int error() const { return error_; }

 private:
  // Writes " <digits>" at `at` and returns its length.
  [[gnu::always_inline]] static std::size_t token(gray sample, unsigned char* at) {
    if (sample < 256) {
      const small_token& entry = small_tokens[sample];
      std::memcpy(at, entry.text.data(), entry.text.size());
      return entry.length;
    }
    at[0] = ' ';
    return 1 + format_large(sample, at + 1);
  }

  int flush() {
    if (error_ == 0) error_ = put(stream_, storage_ + 1, used_);
    used_ = 0;
    return error_;
  }

  FILE* stream_;
  unsigned char* storage_;
  std::size_t used_ = 0;
  std::size_t line_ = 0;
  int error_ = 0;
};

int write_header(FILE* stream, const char* magic, int cols, int rows, gray maxval) {
  if (cols < 0 || rows < 0) pm_error("invalid image size %d x %d", cols, rows);
  check_maxval(maxval);
  std::array<char, 64> text{};
  const int length = std::snprintf(text.data(), text.size(), "%s\n%d %d\n%u\n", magic, cols, rows, maxval);
  return put(stream, text.data(), static_cast<std::size_t>(length));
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

// ---- PPM and PGM ---------------------------------------------------------

int pm_writebytes(FILE* stream, std::span<const uint8_t> bytes) {
  return put(stream, bytes.data(), bytes.size());
}

int ppm_writeppminit(FILE* stream, int cols, int rows, gray maxval, int plain) {
  return write_header(stream, plain ? "P3" : "P6", cols, rows, maxval);
}

int pgm_writepgminit(FILE* stream, int cols, int rows, gray maxval, int plain) {
  return write_header(stream, plain ? "P2" : "P5", cols, rows, maxval);
}

int ppm_writeppmrow(FILE* stream, std::span<const pixel> row, int cols, gray maxval, int plain) {
  check_row(row.size(), cols, maxval);
  const std::size_t count = static_cast<std::size_t>(cols);
  if (plain) {
    plain_row::buffer storage;
    plain_row out(stream, storage);
    if (count > 0) {
      out.first(row[0].r);
      out.add(row[0].g);
      out.add(row[0].b);
    }
    // The samples of the other pixels in a row, piece by piece.
    static_assert(sizeof(pixel) == 3 * sizeof(gray));
    constexpr std::size_t per_piece = 1024;
    std::array<gray, 3 * per_piece> samples;
    for (std::size_t start = 1; start < count && out.error() == 0; start += per_piece) {
      const std::size_t n = std::min(per_piece, count - start);
      std::memcpy(samples.data(), row.data() + start, n * sizeof(pixel));
      out.add(samples.data(), 3 * n);
    }
    return out.finish();
  }
  chunk buffer;
  unsigned char* out = buffer.data();
  const pixel* in = row.data();
  if (maxval < 256) {
    constexpr std::size_t per_chunk = chunk_bytes / 3;
    for (std::size_t start = 0; start < count; start += per_chunk) {
      const std::size_t n = std::min(per_chunk, count - start);
      narrow_pixels(in + start, out, n);
      if (const int error = put(stream, out, 3 * n)) return error;
    }
    return 0;
  }
  constexpr std::size_t per_chunk = chunk_bytes / 6;
  for (std::size_t start = 0; start < count; start += per_chunk) {
    const std::size_t n = std::min(per_chunk, count - start);
    const pixel* p = in + start;
    for (std::size_t i = 0; i < n; ++i) {
      out[6 * i] = static_cast<unsigned char>(p[i].r >> 8);
      out[6 * i + 1] = static_cast<unsigned char>(p[i].r);
      out[6 * i + 2] = static_cast<unsigned char>(p[i].g >> 8);
      out[6 * i + 3] = static_cast<unsigned char>(p[i].g);
      out[6 * i + 4] = static_cast<unsigned char>(p[i].b >> 8);
      out[6 * i + 5] = static_cast<unsigned char>(p[i].b);
    }
    if (const int error = put(stream, out, 6 * n)) return error;
  }
  return 0;
}

int pgm_writepgmrow(FILE* stream, std::span<const gray> row, int cols, gray maxval, int plain) {
  check_row(row.size(), cols, maxval);
  const std::size_t count = static_cast<std::size_t>(cols);
  if (plain) {
    plain_row::buffer storage;
    plain_row out(stream, storage);
    if (count > 0) {
      out.first(row[0]);
      out.add(row.data() + 1, count - 1);
    }
    return out.finish();
  }
  return write_raw(stream, row.data(), count, maxval);
}

// ---- PAM -------------------------------------------------------------------

int pam_writepaminit(FILE* stream, int cols, int rows, int depth, gray maxval, const char* tupltype) {
  if (cols < 0 || rows < 0) pm_error("invalid image size %d x %d", cols, rows);
  if (depth < 1) pm_error("invalid depth %d", depth);
  check_maxval(maxval);
  // The value of a header line is read with its outer blanks stripped, so
  // such blanks, like a line break, would not survive a round trip.
  const std::string_view type = tupltype ? tupltype : "";
  if (type.empty() || type.find_first_of("\n\r") != std::string_view::npos || type.front() == ' ' ||
      type.front() == '\t' || type.back() == ' ' || type.back() == '\t') {
    pm_error("invalid tuple type '%s'", tupltype ? tupltype : "");
  }
  const std::string header = "P7\nWIDTH " + std::to_string(cols) + "\nHEIGHT " + std::to_string(rows) +
                             "\nDEPTH " + std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) +
                             "\nTUPLTYPE " + std::string(type) + "\nENDHDR\n";
  return put(stream, header.data(), header.size());
}

int pam_writepamrow(FILE* stream, std::span<const gray> samples, int cols, int depth, gray maxval) {
  if (depth < 1) pm_error("invalid depth %d", depth);
  // Both factors fit in 31 bits, so their product cannot overflow.
  if (cols < 0 || static_cast<std::size_t>(cols) * static_cast<std::size_t>(depth) > samples.size()) {
    pm_error("cannot write %d columns of depth %d from a row of %zu samples", cols, depth, samples.size());
  }
  check_maxval(maxval);
  return write_raw(stream, samples.data(), static_cast<std::size_t>(cols) * static_cast<std::size_t>(depth),
                   maxval);
}

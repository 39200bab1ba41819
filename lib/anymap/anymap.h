// The anymap library: program start-up, command-line options, fatal errors,
// opening and closing files, and writing PPM and PGM images (raw and plain)
// and PAM images. Start-up, the option parser and the fatal errors serve a
// program's command line and end its run; the writers report a failed write
// to their caller, which decides what becomes of the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

using gray = uint32_t;

struct pixel {
  gray r = 0;
  gray g = 0;
  gray b = 0;
};

using gray_row = std::vector<gray>;
using pixel_row = std::vector<pixel>;
using alpha_row = gray_row;

inline constexpr gray PNM_MAXMAXVAL = 65535;

// ---- start-up and options -------------------------------------------------

// What start-up prints for --help and --version, and the program's name.
struct pm_about {
  std::string_view usage = {};    // printed as is for --help
  std::string_view version = {};  // printed after the program name for --version
  std::string_view program = {};  // begins every message and the --version line
  int usage_status = 1;           // exit status of a command-line error found by the two below
  // How messages show a file's name, for a program that escapes the bytes of
  // names that could act on a terminal or forge a line; null: as it is.
  std::string (*show_name)(std::string_view name) = nullptr;
};

// First call of a program: remembers `about.program` as the name for
// messages (argv[0] is not looked at; before this call, or when the name is
// empty, messages begin with "program"), and takes "--help" and "--version"
// (also with one hyphen, never abbreviated) for itself, printing `about` on
// standard output and ending the process with status 0. Any of the four with
// "=value" is an error (exit status `about.usage_status`). Arguments after
// "--" are left alone. Standard input, output or error found closed is
// opened on /dev/null first (status 1 when that fails), so that no file the
// program opens later takes its descriptor.
void pnm_init(int* argc, char** argv, const pm_about& about = {});

enum option_type : int { OPTION_END = 0, OPTION_FLAG = 1, OPTION_TEXT = 2 };

struct option_entry {
  char short_letter = 0;  // 0 for none
  const char* long_name = nullptr;
  option_type type = OPTION_END;
  std::variant<std::monostate, int*, std::optional<std::string>*> destination;
  int flags = 0;  // reserved, 0
};

// Parses the options in argv[1..] against `table` (which ends at its first
// OPTION_END entry, or at its end). Accepted forms: a long name after one or
// two hyphens, or any unique prefix of one; a short letter alone ("-v"); a
// value after "=" or as the next argument; "--" ends the options; a lone "-"
// is an argument. Options may stand anywhere among the arguments. Consumed
// arguments are removed from argv, and *argc lowered; argv[*argc] is null.
// An unknown or ambiguous option, a flag given a value or a missing value is
// reported as pm_error does, but ends the process with pnm_init's
// `usage_status`; an unknown one with a pointer to "<program> --help".
// `flags` is reserved and must be 0.
void optParseOptions(int* argc, char** argv, std::span<const option_entry> table, int flags);

// ---- messages ----------------------------------------------------------------

// Prints "<program>: <message>" on standard error and ends the process with
// status 1.
[[noreturn]] void pm_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints "<program>: <message>" on standard error and goes on.
void pm_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What failed of a write, flush or close of a stream: a write, the flush of
// an output or an error flag some earlier call set on it (writing), an
// input's error flag (reading), or the close itself (closing).
enum pm_failed_step : int { PM_WRITING = 0, PM_READING = 1, PM_CLOSING = 2 };

// How messages name a stream: "standard input", "standard output", the file
// behind it (shown as pnm_init's `show_name` shows names) or "output file".
// The file's name is had from the open descriptor, so it is taken before the
// stream is closed.
std::string pm_stream_name(FILE* stream);

// Reports a failed write, flush or close of the stream `name` names, as
// pm_error does, and ends the process with status 1: "error writing <name>:
// <reason>" ("reading", "closing" as `step` says).
[[noreturn]] void pm_stream_error(const std::string& name, pm_failed_step step, int error);

// ---- files ---------------------------------------------------------------

// Open a file for reading or for writing; a failure names the file and the
// system's reason through pm_error.
FILE* pm_openr(const char* path);
FILE* pm_openw(const char* path);

// Every call below that writes to, flushes or closes a stream leaves ending
// the run to its caller. It tries no write after the first that fails, and
// returns by the end of the piece of a row in hand, so that a full disk does
// not cost the formatting of the rest of the image. Its status is 0, or that
// write's own errno value (EIO where the system gave none).

struct pm_close_status {
  int error = 0;  // 0 when the stream closed cleanly
  pm_failed_step step = PM_WRITING;
};

// Flushes and closes a stream (standard ones included); the stream is gone
// either way. An error flag that no failure here explains gives EIO: the
// reason of the call that set it has been overwritten since.
[[nodiscard]] pm_close_status pm_close(FILE* stream);

// Hands what was written to `stream` on to the file or pipe behind it.
[[nodiscard]] int pm_flush(FILE* stream);

// Writes `bytes` as they are, for an image format the library does not
// format itself.
[[nodiscard]] int pm_writebytes(FILE* stream, std::span<const uint8_t> bytes);

// ---- rows ---------------------------------------------------------------

// A row of `count` elements, zeroed; a failure is reported through pm_error.
template <class Row>
Row pm_allocrow(int count) {
  if (count < 0) pm_error("cannot allocate a row of %d elements", count);
  try {
    return Row(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    pm_error("out of memory allocating a row of %d elements", count);
  }
}

template <class Row>
void pm_freerow(Row& row) {
  Row().swap(row);
}

// ---- PPM and PGM ---------------------------------------------------------

// Each writer below returns 0, or the errno value of the first write that
// failed, as the calls on files above do. Invalid arguments (a caller's
// error) are reported through pm_error.

// Headers: "P6"/"P5" raw, or "P3"/"P2" plain when `plain` is nonzero.
[[nodiscard]] int ppm_writeppminit(FILE* stream, int cols, int rows, gray maxval, int plain);
[[nodiscard]] int pgm_writepgminit(FILE* stream, int cols, int rows, gray maxval, int plain);

// One row of `cols` elements of `row`. Raw samples take one byte when maxval
// is below 256, two (most significant first) otherwise; plain samples are
// decimal, separated by blanks, in lines of at most 70 characters, and every
// row begins a new line. Samples above maxval are a caller's error.
[[nodiscard]] int ppm_writeppmrow(FILE* stream, std::span<const pixel> row, int cols, gray maxval, int plain);
[[nodiscard]] int pgm_writepgmrow(FILE* stream, std::span<const gray> row, int cols, gray maxval, int plain);

// ---- PAM -------------------------------------------------------------------

// Header: "P7", then one line each for WIDTH, HEIGHT, DEPTH, MAXVAL and
// TUPLTYPE, and ENDHDR. `depth` is at least 1; `tupltype` is one line of text
// that neither begins nor ends with a blank (e.g. "RGB_ALPHA").
[[nodiscard]] int pam_writepaminit(FILE* stream, int cols, int rows, int depth, gray maxval,
                                   const char* tupltype);

// One row of `cols` tuples of `depth` samples each, interleaved (the first
// tuple's samples, then the second's...), from the start of `samples`. Raw
// only, as PAM has no plain form: one byte a sample when maxval is below 256,
// two (most significant first) otherwise. Samples above maxval are a caller's
// error.
[[nodiscard]] int pam_writepamrow(FILE* stream, std::span<const gray> samples, int cols, int depth,
                                  gray maxval);

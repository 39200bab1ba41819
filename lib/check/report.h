// The report on one input: what checking it found, gathered as it is found
// and written in one piece when the input is done, for people (one line for
// the input, one per message) or for machines (one JSON object).
//
// An input's images and messages are kept in a compact form, each written
// out only when the report is; past a size they move to a temporary file, so
// that an input of many images costs no more memory than one of a few.
// The calls that keep or write a report return their failures; those that
// only build and return text may throw std::bad_alloc, as any C++ string does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rle.h"
#include "rle_compressed.h"

enum class output_format { text, json };

enum class severity { error, warning, info };

// In the order of precedence, the first winning.
enum class input_status { unreadable, not_rle, damaged, unsupported, well_formed, valid };
inline constexpr int kStatusCount = 6;

// What a message can say. Ids and severities are part of the output that
// scripts rely on: they never change.
enum class message_id {
  empty,
  not_rle,
  unreadable,
  header_cut,
  pixelbits,
  map_length,
  unsupported_kind,
  data_cut,
  unknown_opcode,
  no_end_mark,
  read_error,
  trailing_data,
  outside_image,
  undeclared_channel,
  map_index,
  reserved_flags,
  blank,
  comment_encoding,
};

struct message_rule {
  std::string_view name;  // e.g. "data-cut"
  severity level;
  std::optional<input_status> sets;  // the status it calls for; none for information
};

const message_rule& rule_of(message_id id);

struct message {
  message_id id = message_id::empty;
  std::optional<int64_t> image;    // counted from 1; none when it concerns no image
  std::optional<uint64_t> offset;  // input byte; none when there is none
  std::string text;
};

// An image as its header describes it, and what its data held.
struct image_record {
  int64_t number = 0;
  uint64_t offset = 0;  // of the header's first byte
  uint64_t end = 0;     // just after the end mark, or where reading stopped
  int32_t xpos = 0;
  int32_t ypos = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint8_t flags = 0;
  int32_t channels = 0;
  bool alpha = false;
  int32_t pixelbits = 8;
  int32_t map_channels = 0;
  int32_t map_length_log2 = 0;
  std::optional<std::vector<int32_t>> background;  // none when the header holds none
  std::optional<image_kind> kind;                  // none for a kind the converter does not convert
  std::vector<std::string> comments;               // UTF-8
  int64_t rows_with_data = 0;
};

// Entries that grow in memory up to a size, then in a temporary file, unlinked
// at once, in the directory TMPDIR names (/tmp without it).
struct spool {
  std::string buffer;  // entries not yet in the file
  int file = -1;       // none until the entries outgrow the buffer

  spool() = default;
  spool(const spool&) = delete;
  spool& operator=(const spool&) = delete;
  ~spool();
};

// Why a report call could not do its work: memory ran short, or what failed
// and the system's reason, e.g. "cannot write the report: No space left on
// device". A run ends on it.
struct report_failure {
  bool out_of_memory = false;
  std::string text;  // empty when memory ran short
};

// None when the call did all it should.
using report_outcome = std::optional<report_failure>;

struct input_report {
  std::string file;  // the path as given or found, any bytes; "-" for standard input
  output_format format = output_format::text;
  bool quiet = false;
  uint64_t size = 0;  // bytes of the input, compressed or not
  // The input's compression; its offsets count in the decompressed data.
  rle_compression compression = rle_compression::none;

  int64_t images = 0;
  int64_t messages = 0;
  std::optional<image_record> first;  // the first image, without its comments
  bool found[kStatusCount] = {};      // statuses that some message calls for
  spool image_entries;                // JSON: every image
  spool message_entries;              // every message
};

// The name of a status as both output formats write it.
std::string_view status_name(input_status status);

// Both return the failure when memory runs short or the temporary file cannot
// be made or written; the entry may then be missing from the report.
[[nodiscard]] report_outcome add_image(input_report& report, image_record image);
[[nodiscard]] report_outcome add_message(input_report& report, const message& m);

// The input's status: the first in order of precedence that a message calls
// for, or valid.
input_status status_of(const input_report& report);

// Writes the report to `out` (nothing for a valid input when quiet) and
// flushes it; status_of tells the status it gives. Returns the failure when
// memory runs short or the report cannot be read back from its temporary file
// or written to `out`: what went out before it is left there.
[[nodiscard]] report_outcome write_report(input_report& report, FILE* out);

// `text` as UTF-8: as it is when it is valid UTF-8, otherwise each byte read
// as Latin-1. `latin1` tells which.
std::string as_utf8(std::string_view text, bool* latin1 = nullptr);

// "1 sample", "2 samples": `count` and the word that goes with it.
std::string plural(uint64_t count, const char* one, const char* many);

// End-to-end tests of rlecheck: a table of small inputs, one or more for each
// message and each status, each checked in full in both output formats, then
// several inputs at once, directories, standard input and the command line.
// A few tests call the checker's own functions, for what a file cannot show
// (a failing read) and to compare its reading of an image's data with the
// rows the converter decodes.
#include "check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hostile_names.h"
#include "inputs.h"
#include "on_terminal.h"
#include "pnm_check.h"
#include "refuse_memory.h"
#include "report.h"
#include "rle_build.h"
#include "rows_read.h"
#include "run_rlecheck.h"
#include "run_rleconv.h"
#include "test_files.h"
#include "unique_fd.h"

#ifndef __has_feature
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;  // the program cannot start under a memory limit
#else
constexpr bool kAddressSanitizer = false;
#endif

namespace {

using bytes = std::vector<uint8_t>;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using rlefix::builder;
using rlefix::header_spec;
using runprog::rlecheck;
using testfiles::lines_of;
using testfiles::temp_dir;

// ---- inputs ---------------------------------------------------------------------

header_spec spec(uint16_t width, uint16_t height, uint8_t ncolors = 1,
                 uint8_t flags = rlefix::NO_BACKGROUND) {
  header_spec s;
  s.xsize = width;
  s.ysize = height;
  s.ncolors = ncolors;
  s.flags = flags;
  return s;
}

// A 3x2 gray image, 34 bytes: the header (16 bytes), SetColor at 16, a
// literal of three samples at 18, SkipLines at 24, SetColor at 26, a run of
// three at 28 and the end mark at 32.
builder& gray_rows(builder& b) {
  return b.set_color(0).byte_data({1, 2, 3}).skip_lines(1).set_color(0).run_data(3, 9);
}
bytes gray() {
  builder b(spec(3, 2));
  return gray_rows(b).eof().bytes();
}

bytes first(const bytes& b, std::size_t n) {
  return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

bytes plus(bytes b, std::initializer_list<uint8_t> more) {
  b.insert(b.end(), more);
  return b;
}

// A 2x2 RGB image with alpha, 52 bytes: 18 of header (three background
// values, no filler), SetColor at 18, a run at 20, SetColor at 24, ...
bytes rgb_alpha() {
  header_spec s = spec(2, 2, 3, rlefix::ALPHA | rlefix::CLEARFIRST);
  s.background = {10, 20, 30};
  builder b(s);
  for (unsigned c : {0u, 1u, 2u, 255u}) b.set_color(c).run_data(2, 100);
  return b.skip_lines(1).set_color(0).run_data(2, 5).eof().bytes();
}

// One colour channel looked up in a three-channel map of 2^cmaplen entries:
// the header is 16 bytes and 6 * 2^cmaplen of map.
header_spec mapped_spec(uint8_t cmaplen) {
  header_spec s = spec(3, 2);
  s.ncmap = 3;
  s.cmaplen = cmaplen;
  s.colormap.assign(std::size_t{3} << cmaplen, 0x8000);
  return s;
}

// ---- the table ----------------------------------------------------------------------

struct table_case {
  std::string name;
  bytes input;
  int exit_code;
  std::vector<std::string> lines;  // rlecheck's text for the input, named "in.rle"
};

std::vector<table_case> table() {
  std::vector<table_case> cases;
  const auto add = [&](std::string name, bytes input, int exit_code, std::vector<std::string> lines) {
    cases.push_back({std::move(name), std::move(input), exit_code, std::move(lines)});
  };
  const std::string g = "in.rle: ";

  // Valid inputs.
  add("gray", gray(), 0, {g + "valid: 1 image, 3x2 gray"});
  add("rgb_alpha", rgb_alpha(), 0, {g + "valid: 1 image, 2x2 rgb with alpha"});
  add("two_images", rlefix::join({gray(), rgb_alpha()}), 0, {g + "valid: 2 images, 3x2 gray"});
  {
    builder b(spec(3, 2));
    add("blank", b.eof().bytes(), 0,
        {g + "valid: 1 image, 3x2 gray",
         g + "info: blank: image 1: the image's data writes no sample inside it"});
  }
  {
    header_spec s = spec(3, 2, 1, rlefix::NO_BACKGROUND | rlefix::COMMENT);
    s.comments = {"name=caf\xe9", "ok=1", "\xff\xfe"};
    builder b(s);
    add("comment_encoding", gray_rows(b).eof().bytes(), 0,
        {g + "valid: 1 image, 3x2 gray",
         g + "info: comment-encoding: image 1: 2 comments are not UTF-8, read as Latin-1"});
  }

  // Well-formed: warnings only.
  add("trailing_data", plus(gray(), {'a', 'b', 'c'}), 0,
      {g + "well-formed: 1 image, 3x2 gray",
       g + "byte 34: warning: trailing-data: 3 bytes after the last end mark begin no image"});
  add("trailing_magic_byte", plus(gray(), {0x52}), 0,
      {g + "well-formed: 1 image, 3x2 gray",
       g + "byte 34: warning: trailing-data: 1 byte after the last end mark begins no image"});
  {
    // Two samples right of the columns at 18, two in a row above the top.
    builder b(spec(3, 2));
    b.set_color(0).byte_data({1, 2, 3, 4, 5}).skip_lines(1).set_color(0).run_data(3, 9);
    b.skip_lines(1).set_color(0).run_data(2, 7).eof();
    add("outside_image", b.bytes(), 0,
        {g + "well-formed: 1 image, 3x2 gray", g + "byte 18: warning: outside-image: image 1: 4 samples "
                                                   "outside the image's columns or above its top "
                                                   "rows, which the converter drops"});
  }
  {
    // SetColor 2 at 24 in a gray image, then its run; SetColor alpha at 36.
    builder b(spec(3, 2));
    b.set_color(0).byte_data({1, 2, 3}).set_color(2).run_data(3, 5).skip_lines(1);
    b.set_color(255).run_data(2, 1).set_color(0).run_data(3, 9).eof();
    add("undeclared_channel", b.bytes(), 0,
        {g + "well-formed: 1 image, 3x2 gray", g + "byte 24: warning: undeclared-channel: image 1: 5 samples "
                                                   "for channels the image does not have, the "
                                                   "first for channel 2, which the converter drops"});
  }
  {
    // A map of 4 entries (header 40 bytes); samples 4 (in the literal at 42)
    // and 9 (the run at 52) lie beyond it.
    builder b(mapped_spec(2));
    b.set_color(0).byte_data({0, 3, 4}).skip_lines(1).set_color(0).run_data(3, 9).eof();
    add("map_index", b.bytes(), 0,
        {g + "well-formed: 1 image, 3x2 mapped", g + "byte 42: warning: map-index: image 1: 4 samples at or "
                                                     "beyond the colormap's 4 entries, which the "
                                                     "converter shows as 0"});
    // A map of 1 entry (header 22 bytes): sample 1, in the literal at 24, lies beyond it.
    builder one(mapped_spec(0));
    one.set_color(0).byte_data({0, 1, 0}).eof();
    add("map_index_one_entry", one.bytes(), 0,
        {g + "well-formed: 1 image, 3x2 mapped", g + "byte 24: warning: map-index: image 1: 1 sample at or "
                                                     "beyond the colormap's 1 entry, which the "
                                                     "converter shows as 0"});
  }
  {
    builder b(spec(3, 2, 1, rlefix::NO_BACKGROUND | 0x10 | 0x80));
    add("reserved_flags", gray_rows(b).eof().bytes(), 0,
        {g + "well-formed: 1 image, 3x2 gray",
         g + "byte 10: warning: reserved-flags: image 1: undefined header flag bits 0x90 are set"});
  }

  // Damaged.
  add("data_cut", first(gray(), 30), 1,
      {g + "damaged: 1 image, 3x2 gray", g + "byte 28: error: data-cut: image 1: input ends inside an "
                                             "instruction; the top row of the output is "
                                             "empty or incomplete"});
  add("no_end_mark", first(gray(), 32), 1,
      {g + "damaged: 1 image, 3x2 gray",
       g + "byte 32: error: no-end-mark: image 1: input ends before the image's end mark; the top row of the "
           "output is empty or incomplete"});
  add("no_end_mark_before_any_row", first(gray(), 16), 1,
      {g + "damaged: 1 image, 3x2 gray",
       g + "byte 16: error: no-end-mark: image 1: input ends before the image's end mark; the top 2 rows of "
           "the "
           "output are empty or incomplete",
       g + "info: blank: image 1: the image's data writes no sample inside it"});
  {
    builder b(spec(3, 2));
    b.set_color(0).byte_data({1, 2, 3}).skip_lines(1).raw({4, 0}).eof();
    add("unknown_opcode", b.bytes(), 1,
        {g + "damaged: 1 image, 3x2 gray", g + "byte 26: error: unknown-opcode: image 1: unknown "
                                               "instruction; the top row of the output is empty or "
                                               "incomplete"});
  }
  add("header_cut", first(gray(), 10), 1,
      {g + "damaged",
       g + "byte 0: error: header-cut: image 1: RLE header is cut short: the input ends inside it"});
  add("header_cut_second_image", rlefix::join({gray(), first(rgb_alpha(), 12)}), 1,
      {g + "damaged: 1 image, 3x2 gray",
       g + "byte 34: error: header-cut: image 2: RLE header is cut short: the input ends inside it"});
  add("damage_in_second_image", rlefix::join({gray(), first(rgb_alpha(), 25)}), 1,
      {g + "damaged: 2 images, 3x2 gray", g + "byte 58: error: data-cut: image 2: input ends inside an "
                                              "instruction; the top 2 rows of the output are "
                                              "empty or incomplete"});
  add("header_cut_after_one_magic_byte", {0x52}, 1,
      {g + "damaged",
       g + "byte 0: error: header-cut: image 1: RLE header is cut short: the input ends inside it"});

  // Unsupported.
  {
    header_spec s = spec(3, 2);
    s.pixelbits = 16;
    add("pixelbits", header_bytes(s), 1,
        {g + "unsupported",
         g + "byte 0: error: pixelbits: image 1: RLE image has 16 bits per sample; only 8 are supported"});
  }
  {
    header_spec s = spec(3, 2);
    s.ncmap = 3;
    s.cmaplen = 17;
    add("map_length", header_bytes(s), 1,
        {g + "unsupported",
         g + "byte 0: error: map-length: image 1: corrupt RLE header: colormap length 2^17 is "
             "over the limit of 2^16"});
  }
  {
    // Its data is checked all the same: the end mark is found, and the image
    // after it.
    builder b(spec(3, 2, 2));
    b.set_color(1).run_data(3, 1).eof();
    add("unsupported_kind", rlefix::join({b.bytes(), gray()}), 1,
        {g + "unsupported: 2 images, 3x2 of an unsupported kind (2 channels, 0 colormap channels)",
         g + "byte 0: error: unsupported-kind: image 1: an image of 2 colour channels and 0 colormap "
             "channels, "
             "which the converter does not convert"});
    // One of each is counted in the singular.
    header_spec one = spec(3, 2);
    one.ncmap = 1;
    one.colormap = {0x8000};
    add("unsupported_kind_one_each", builder(one).eof().bytes(), 1,
        {g + "unsupported: 1 image, 3x2 of an unsupported kind (1 channel, 1 colormap channel)",
         g + "byte 0: error: unsupported-kind: image 1: an image of 1 colour channel and 1 colormap channel, "
             "which the converter does not convert",
         g + "info: blank: image 1: the image's data writes no sample inside it"});
    // Damage outranks it.
    add("unsupported_kind_damaged", first(b.bytes(), 20), 1,
        {g + "damaged: 1 image, 3x2 of an unsupported kind (2 channels, 0 colormap channels)",
         g + "byte 0: error: unsupported-kind: image 1: an image of 2 colour channels and 0 colormap "
             "channels, "
             "which the converter does not convert",
         g + "byte 18: error: data-cut: image 1: input ends inside an instruction; the top 2 rows of the "
             "output "
             "are empty or incomplete",
         g + "info: blank: image 1: the image's data writes no sample inside it"});
  }

  // Not RLE.
  add("empty", {}, 1, {g + "not-rle", g + "error: empty: input is empty, not an RLE image"});
  add("not_rle", {'h', 'e', 'l', 'l', 'o', '\n'}, 1,
      {g + "not-rle", g + "byte 0: error: not-rle: not an RLE image"});
  add("not_rle_one_byte", {0xCC}, 1, {g + "not-rle", g + "byte 0: error: not-rle: not an RLE image"});
  // Compressed data is read as what it holds: here a gzip signature before
  // a header the decompressor refuses.
  add("gzip_refused", {0x1F, 0x8B, 0x08, 0x00}, 1,
      {g + "unreadable: compressed with gzip",
       g + "error: unreadable: corrupt gzip data: its header is not one the decompressor reads"});
  return cases;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Takes "WORD: " off the front of `rest`, returning WORD.
std::string take_field(std::string_view& rest) {
  const std::size_t colon = std::min(rest.find(": "), rest.size());
  const std::string field(rest.substr(0, colon));
  rest.remove_prefix(std::min(colon + 2, rest.size()));
  return field;
}

// Takes "PREFIX DIGITS: " off the front of `rest`, if it begins so, as a
// number; null otherwise.
json take_number(std::string_view& rest, std::string_view prefix) {
  if (!rest.starts_with(prefix)) return nullptr;
  std::size_t end = prefix.size();
  while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end])) != 0) ++end;
  if (end == prefix.size() || rest.substr(end, 2) != ": ") return nullptr;
  const uint64_t number = std::stoull(std::string(rest.substr(prefix.size(), end - prefix.size())));
  rest.remove_prefix(end + 2);
  return number;
}

// A message line of the text output, "FILE: [byte B: ]SEVERITY: ID: [image
// K: ]TEXT", as the JSON output must hold it.
json message_of_line(const std::string& line) {
  std::string_view rest = line;
  take_field(rest);  // the file
  const json offset = take_number(rest, "byte ");
  const std::string severity = take_field(rest);
  json j;
  j["id"] = take_field(rest);
  j["severity"] = severity;
  j["image"] = take_number(rest, "image ");
  j["offset"] = offset;
  j["text"] = std::string(rest);
  return j;
}

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

const std::vector<std::string> kInputKeys = {"file",   "file_bytes", "size",    "compression",
                                             "status", "images",     "messages"};
const std::vector<std::string> kImageKeys = {
    "number",   "offset", "end",       "xpos",     "ypos",       "width", "height",   "flags",
    "channels", "alpha",  "pixelbits", "colormap", "background", "kind",  "comments", "rows_with_data"};
const std::vector<std::string> kMessageKeys = {"id", "severity", "image", "offset", "text"};

// The JSON line for an input agrees with its text lines, and every object has
// its keys in order.
void expect_json_matches_text(const std::string& json_out, const std::vector<std::string>& lines,
                              std::size_t size) {
  const std::vector<std::string> json_lines = lines_of(json_out);
  ASSERT_EQ(json_lines.size(), 1u) << json_out;
  const json report = json::parse(json_lines[0]);
  EXPECT_EQ(keys_of(report), kInputKeys);
  EXPECT_EQ(report["file"], "in.rle");
  EXPECT_EQ(report["size"], size);

  // "in.rle: STATUS[: N image(s), ...][, compressed with COMPRESSION]"
  std::string_view head = lines[0];
  EXPECT_EQ(take_field(head), "in.rle");
  EXPECT_EQ(report["status"], take_field(head));
  const std::size_t compressed = head.find("compressed with ");
  EXPECT_EQ(report["compression"], compressed == std::string_view::npos
                                       ? json(nullptr)
                                       : json(std::string(head.substr(compressed + 16))));
  head = head.substr(0, compressed == std::string_view::npos ? head.size() : compressed);
  EXPECT_EQ(report["images"].size(), head.empty() ? 0 : std::stoul(std::string(head)));
  for (std::size_t i = 0; i < report["images"].size(); ++i) {
    EXPECT_EQ(keys_of(report["images"][i]), kImageKeys);
    EXPECT_EQ(report["images"][i]["number"], i + 1);
  }

  ASSERT_EQ(report["messages"].size(), lines.size() - 1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(keys_of(report["messages"][i - 1]), kMessageKeys);
    EXPECT_EQ(report["messages"][i - 1], message_of_line(lines[i]));
  }
}

class Table : public testing::TestWithParam<table_case> {};

TEST_P(Table, TextJsonQuietAndExitStatus) {
  const table_case& c = GetParam();
  const temp_dir dir;
  testfiles::write_file(dir.file("in.rle"), c.input);
  runprog::options opts;
  opts.working_directory = dir.path().string();

  const runprog::result text = rlecheck({"in.rle"}, {}, opts);
  EXPECT_EQ(text.out, joined(c.lines));
  EXPECT_EQ(text.err, "");  // one input: no summary
  EXPECT_EQ(text.exit_code, c.exit_code);

  const runprog::result quiet = rlecheck({"-quiet", "in.rle"}, {}, opts);
  const bool valid = c.lines[0].starts_with("in.rle: valid");
  EXPECT_EQ(quiet.out, valid ? "" : joined(c.lines));
  EXPECT_EQ(quiet.exit_code, c.exit_code);

  const runprog::result machine = rlecheck({"-json", "in.rle"}, {}, opts);
  EXPECT_EQ(machine.err, "");
  EXPECT_EQ(machine.exit_code, c.exit_code);
  expect_json_matches_text(machine.out, c.lines, c.input.size());

  const runprog::result quiet_json = rlecheck({"--j", "--q", "in.rle"}, {}, opts);
  EXPECT_EQ(quiet_json.out, valid ? "" : machine.out);
}

INSTANTIATE_TEST_SUITE_P(Inputs, Table, testing::ValuesIn(table()),
                         [](const testing::TestParamInfo<table_case>& info) { return info.param.name; });

// Every message id and every status appears in the table.
TEST(TableCoverage, EveryMessageAndStatus) {
  std::set<std::string> seen;
  for (const table_case& c : table()) {
    for (std::size_t i = 1; i < c.lines.size(); ++i) seen.insert(message_of_line(c.lines[i])["id"]);
    seen.insert(c.lines[0].substr(8, c.lines[0].find(':', 8) - 8));
  }
  for (int id = 0; id <= static_cast<int>(message_id::comment_encoding); ++id) {
    const std::string name(rule_of(static_cast<message_id>(id)).name);
    // A file that cannot be opened or read is in the tests below.
    if (name != "unreadable" && name != "read-error") {
      EXPECT_TRUE(seen.count(name)) << name;
    }
  }
  for (int s = 0; s < kStatusCount; ++s) {
    const std::string name(status_name(static_cast<input_status>(s)));
    if (name != "unreadable") {
      EXPECT_TRUE(seen.count(name)) << name;
    }
  }
}

// ---- inputs that cannot be read --------------------------------------------------------

TEST(Unreadable, MissingFileAndFailedFirstRead) {
  const runprog::result r = rlecheck({"/nonexistent/in.rle", "/proc/self/mem"});
  EXPECT_EQ(r.out,
            "/nonexistent/in.rle: unreadable\n"
            "/nonexistent/in.rle: error: unreadable: cannot open: No such file or directory\n"
            "/proc/self/mem: unreadable\n"
            "/proc/self/mem: error: unreadable: cannot read: Input/output error\n");
  EXPECT_EQ(
      r.err,
      "rlecheck: 2 inputs: 0 valid, 0 well-formed, 0 damaged, 0 unsupported, 0 not RLE, 2 unreadable\n");
  EXPECT_EQ(r.exit_code, 1);

  const runprog::result j = rlecheck({"-json", "/nonexistent/in.rle"});
  const json report = json::parse(j.out);
  EXPECT_EQ(
      report,
      json::parse(
          R"({"file":"/nonexistent/in.rle","file_bytes":null,"size":0,"compression":null,"status":"unreadable","images":[],
    "messages":[{"id":"unreadable","severity":"error","image":null,"offset":null,
                 "text":"cannot open: No such file or directory"}]})"));
}

// A stream over `data` whose reads fail with EIO once `fail_at` bytes are read.
struct failing_source {
  bytes data;
  std::size_t fail_at = 0;
  std::size_t pos = 0;
};

FILE* failing_stream(failing_source& source) {
  cookie_io_functions_t io{};
  io.read = [](void* cookie, char* buffer, std::size_t size) -> ssize_t {
    auto& s = *static_cast<failing_source*>(cookie);
    const std::size_t n = std::min(size, std::min(s.fail_at, s.data.size()) - s.pos);
    if (n == 0 && s.pos == s.fail_at) {
      errno = EIO;
      return -1;
    }
    std::copy_n(s.data.begin() + static_cast<std::ptrdiff_t>(s.pos), n, buffer);
    s.pos += n;
    return static_cast<ssize_t>(n);
  };
  return fopencookie(&source, "r", io);
}

json check_in_process(FILE* in) {
  input_report report;
  report.file = "in.rle";
  report.format = output_format::json;
  EXPECT_FALSE(check_stream(in, report));
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  EXPECT_FALSE(write_report(report, out));
  std::fclose(out);
  const std::string line(text, size);
  std::free(text);
  return json::parse(line);
}

TEST(ReadError, MidwayIsDamageAtTheBytesRead) {
  struct read_case {
    std::size_t fail_at;
    json messages;
  };
  const std::vector<read_case> cases = {
      {0, json::parse(R"([{"id":"unreadable","severity":"error","image":null,"offset":null,
                           "text":"cannot read: Input/output error"}])")},
      {10, json::parse(R"([{"id":"read-error","severity":"error","image":1,"offset":10,
                            "text":"read error: Input/output error"}])")},
      // The run at 28 broke off; 30 bytes could be read.
      {30, json::parse(R"([{"id":"read-error","severity":"error","image":1,"offset":30,
                            "text":"read error: Input/output error; the top row of the output is empty or incomplete"}])")},
  };
  for (const read_case& c : cases) {
    failing_source source{gray(), c.fail_at};
    FILE* in = failing_stream(source);
    ASSERT_NE(in, nullptr);
    const json report = check_in_process(in);
    std::fclose(in);
    EXPECT_EQ(report["messages"], c.messages) << "failing at " << c.fail_at;
    EXPECT_EQ(report["status"], c.fail_at == 0 ? "unreadable" : "damaged");
    EXPECT_EQ(report["size"], c.fail_at);
  }
}

// ---- the two ways of reading an image's data --------------------------------------------

// The checker's report on `input`, read from memory.
json check_in_process(const bytes& input) {
  FILE* in = fmemopen(const_cast<uint8_t*>(input.data()), input.size(), "rb");
  EXPECT_NE(in, nullptr);
  if (in == nullptr) return nullptr;
  const json report = check_in_process(in);
  std::fclose(in);
  return report;
}

// Rows decoded into a row buffer (rows_read.h), or all data read past with
// the observer, as the checker reads it: the findings are the same.
TEST(DataReading, RowsAndObserverFindTheSame) {
  std::vector<bytes> inputs;
  for (const table_case& c : table()) inputs.push_back(c.input);
  // Rows far wider than their data: read with rows at first, past them later.
  builder wide(spec(65535, 3000));
  for (unsigned y = 0; y < 3000; ++y) {
    wide.set_color(0).skip_pixels(y * 20).run_data(1, 7);
    if (y % 100 == 0) wide.skip_pixels(65535).run_data(2, 1).set_color(1).run_data(1, 1);
    wide.skip_lines(1);
  }
  inputs.push_back(wide.eof().bytes());
  for (const auto& file : fs::directory_iterator(fs::path(RLECONV_SOURCE_DIR) / "fuzz" / "regressions")) {
    const std::string content = testfiles::read_file(file.path().string());
    inputs.emplace_back(content.begin(), content.end());
  }
  for (const bytes& input : inputs) {
    if (input.empty()) continue;  // fmemopen takes no empty buffer
    const json report = check_in_process(input);
    EXPECT_EQ(rowsread::compare_with_report(rowsread::read_with_rows(input), report), "") << report.dump();
  }
}

// SkipLines 0 keeps the row and sends the column back to the image's left
// edge, so a sample after it lands inside the row whatever came before it
// there. Both ways of reading count the row, and the converter writes the
// sample: checked here against what rleconv writes.
TEST(DataReading, SkipLinesZeroGoesBackIntoTheRow) {
  struct skip_case {
    std::string name;
    bytes input;
    std::size_t index;  // of the sample in the converter's output, top row first
    uint32_t value;
  };
  const auto gray_3x2 = [] { return builder(spec(3, 2)); };
  std::vector<skip_case> cases;
  {
    builder b = gray_3x2();
    b.set_color(0).skip_pixels(3).run_data(2, 7).skip_lines(0).run_data(1, 82).eof();
    cases.push_back({"after a run outside the columns", b.bytes(), 3, 82});
  }
  {
    builder b = gray_3x2();
    b.set_color(0).skip_pixels(4).byte_data({1, 2, 3}).skip_lines(0).byte_data({82}).eof();
    cases.push_back({"after a literal outside the columns", b.bytes(), 3, 82});
  }
  {
    builder b = gray_3x2();
    b.set_color(0).byte_data({1, 2}).skip_lines(0).run_data(1, 82).eof();
    cases.push_back({"after a literal inside", b.bytes(), 3, 82});
  }
  {
    builder b = gray_3x2();
    b.skip_lines(1).set_color(0).skip_pixels(3).run_data(1, 7).skip_lines(0).run_data(1, 82).eof();
    cases.push_back({"in the top row after a sample outside", b.bytes(), 0, 82});
  }
  {
    builder b = gray_3x2();
    b.skip_lines(0).set_color(0).skip_pixels(2).run_data(1, 82).eof();
    cases.push_back({"at the start of an image", b.bytes(), 5, 82});
  }
  {
    // The fuzzer's finding: a 300x3 RGB image, damaged after the run; the
    // sample is channel 1 of the bottom row's first pixel.
    const std::string file = testfiles::read_file(
        std::string(RLECONV_SOURCE_DIR) + "/fuzz/regressions/skip-lines-zero-after-samples-outside.rle");
    cases.push_back({"the fuzzer's finding", bytes(file.begin(), file.end()), 2 * 300 * 3 + 1, 82});
  }
  for (const skip_case& c : cases) {
    const json report = check_in_process(c.input);
    EXPECT_EQ(report["images"][0]["rows_with_data"], 1) << c.name << ", tallied";
    for (const json& m : report["messages"]) EXPECT_NE(m["id"], "blank") << c.name << ", tallied";
    const std::vector<rowsread::image_found> rows = rowsread::read_with_rows(c.input);
    ASSERT_FALSE(rows.empty()) << c.name;
    EXPECT_EQ(rows[0].rows_with_data, 1) << c.name << ", rows read";
    EXPECT_EQ(rowsread::compare_with_report(rows, report), "") << c.name;
    const runprog::result converted = runprog::rleconv({}, c.input);
    const auto image = pnmcheck::parse(testfiles::as_bytes(converted.out));
    ASSERT_TRUE(image) << c.name << ": " << converted.err;
    ASSERT_LT(c.index, image->samples.size()) << c.name;
    EXPECT_EQ(image->samples[c.index], c.value) << c.name;
  }
}

// ---- JSON fields --------------------------------------------------------------------------

json run_json(const bytes& input, const std::string& name = "in.rle") {
  const temp_dir dir;
  testfiles::write_file(dir.file(name), input);
  runprog::options opts;
  opts.working_directory = dir.path().string();
  const runprog::result r = rlecheck({"-json", name}, {}, opts);
  EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;
  return json::parse(r.out);
}

// Every field of every image, for images of each kind, positioned, with and
// without background, colormap, alpha and comments, one after another.
TEST(JsonFields, EveryImageFieldInFull) {
  header_spec first_spec = spec(3, 2, 1, rlefix::CLEARFIRST | rlefix::COMMENT);
  first_spec.xpos = -5;
  first_spec.ypos = 7;
  first_spec.background = {77};
  first_spec.comments = {"created_by=test", "name=caf\xe9"};
  builder first_image(first_spec);
  gray_rows(first_image).eof();
  builder mapped(mapped_spec(8));
  mapped.set_color(0).run_data(3, 200).eof();
  builder odd(spec(4, 3, 2, 0x02 | 0x40));
  odd.skip_lines(2).set_color(1).run_data(1, 1).eof();
  const bytes input = rlefix::join({first_image.bytes(), mapped.bytes(), rgb_alpha(), odd.bytes()});

  // Header sizes: 15 + 1 background value (odd count, no filler) + a length
  // word and 26 bytes of comments = 44; 15 + 1 + 3 * 256 * 2 = 1552; 18; 16.
  // Data: 18, 8, 34 and 10 bytes.
  const json expected = json::parse(
      R"({"file":"in.rle","file_bytes":null,"size":1700,"compression":null,"status":"unsupported","images":[
    {"number":1,"offset":0,"end":62,"xpos":-5,"ypos":7,"width":3,"height":2,"flags":9,"channels":1,
     "alpha":false,"pixelbits":8,"colormap":null,"background":[77],"kind":"gray",
     "comments":["created_by=test","name=café"],"rows_with_data":2},
    {"number":2,"offset":62,"end":1622,"xpos":0,"ypos":0,"width":3,"height":2,"flags":2,"channels":1,
     "alpha":false,"pixelbits":8,"colormap":{"channels":3,"length":256},"background":null,"kind":"mapped",
     "comments":[],"rows_with_data":1},
    {"number":3,"offset":1622,"end":1674,"xpos":0,"ypos":0,"width":2,"height":2,"flags":5,"channels":3,
     "alpha":true,"pixelbits":8,"colormap":null,"background":[10,20,30],"kind":"rgb",
     "comments":[],"rows_with_data":2},
    {"number":4,"offset":1674,"end":1700,"xpos":0,"ypos":0,"width":4,"height":3,"flags":66,"channels":2,
     "alpha":false,"pixelbits":8,"colormap":null,"background":null,"kind":null,
     "comments":[],"rows_with_data":1}],
   "messages":[
    {"id":"comment-encoding","severity":"info","image":1,"offset":null,
     "text":"1 comment is not UTF-8, read as Latin-1"},
    {"id":"unsupported-kind","severity":"error","image":4,"offset":1674,
     "text":"an image of 2 colour channels and 0 colormap channels, which the converter does not convert"},
    {"id":"reserved-flags","severity":"warning","image":4,"offset":1684,
     "text":"undefined header flag bits 0x40 are set"}]})");
  const json got = run_json(input);
  EXPECT_EQ(got, expected) << got.dump(1);
  EXPECT_EQ(keys_of(got), kInputKeys);
  for (const json& image : got["images"]) EXPECT_EQ(keys_of(image), kImageKeys);
}

// Where reading stopped: the input's end for an input cut short, the unknown
// opcode for one that is not an instruction.
TEST(JsonFields, EndOfADamagedImage) {
  EXPECT_EQ(run_json(first(gray(), 30))["images"][0]["end"], 30);
  builder b(spec(3, 2));
  b.set_color(0).raw({4, 0}).eof();
  const json got = run_json(b.bytes());
  EXPECT_EQ(got["images"][0]["end"], 18);
  EXPECT_EQ(got["size"], 22);
}

// A path that is not UTF-8 has no JSON string of its own (read as Latin-1,
// caf\xe9.rle would pass for café.rle): `file` is null and `file_bytes` holds
// its bytes in base64. A UTF-8 path is a string, control characters and all,
// escaped as JSON escapes them. The text output shows each name escaped.
TEST(JsonFields, FileNameThatIsNotUtf8GoesAsItsBytes) {
  struct name_case {
    std::string name;
    json file;
    json file_bytes;
    std::string shown;  // in the text output
  };
  const std::vector<name_case> cases = {
      {"caf\xc3\xa9.rle", "caf\xc3\xa9.rle", nullptr, "caf\xc3\xa9.rle"},
      {"caf\xe9.rle", nullptr, "Y2Fm6S5ybGU=", "caf\\xe9.rle"},
      // Bytes past whole groups of three: padded.
      {"\xff", nullptr, "/w==", "\\xff"},
      {"a\xff", nullptr, "Yf8=", "a\\xff"},
      {"ab\xff", nullptr, "YWL/", "ab\\xff"},
      {"a\xc2\x9b"
       "b",
       "a\xc2\x9b"
       "b",
       nullptr, "a\\xc2\\x9bb"},
      {"\x1b[2J\n.rle", "\x1b[2J\n.rle", nullptr, "\\x1b[2J\\n.rle"},
  };
  for (const name_case& c : cases) {
    const std::string where = testing::PrintToString(c.name);
    const json got = run_json(gray(), c.name);
    EXPECT_EQ(got["file"], c.file) << where;
    EXPECT_EQ(got["file_bytes"], c.file_bytes) << where;
    EXPECT_EQ(keys_of(got), kInputKeys) << where;

    const temp_dir dir;
    testfiles::write_file(dir.file(c.name), gray());
    runprog::options opts;
    opts.working_directory = dir.path().string();
    EXPECT_EQ(rlecheck({c.name}, {}, opts).out, c.shown + ": valid: 1 image, 3x2 gray\n") << where;
  }
}

// A damaged Latin-1 photo-\xe9.rle and a valid UTF-8 photo-é.rle in one
// folder: a script that acts on `file` must not take one for the other.
TEST(JsonFields, TwoPathsNeverLookAlike) {
  const temp_dir dir;
  fs::create_directories(dir.path() / "e");
  testfiles::write_file(dir.file("e/photo-\xe9.rle"), first(gray(), 30));
  testfiles::write_file(dir.file("e/photo-\xc3\xa9.rle"), gray());
  runprog::options opts;
  opts.working_directory = dir.path().string();
  const runprog::result r = rlecheck({"-json", "e"}, {}, opts);
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  const json utf8 = json::parse(lines[0]);
  const json latin1 = json::parse(lines[1]);
  EXPECT_EQ(utf8["file"], "e/photo-\xc3\xa9.rle");
  EXPECT_EQ(utf8["file_bytes"], nullptr);
  EXPECT_EQ(utf8["status"], "valid");
  EXPECT_EQ(latin1["file"], nullptr);
  EXPECT_EQ(latin1["file_bytes"], "ZS9waG90by3pLnJsZQ==");  // e/photo-\xe9.rle
  EXPECT_EQ(latin1["status"], "damaged");

  const runprog::result text = rlecheck({"-quiet", "e"}, {}, opts);
  EXPECT_EQ(lines_of(text.out).at(0), "e/photo-\\xe9.rle: damaged: 1 image, 3x2 gray");
}

// Names that would act on a terminal or forge a line of the report, in the
// text output: the input's line and its message lines show them escaped.
TEST(TextOutput, HostileNamesShowEscaped) {
  for (const hostile::name& c : hostile::kNames) {
    const temp_dir dir;
    testfiles::write_file(dir.file(c.raw), first(gray(), 30));
    runprog::options opts;
    opts.working_directory = dir.path().string();
    const runprog::result r = rlecheck({c.raw}, {}, opts);
    EXPECT_EQ(r.out, c.shown + ": damaged: 1 image, 3x2 gray\n" + c.shown +
                         ": byte 28: error: data-cut: image 1: input ends inside an instruction; the top "
                         "row of the output is empty or incomplete\n")
        << testing::PrintToString(c.raw);
  }
}

// ---- several inputs, directories, standard input --------------------------------------------

// An input of many images, whose report grows past what is kept in memory
// (it moves to a temporary file; 51 bytes a message and 24 an image in the
// compact form, against 1 MiB kept in memory): every image and message is
// written, in order, in both formats.
TEST(ManyImages, ReportLargerThanMemoryKeepsEveryEntry) {
  constexpr int kImages = 50000;
  builder blank(spec(3, 2));
  blank.eof();
  bytes input;
  for (int i = 0; i < kImages; ++i) input.insert(input.end(), blank.bytes().begin(), blank.bytes().end());
  const json report = run_json(input);
  ASSERT_EQ(report["images"].size(), static_cast<std::size_t>(kImages));
  ASSERT_EQ(report["messages"].size(), static_cast<std::size_t>(kImages));
  for (int i = 0; i < kImages; ++i) {
    const auto at = static_cast<std::size_t>(i);
    ASSERT_EQ(report["images"][at]["number"], i + 1);
    ASSERT_EQ(report["images"][at]["offset"], at * blank.bytes().size());
    ASSERT_EQ(report["messages"][at]["image"], i + 1);
  }

  const temp_dir dir;
  testfiles::write_file(dir.file("in.rle"), input);
  const runprog::result text = rlecheck({dir.file("in.rle")});
  const std::vector<std::string> lines = lines_of(text.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kImages) + 1);
  EXPECT_EQ(lines.front(), dir.file("in.rle") + ": valid: 50000 images, 3x2 gray");
  EXPECT_EQ(lines.back(),
            dir.file("in.rle") + ": info: blank: image 50000: the image's data writes no sample inside it");
}

TEST(SeveralInputs, ReportedInOrderWithASummary) {
  const temp_dir dir;
  testfiles::write_file(dir.file("good.rle"), gray());
  testfiles::write_file(dir.file("odd.rle"), plus(gray(), {1}));
  testfiles::write_file(dir.file("cut.rle"), first(gray(), 30));
  runprog::options opts;
  opts.working_directory = dir.path().string();

  const runprog::result r = rlecheck({"good.rle", "cut.rle", "missing.rle", "odd.rle"}, {}, opts);
  EXPECT_EQ(r.out,
            "good.rle: valid: 1 image, 3x2 gray\n"
            "cut.rle: damaged: 1 image, 3x2 gray\n"
            "cut.rle: byte 28: error: data-cut: image 1: input ends inside an instruction; the top row of "
            "the output "
            "is empty or incomplete\n"
            "missing.rle: unreadable\n"
            "missing.rle: error: unreadable: cannot open: No such file or directory\n"
            "odd.rle: well-formed: 1 image, 3x2 gray\n"
            "odd.rle: byte 34: warning: trailing-data: 1 byte after the last end mark begins no image\n");
  EXPECT_EQ(
      r.err,
      "rlecheck: 4 inputs: 1 valid, 1 well-formed, 1 damaged, 0 unsupported, 0 not RLE, 1 unreadable\n");
  EXPECT_EQ(r.exit_code, 1);

  // Valid and well-formed inputs only: success. The same input twice is two inputs.
  const runprog::result ok = rlecheck({"-quiet", "good.rle", "odd.rle", "good.rle"}, {}, opts);
  EXPECT_EQ(ok.out,
            "odd.rle: well-formed: 1 image, 3x2 gray\n"
            "odd.rle: byte 34: warning: trailing-data: 1 byte after the last end mark begins no image\n");
  EXPECT_EQ(
      ok.err,
      "rlecheck: 3 inputs: 2 valid, 1 well-formed, 0 damaged, 0 unsupported, 0 not RLE, 0 unreadable\n");
  EXPECT_EQ(ok.exit_code, 0);

  const runprog::result j = rlecheck({"-json", "good.rle", "cut.rle"}, {}, opts);
  const std::vector<std::string> lines = lines_of(j.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0])["file"], "good.rle");
  EXPECT_EQ(json::parse(lines[1])["status"], "damaged");
}

TEST(Directories, EveryRegularFileBelowInByteOrderLinksNotFollowed) {
  const temp_dir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "a" / "deeper");
  fs::create_directories(tree / "empty");
  testfiles::write_file((tree / "b.rle").string(), gray());
  testfiles::write_file((tree / "Z.rle").string(), gray());
  testfiles::write_file((tree / "a-c.rle").string(), first(gray(), 30));
  testfiles::write_file((tree / "a" / "notes.txt").string(), testfiles::as_bytes("notes\n"));
  testfiles::write_file((tree / "a" / "deeper" / "x.rle").string(), rgb_alpha());
  fs::create_symlink("b.rle", tree / "link.rle");
  fs::create_directory_symlink("a", tree / "link-dir");
  ASSERT_EQ(mkfifo((tree / "fifo").c_str(), 0600), 0);
  runprog::options opts;
  opts.working_directory = dir.path().string();

  // '-' sorts before '/', so a-c.rle comes before the files below a/;
  // capitals before small letters.
  const runprog::result r = rlecheck({"-quiet", "-json", "tree"}, {}, opts);
  std::vector<std::string> files;
  for (const std::string& line : lines_of(r.out)) files.push_back(json::parse(line)["file"]);
  EXPECT_EQ(files, (std::vector<std::string>{"tree/a-c.rle", "tree/a/notes.txt"}));
  EXPECT_EQ(
      r.err,
      "rlecheck: 5 inputs: 3 valid, 0 well-formed, 1 damaged, 0 unsupported, 1 not RLE, 0 unreadable\n");

  const runprog::result all = rlecheck({"tree/"}, {}, opts);
  std::vector<std::string> heads;
  for (const std::string& line : lines_of(all.out)) {
    if (line.find(": byte ") == std::string::npos && line.find(": error: ") == std::string::npos)
      heads.push_back(line);
  }
  EXPECT_EQ(heads, (std::vector<std::string>{
                       "tree/Z.rle: valid: 1 image, 3x2 gray", "tree/a-c.rle: damaged: 1 image, 3x2 gray",
                       "tree/a/deeper/x.rle: valid: 1 image, 2x2 rgb with alpha", "tree/a/notes.txt: not-rle",
                       "tree/b.rle: valid: 1 image, 3x2 gray"}));

  // Links named on the command line are followed.
  const runprog::result links = rlecheck({"tree/link.rle", "tree/link-dir"}, {}, opts);
  EXPECT_EQ(links.out,
            "tree/link.rle: valid: 1 image, 3x2 gray\n"
            "tree/link-dir/deeper/x.rle: valid: 1 image, 2x2 rgb with alpha\n"
            "tree/link-dir/notes.txt: not-rle\n"
            "tree/link-dir/notes.txt: byte 0: error: not-rle: not an RLE image\n");
}

// Options that run the program in `dir` as an unprivileged user: as 65534
// when the tests run as the superuser, who reads any directory.
runprog::options unprivileged_in(const temp_dir& dir) {
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  runprog::options opts;
  opts.working_directory = dir.path().string();
  if (geteuid() == 0) opts.user = 65534;
  return opts;
}

TEST(Directories, UnreadableDirectoryIsAnUnreadableInput) {
  const temp_dir dir;
  fs::create_directories(dir.path() / "locked");
  fs::permissions(dir.path() / "locked", fs::perms::none);
  const runprog::result r = rlecheck({dir.file("locked")}, {}, unprivileged_in(dir));
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  EXPECT_EQ(r.out, dir.file("locked") + ": unreadable\n" + dir.file("locked") +
                       ": error: unreadable: cannot read the directory: Permission denied\n");
  EXPECT_EQ(r.exit_code, 1);
}

// Every entry the walk cannot examine, and every directory it cannot read,
// is an input of its own, in its place: the files of a directory that can be
// listed but not searched, a directory that cannot be listed, a file that
// cannot be opened.
TEST(Directories, EntriesThatCannotBeExaminedAreUnreadableInputs) {
  const temp_dir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "locked" / "sub");
  fs::create_directories(tree / "closed");
  testfiles::write_file((tree / "ok.rle").string(), gray());
  testfiles::write_file((tree / "secret.rle").string(), gray());
  testfiles::write_file((tree / "locked" / "a.rle").string(), gray());
  testfiles::write_file((tree / "locked" / "sub" / "c.rle").string(), gray());
  testfiles::write_file((tree / "closed" / "b.rle").string(), gray());
  using fs::perms;
  fs::permissions(tree / "locked", perms::owner_read | perms::group_read | perms::others_read);
  fs::permissions(tree / "closed", perms::none);
  fs::permissions(tree / "secret.rle", perms::none);
  const runprog::options opts = unprivileged_in(dir);

  const runprog::result r = rlecheck({"tree"}, {}, opts);
  EXPECT_EQ(r.out,
            "tree/closed: unreadable\n"
            "tree/closed: error: unreadable: cannot read the directory: Permission denied\n"
            "tree/locked/a.rle: unreadable\n"
            "tree/locked/a.rle: error: unreadable: cannot examine it: Permission denied\n"
            "tree/locked/sub: unreadable\n"
            "tree/locked/sub: error: unreadable: cannot examine it: Permission denied\n"
            "tree/ok.rle: valid: 1 image, 3x2 gray\n"
            "tree/secret.rle: unreadable\n"
            "tree/secret.rle: error: unreadable: cannot open: Permission denied\n");
  EXPECT_EQ(
      r.err,
      "rlecheck: 5 inputs: 1 valid, 0 well-formed, 0 damaged, 0 unsupported, 0 not RLE, 4 unreadable\n");
  EXPECT_EQ(r.exit_code, 1);

  // The directory that cannot be searched, named itself.
  const runprog::result named = rlecheck({"-quiet", "-json", "tree/locked"}, {}, opts);
  std::vector<std::string> found;
  for (const std::string& line : lines_of(named.out)) {
    const json report = json::parse(line);
    found.push_back(report["file"].get<std::string>() + " " + report["status"].get<std::string>());
  }
  EXPECT_EQ(found, (std::vector<std::string>{"tree/locked/a.rle unreadable", "tree/locked/sub unreadable"}));
  EXPECT_EQ(named.exit_code, 1);

  fs::permissions(tree / "locked", perms::owner_all);
  fs::permissions(tree / "closed", perms::owner_all);
}

// ---- trees deeper than a path can name ------------------------------------------------------

// `depth` directories called `name`, each in the one before, below `base`:
// the deepest holds x.rle and every `every`th from `base` on a.rle. Made and
// removed from open directories and by renaming, since their paths can be
// longer than a path may be.
class chain {
 public:
  chain(fs::path base, std::string name, int depth, int every, const bytes& content)
      : base_(std::move(base)), name_(std::move(name)) {
    int at = open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; at >= 0; ++level) {
      if (level == depth || level % every == 0) put(at, level == depth ? "x.rle" : "a.rle", content);
      if (level == depth) break;
      const int next =
          mkdirat(at, name_.c_str(), 0755) == 0 ? openat(at, name_.c_str(), O_RDONLY | O_DIRECTORY) : -1;
      close(at);
      at = next;
    }
    if (at < 0) throw std::runtime_error("cannot make the chain of directories");
    close(at);
  }
  ~chain() {
    // Down to the deepest level, its files removed on the way, then up again
    // through "..", each level removed from the one above.
    int at = open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int levels = 0;
    while (at >= 0) {
      unlinkat(at, "a.rle", 0);
      unlinkat(at, "x.rle", 0);
      const int next = openat(at, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) break;
      close(at);
      at = next;
      ++levels;
    }
    for (; at >= 0 && levels > 0; --levels) {
      const int up = openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(at);
      at = up;
      if (at >= 0) unlinkat(at, name_.c_str(), AT_REMOVEDIR);
    }
    if (at >= 0) close(at);
  }
  chain(const chain&) = delete;
  chain& operator=(const chain&) = delete;

  // rlecheck's report on every file, from `base` named `start`.
  std::string report(const std::string& start, int depth, int every) const {
    std::string text;
    std::string path = start;
    for (int level = 0; level <= depth; ++level) {
      if (level == depth || level % every == 0) {
        text += path + "/" + (level == depth ? "x.rle" : "a.rle") + ": valid: 1 image, 3x2 gray\n";
      }
      path += "/" + name_;
    }
    return text;
  }

 private:
  static void put(int at, const char* file, const bytes& content) {
    const int fd = openat(at, file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool written =
        fd >= 0 && write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (fd >= 0) close(fd);
    if (!written) throw std::runtime_error("cannot write a file of the chain");
  }

  fs::path base_;
  std::string name_;
};

// Neither depth nor path length limits the walk, nor do its memory and the
// descriptors it holds grow past small limits with the depth.
TEST(Directories, EveryFileAtAnyDepthWithinSmallLimits) {
  const temp_dir dir;
  fs::create_directories(dir.path() / "long");
  fs::create_directories(dir.path() / "deep");
  // 20 names of 250 bytes: 5,000 bytes down, past PATH_MAX.
  const chain long_names(dir.path() / "long", std::string(250, 'd'), 20, 10, gray());
  const chain deep(dir.path() / "deep", "d", 5000, 1000, gray());

  runprog::options opts;
  opts.working_directory = dir.path().string();
  runprog::options small_memory = opts;
  small_memory.address_space_limit = std::size_t{100} << 20;
  runprog::options few_descriptors = opts;
  few_descriptors.open_files_limit = 256;
  struct depth_case {
    std::string label;
    const chain& tree;
    std::string start;
    int depth;
    int every;
    const runprog::options& opts;
  };
  const std::vector<depth_case> cases = {
      {"names of 250 bytes", long_names, "long", 20, 10, opts},
      {"5000 levels", deep, "deep", 5000, 1000, opts},
      {"5000 levels in 100 MiB", deep, "deep", 5000, 1000, small_memory},
      {"5000 levels with 256 descriptors", deep, "deep", 5000, 1000, few_descriptors},
  };
  for (const depth_case& c : cases) {
    if (kAddressSanitizer && c.opts.address_space_limit) continue;
    const runprog::result r = rlecheck({c.start}, {}, c.opts);
    const std::string expected = c.tree.report(c.start, c.depth, c.every);
    const auto files = static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n'));
    EXPECT_EQ(r.out, expected) << c.label;
    EXPECT_EQ(r.err, "rlecheck: " + std::to_string(files) + " inputs: " + std::to_string(files) +
                         " valid, 0 well-formed, 0 damaged, 0 unsupported, 0 not RLE, 0 unreadable\n")
        << c.label;
    EXPECT_EQ(r.exit_code, 0) << c.label;
  }
}

// Whatever memory it is given, a run ends with its report or with one line
// and status 1, never with an abort: a directory of 20,000 long names, whose
// listing alone takes some 5 MiB, walked in 4 MiB to 16 MiB.
TEST(Directories, OutOfMemoryIsOneLine) {
  if (kAddressSanitizer) GTEST_SKIP() << "a sanitized program cannot start under a memory limit";
  const temp_dir dir;
  fs::create_directories(dir.path() / "wide");
  for (int i = 0; i < 20000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%05d-", i);
    testfiles::write_file((dir.path() / "wide" / (name + std::string(200, 'x'))).string(), gray());
  }
  runprog::options opts;
  opts.working_directory = dir.path().string();
  int out_of_memory = 0;
  int complete = 0;
  for (std::size_t mib = 4; mib <= 16; mib += 2) {
    opts.address_space_limit = mib << 20;
    const runprog::result r = rlecheck({"-quiet", "wide"}, {}, opts);
    if (r.exit_code == 0) {
      EXPECT_EQ(r.err,
                "rlecheck: 20000 inputs: 20000 valid, 0 well-formed, 0 damaged, 0 unsupported, 0 not RLE, 0 "
                "unreadable\n");
      ++complete;
    } else {
      EXPECT_EQ(r.exit_code, 1) << mib << " MiB: " << r.err;
      EXPECT_TRUE(r.err.starts_with("rlecheck: ") && r.err.ends_with("out of memory\n") &&
                  std::count(r.err.begin(), r.err.end(), '\n') == 1)
          << mib << " MiB: " << r.err;
      ++out_of_memory;
    }
  }
  EXPECT_GT(out_of_memory, 0);
  EXPECT_GT(complete, 0);
}

// A directory moved during the walk is followed where it went; one replaced
// by another of the same name, which the walk cannot go back to, is an
// unreadable input, and the rest of the walk goes on.
TEST(Directories, DirectoryMovedOrReplacedDuringTheWalk) {
  constexpr int kDepth = 40;  // more levels than keep their descriptors open
  const temp_dir dir;
  const fs::path root = dir.path() / "root";
  std::vector<fs::path> levels = {root / "a"};
  for (int i = 1; i <= kDepth; ++i)
    levels.push_back(levels.back() / std::string("b").append(std::to_string(i)));
  fs::create_directories(levels.back());
  for (const fs::path& level : levels) testfiles::write_file((level / "z.rle").string(), gray());
  testfiles::write_file((levels.back() / "x.rle").string(), gray());

  std::vector<std::string> visits;
  const walk_result walked = for_each_input(root.string(), [&](const found_input& input) {
    const std::string path(input.path);
    visits.push_back(path + (input.problem.empty() ? "" : ": " + std::string(input.problem)));
    if (path == (levels.back() / "x.rle").string()) {
      // b4 moves out with everything below it; b2 (with b3) moves out and a
      // new directory takes its name.
      fs::rename(levels[4], root / "out4");
      fs::rename(levels[2], root / "out2");
      fs::create_directory(levels[2]);
    }
  });
  EXPECT_FALSE(walked.out_of_memory);
  std::vector<std::string> expected = {(levels.back() / "x.rle").string()};
  for (int i = kDepth; i >= 4; --i)
    expected.push_back((levels[static_cast<std::size_t>(i)] / "z.rle").string());
  const std::string replaced = ": cannot go back to the directory: it was moved or replaced during the walk";
  expected.push_back(levels[3].string() + replaced);
  expected.push_back(levels[2].string() + replaced);
  expected.push_back((levels[1] / "z.rle").string());
  expected.push_back((levels[0] / "z.rle").string());
  EXPECT_EQ(visits, expected);
}

// ---- what the walk does not take, and the directory it leaves out --------------------------

// Each visit below `base`, as "path", "path: problem" or "path (why it is
// not an input)", marked when its descriptor is not as the options promise:
// open for an input when files are opened, -1 otherwise.
struct walk_record {
  std::vector<std::string> visits;
  skipped_entries skipped;
};

walk_record walk_below(const fs::path& base, const std::string& name, const walk_options& options) {
  walk_record r;
  const std::size_t prefix = base.string().size() + 1;
  r.skipped = for_each_input((base / name).string(),
                             [&](const found_input& input) {
                               std::string line(input.path.substr(prefix));
                               if (!input.problem.empty()) line += ": " + std::string(input.problem);
                               if (!input.skipped.empty()) line += " (" + std::string(input.skipped) + ")";
                               const bool input_taken = input.problem.empty() && input.skipped.empty();
                               if ((input.fd >= 0) != (input_taken && options.open_files))
                                 line += " [descriptor " + std::to_string(input.fd) + "]";
                               r.visits.push_back(line);
                             },
                             options)
                  .skipped;
  return r;
}

// A socket bound at `path`, left for the test's directory to remove.
void make_socket(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.string();
  ASSERT_LT(name.size(), sizeof address.sun_path);
  std::copy(name.begin(), name.end(), address.sun_path);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  close(fd);
  ASSERT_EQ(bound, 0) << std::strerror(errno);
}

// Links (to a file, to nothing, to a directory), a pipe and a socket below a
// walked directory are visited with what they are, sorted with the files,
// when the walk is asked to report them, whether it opens the files or only
// lists them; otherwise they are only counted, as before. Either way, one
// named on the command line is taken as it is.
TEST(Directories, EntriesNotTakenAreReportedInTheirPlaceWhenAsked) {
  const temp_dir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "sub");
  testfiles::write_file((tree / "a.rle").string(), gray());
  testfiles::write_file((tree / "sub" / "b.rle").string(), gray());
  fs::create_symlink("a.rle", tree / "a.rle-link");
  fs::create_symlink("nowhere", tree / "dangling");
  fs::create_directory_symlink("sub", tree / "sub-link");
  fs::create_symlink("../a.rle", tree / "sub" / "up");
  ASSERT_EQ(mkfifo((tree / "pipe").c_str(), 0600), 0);
  make_socket(tree / "socket");

  const std::vector<std::string> taken = {"tree/a.rle", "tree/sub/b.rle"};
  // '-' and '.' sort before '/': the links beside sub/ come before what is in it.
  const std::vector<std::string> all = {"tree/a.rle",
                                        "tree/a.rle-link (a symbolic link, not followed)",
                                        "tree/dangling (a symbolic link, not followed)",
                                        "tree/pipe (a named pipe)",
                                        "tree/socket (a socket)",
                                        "tree/sub-link (a symbolic link, not followed)",
                                        "tree/sub/b.rle",
                                        "tree/sub/up (a symbolic link, not followed)"};
  struct walk_case {
    bool open_files;
    bool report_skipped;
    const std::vector<std::string>& visits;
  };
  for (const walk_case& c : std::vector<walk_case>{
           {true, false, taken}, {false, false, taken}, {true, true, all}, {false, true, all}}) {
    const std::string label = std::string("open_files ") + (c.open_files ? "on" : "off") +
                              ", report_skipped " + (c.report_skipped ? "on" : "off");
    const walk_record r =
        walk_below(dir.path(), "tree", {.open_files = c.open_files, .report_skipped = c.report_skipped});
    EXPECT_EQ(r.visits, c.visits) << label;
    EXPECT_EQ(r.skipped.symbolic_links, 4u) << label;
    EXPECT_EQ(r.skipped.others, 2u) << label;

    // Named, a link is followed and a pipe is visited as an input.
    EXPECT_EQ(walk_below(tree, "a.rle-link", {.open_files = c.open_files, .report_skipped = c.report_skipped})
                  .visits,
              std::vector<std::string>{"a.rle-link"})
        << label;
    EXPECT_EQ(
        walk_below(tree, "sub-link", {.open_files = c.open_files, .report_skipped = c.report_skipped}).visits,
        c.report_skipped
            ? (std::vector<std::string>{"sub-link/b.rle", "sub-link/up (a symbolic link, not followed)"})
            : std::vector<std::string>{"sub-link/b.rle"})
        << label;
    if (!c.open_files) {  // opened, a pipe without a writer would wait
      EXPECT_EQ(walk_below(tree, "pipe", {.open_files = false, .report_skipped = c.report_skipped}).visits,
                std::vector<std::string>{"pipe"})
          << label;
    }
  }
}

// A file that a link or a pipe replaces after its directory was listed is
// found so when it is opened: reported when asked, counted either way.
TEST(Directories, EntryThatTakesAFilesPlaceIsNotTaken) {
  for (const bool report : {false, true}) {
    const temp_dir dir;
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree);
    for (const char* name : {"a.rle", "b.rle", "c.rle", "d.rle"})
      testfiles::write_file((tree / name).string(), gray());
    std::vector<std::string> visits;
    const walk_result walked = for_each_input(
        tree.string(),
        [&](const found_input& input) {
          const std::string name = fs::path(input.path).filename().string();
          visits.push_back(name + (input.skipped.empty() ? "" : " (" + std::string(input.skipped) + ")"));
          if (name == "a.rle") {
            fs::remove(tree / "b.rle");
            fs::create_symlink("a.rle", tree / "b.rle");
            fs::remove(tree / "c.rle");
            ASSERT_EQ(mkfifo((tree / "c.rle").c_str(), 0600), 0);
          }
        },
        {.report_skipped = report});
    EXPECT_EQ(visits, report ? (std::vector<std::string>{"a.rle", "b.rle (a symbolic link, not followed)",
                                                         "c.rle (a named pipe)", "d.rle"})
                             : (std::vector<std::string>{"a.rle", "d.rle"}));
    EXPECT_EQ(walked.skipped.symbolic_links, 1u);
    EXPECT_EQ(walked.skipped.others, 1u);
  }
}

// The excluded directory is neither entered nor visited nor counted, at any
// depth below the walked path, whether named through itself, a link or a
// directory above; named, it gives nothing.
TEST(Directories, ExcludedDirectoryIsLeftOut) {
  const temp_dir dir;
  const fs::path tree = dir.path() / "tree";
  const fs::path out = tree / "sub" / "out";
  fs::create_directories(out / "deeper");
  testfiles::write_file((tree / "a.rle").string(), gray());
  testfiles::write_file((tree / "sub" / "b.rle").string(), gray());
  testfiles::write_file((tree / "sub" / "out.rle").string(), gray());
  testfiles::write_file((out / "x.rle").string(), gray());
  testfiles::write_file((out / "deeper" / "y.rle").string(), gray());
  fs::create_symlink("a.rle", out / "link");
  fs::create_directory_symlink(out, dir.path() / "to-out");
  struct stat about {};
  ASSERT_EQ(stat(out.c_str(), &about), 0);
  const directory_identity excluded{about.st_dev, about.st_ino};

  for (const bool open_files : {true, false}) {
    const walk_options options{.open_files = open_files, .report_skipped = true, .excluded = excluded};
    const walk_record r = walk_below(dir.path(), "tree", options);
    EXPECT_EQ(r.visits, (std::vector<std::string>{"tree/a.rle", "tree/sub/b.rle", "tree/sub/out.rle"}));
    EXPECT_EQ(r.skipped.symbolic_links, 0u);
    EXPECT_EQ(walk_below(dir.path(), "tree/sub", options).visits,
              (std::vector<std::string>{"tree/sub/b.rle", "tree/sub/out.rle"}));
    for (const char* named : {"tree/sub/out", "tree/sub/out/", "to-out"})
      EXPECT_EQ(walk_below(dir.path(), named, options).visits, std::vector<std::string>{}) << named;
    // Only that directory: what is below it can still be walked.
    EXPECT_EQ(walk_below(dir.path(), "tree/sub/out/deeper", options).visits,
              std::vector<std::string>{"tree/sub/out/deeper/y.rle"});
  }

  // Without it, everything is there.
  EXPECT_EQ(walk_below(dir.path(), "tree/sub", {.open_files = false}).visits,
            (std::vector<std::string>{"tree/sub/b.rle", "tree/sub/out.rle", "tree/sub/out/deeper/y.rle",
                                      "tree/sub/out/x.rle"}));
}

TEST(StandardInput, NamedDashAndReadToItsEnd) {
  const runprog::result r = rlecheck({"-"}, plus(gray(), {'x', 'y'}));
  EXPECT_EQ(r.out,
            "-: well-formed: 1 image, 3x2 gray\n"
            "-: byte 34: warning: trailing-data: 2 bytes after the last end mark begin no image\n");
  EXPECT_EQ(r.exit_code, 0);

  const runprog::result j = rlecheck({"-json", "--", "-"}, first(gray(), 30));
  const json report = json::parse(j.out);
  EXPECT_EQ(report["file"], "-");
  EXPECT_EQ(report["size"], 30);
  EXPECT_EQ(report["status"], "damaged");
  EXPECT_EQ(j.exit_code, 1);
}

// ---- trailing data --------------------------------------------------------------------------

// What follows the last image is counted to 1 MiB past it; a pipe is not
// read further, and the count is then a lower bound. A regular file's size
// is known without reading it.
TEST(TrailingData, CountedToAMebibyteOnAPipe) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const bytes image = gray();
  const auto followed_by = [&](std::size_t zeros) {
    bytes input = image;
    input.resize(image.size() + zeros, 0);
    return input;
  };
  struct trailing_case {
    std::string label;
    std::size_t zeros;
    bool pipe;
    std::string count;
    std::size_t size;
  };
  const std::vector<trailing_case> cases = {
      {"pipe, under the limit", kMiB - 1, true, "1048575 bytes", image.size() + kMiB - 1},
      {"pipe, past the limit", 3 * kMiB, true, "at least 1048576 bytes", image.size() + kMiB},
      {"file, past the limit", 3 * kMiB, false, "3145728 bytes", image.size() + 3 * kMiB},
  };
  const temp_dir dir;
  runprog::options opts;
  opts.working_directory = dir.path().string();
  for (const trailing_case& c : cases) {
    const bytes input = followed_by(c.zeros);
    testfiles::write_file(dir.file("in.rle"), input);
    const std::string name = c.pipe ? "-" : "in.rle";
    const runprog::result r = rlecheck({"-json", name}, c.pipe ? input : bytes{}, opts);
    const json report = json::parse(r.out);
    EXPECT_EQ(report["size"], c.size) << c.label;
    EXPECT_EQ(report["messages"],
              json::parse(R"([{"id":"trailing-data","severity":"warning","image":null,"offset":34,"text":")" +
                          c.count + R"( after the last end mark begin no image"}])"))
        << c.label;
    EXPECT_EQ(r.exit_code, 0) << c.label;
  }

  // A pipe that never ends.
  testfiles::write_file(dir.file("in.rle"), image);
  const runprog::result endless =
      runprog::run({"/bin/sh", "-c", "cat in.rle /dev/zero | \"$0\" -", RLECHECK_BINARY}, {}, opts);
  EXPECT_FALSE(endless.timed_out);
  EXPECT_EQ(endless.out,
            "-: well-formed: 1 image, 3x2 gray\n"
            "-: byte 34: warning: trailing-data: at least 1048576 bytes after the last end mark begin no "
            "image\n");
  EXPECT_EQ(endless.exit_code, 0);
}

// ---- writing the report ---------------------------------------------------------------------

// Options that give the program a small file system, mounted at `where`, in
// a mount namespace of its own (only the superuser can), and as its TMPDIR
// when `as_tmpdir`; without, TMPDIR is unset.
runprog::options small_file_system(const temp_dir& dir, const std::string& where, std::size_t bytes,
                                   bool as_tmpdir) {
  runprog::options opts;
  opts.working_directory = dir.path().string();
  opts.before_start = [where, bytes, as_tmpdir] {
    const std::string size = "size=" + std::to_string(bytes);
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("rlecheck-test", where.c_str(), "tmpfs", 0, size.c_str()) == 0 &&
           (as_tmpdir ? setenv("TMPDIR", where.c_str(), 1) : unsetenv("TMPDIR")) == 0;
  };
  return opts;
}

bytes blank_images(int count) {
  builder blank(spec(3, 2));
  blank.eof();
  bytes input;
  for (int i = 0; i < count; ++i) input.insert(input.end(), blank.bytes().begin(), blank.bytes().end());
  return input;
}

// A report that outgrows memory and cannot be kept in its temporary file
// ends the run with one line that names the input, and nothing of it is
// written: /tmp full, or TMPDIR, which the file goes to, full.
TEST(WritingTheReport, FullTemporaryFileSystemEndsTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs the superuser";
  const temp_dir dir;
  fs::create_directories(dir.path() / "small");
  const bytes valid = blank_images(50000);
  testfiles::write_file(dir.file("valid.rle"), valid);
  testfiles::write_file(dir.file("cut.rle"), rlefix::join({blank_images(49999), first(gray(), 30)}));
  const runprog::options small_tmp = small_file_system(dir, "/tmp", 64 << 10, false);
  const runprog::options small_tmpdir = small_file_system(dir, dir.file("small"), 64 << 10, true);
  struct full_case {
    std::vector<std::string> args;
    const runprog::options& opts;
    std::string err;
  };
  const std::string full = ": No space left on device\n";
  const std::vector<full_case> cases = {
      {{"-json", "valid.rle"},
       small_tmp,
       "rlecheck: valid.rle: cannot keep the report in a temporary file in /tmp" + full},
      {{"-json", "cut.rle"},
       small_tmp,
       "rlecheck: cut.rle: cannot keep the report in a temporary file in /tmp" + full},
      {{"cut.rle", "valid.rle"},
       small_tmp,
       "rlecheck: cut.rle: cannot keep the report in a temporary file in /tmp" + full},
      {{"-json", "valid.rle"},
       small_tmpdir,
       "rlecheck: valid.rle: cannot keep the report in a temporary file in " + dir.file("small") + full},
  };
  for (const full_case& c : cases) {
    const runprog::result r = rlecheck(c.args, {}, c.opts);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, 1);
  }
}

// The temporary file holds the images and messages in a compact form: with
// /tmp of 8 MiB, the report on 50,000 images is written in full, the image
// objects (some 330 bytes each) and a long path repeated on every line
// notwithstanding.
TEST(WritingTheReport, TemporaryFileHoldsACompactForm) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs the superuser";
  constexpr int kImages = 50000;
  const temp_dir dir;
  const std::string name = std::string(200, 'n') + ".rle";
  testfiles::write_file(dir.file(name), blank_images(kImages));
  const runprog::options opts = small_file_system(dir, "/tmp", 8 << 20, false);

  const runprog::result machine = rlecheck({"-json", name}, {}, opts);
  EXPECT_EQ(machine.err, "");
  const json report = json::parse(machine.out);
  ASSERT_EQ(report["images"].size(), static_cast<std::size_t>(kImages));
  EXPECT_EQ(report["messages"].size(), static_cast<std::size_t>(kImages));
  EXPECT_EQ(report["images"].back()["number"], kImages);

  const runprog::result text = rlecheck({name}, {}, opts);
  EXPECT_EQ(text.err, "");
  const std::vector<std::string> lines = lines_of(text.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kImages) + 1);
  EXPECT_EQ(lines.back(), name + ": info: blank: image 50000: the image's data writes no sample inside it");
}

// A report that cannot be written: one line naming the input and the
// reason, and status 1, the inputs after it not checked.
TEST(WritingTheReport, FailedWriteEndsTheRunWithOneLine) {
  const temp_dir dir;
  testfiles::write_file(dir.file("a.rle"), gray());
  testfiles::write_file(dir.file("b.rle"), first(gray(), 30));
  runprog::options opts;
  opts.working_directory = dir.path().string();
  opts.stdout_path = "/dev/full";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"a.rle", "b.rle"},
                                               {"-json", "a.rle", "b.rle"},
                                               {"-quiet", "a.rle", "b.rle"}}) {
    const runprog::result r = rlecheck(args, {}, opts);
    const std::string failed = args[0] == "-quiet" ? "b.rle" : "a.rle";
    EXPECT_EQ(r.err, "rlecheck: " + failed + ": cannot write the report: No space left on device\n")
        << testing::PrintToString(args);
    EXPECT_EQ(r.exit_code, 1);
  }
}

// ---- failures as values ------------------------------------------------------------------------

// Every call of the checker and the walk returns a lack of memory: none
// throws it, whatever memory it finds short.
TEST(FailuresAsValues, NoMemoryIsReturnedNotThrown) {
  const temp_dir dir;
  testfiles::write_file(dir.file("in.rle"), gray());
  const bytes input = gray();
  const std::string in_file = dir.file("in.rle");
  const message long_message{message_id::blank, 1, std::nullopt, std::string(100, 'x')};
  input_report with_message;
  with_message.file = dir.file("in.rle");
  ASSERT_FALSE(add_message(with_message, long_message));
  image_record commented;
  commented.comments.push_back(std::string(100, 'c'));
  struct memory_case {
    const char* call;
    std::function<report_outcome(input_report&)> run;
  };
  const std::vector<memory_case> cases = {
      {"add_message", [&](input_report& r) { return add_message(r, long_message); }},
      {"add_image", [&](input_report& r) { return add_image(r, std::move(commented)); }},
      {"write_report", [&](input_report&) { return write_report(with_message, stdout); }},
      {"check_stream",
       [&](input_report& r) {
         const std::unique_ptr<FILE, int (*)(FILE*)> in(
             fmemopen(const_cast<uint8_t*>(input.data()), input.size(), "rb"), &std::fclose);
         return check_stream(in.get(), r);
       }},
      {"check_input",
       [&](input_report& r) {
         const unique_fd fd(open(in_file.c_str(), O_RDONLY | O_CLOEXEC));
         return check_input(r, fd.get(), false);
       }},
  };
  for (const memory_case& c : cases) {
    input_report report;
    report.file = dir.file("in.rle");
    report.format = output_format::json;
    report_outcome failed;
    bool threw = false;
    {
      const refuse_memory none;
      try {
        failed = c.run(report);
      } catch (...) {
        threw = true;
      }
    }
    EXPECT_FALSE(threw) << c.call;
    ASSERT_TRUE(failed.has_value()) << c.call;
    EXPECT_TRUE(failed->out_of_memory) << c.call;
  }

  const std::string path = dir.path().string();
  const input_visitor visit = [](const found_input&) {};
  walk_result walked;
  bool threw = false;
  {
    const refuse_memory none;
    try {
      walked = for_each_input(path, visit);
    } catch (...) {
      threw = true;
    }
  }
  EXPECT_FALSE(threw);
  EXPECT_TRUE(walked.out_of_memory);
}

// What the visitor throws is its own: it comes out of the walk as it is,
// not taken for the walk's lack of memory.
TEST(FailuresAsValues, VisitorsExceptionPassesThrough) {
  const temp_dir dir;
  testfiles::write_file(dir.file("in.rle"), gray());
  for (const std::string& path : {dir.path().string(), dir.file("in.rle")}) {
    EXPECT_THROW(static_cast<void>(for_each_input(path, [](const found_input&) { throw std::bad_alloc(); })),
                 std::bad_alloc)
        << path;
  }
}

// A report that cannot be kept or written is a failure the call returns,
// naming what failed and the system's reason.
TEST(FailuresAsValues, FailedWriteIsReturned) {
  const temp_dir dir;
  const std::string missing = dir.file("missing");
  const char* const kept = std::getenv("TMPDIR");
  const std::optional<std::string> tmpdir = kept != nullptr ? std::optional<std::string>(kept) : std::nullopt;
  ASSERT_EQ(setenv("TMPDIR", missing.c_str(), 1), 0);
  input_report spilled;
  spilled.file = "in.rle";
  report_outcome kept_failure;
  // A megabyte of messages outgrows memory: the next goes to the file.
  for (int i = 0; i < 20000 && !kept_failure; ++i) {
    kept_failure = add_message(spilled, {message_id::blank, 1, std::nullopt, std::string(100, 'x')});
  }
  ASSERT_EQ(tmpdir ? setenv("TMPDIR", tmpdir->c_str(), 1) : unsetenv("TMPDIR"), 0);
  ASSERT_TRUE(kept_failure.has_value());
  EXPECT_FALSE(kept_failure->out_of_memory);
  EXPECT_EQ(kept_failure->text,
            "cannot make a temporary file for the report in " + missing + ": No such file or directory");

  input_report report;
  report.file = "in.rle";
  ASSERT_FALSE(add_message(report, {message_id::blank, 1, std::nullopt, "blank"}));
  for (const output_format format : {output_format::text, output_format::json}) {
    report.format = format;
    const std::unique_ptr<FILE, int (*)(FILE*)> full(std::fopen("/dev/full", "w"), &std::fclose);
    ASSERT_NE(full, nullptr);
    const report_outcome failed = write_report(report, full.get());
    ASSERT_TRUE(failed.has_value());
    EXPECT_FALSE(failed->out_of_memory);
    EXPECT_EQ(failed->text, "cannot write the report: No space left on device");
  }
}

// ---- the command line -------------------------------------------------------------------------

TEST(CommandLine, UsageErrorsCheckNothingAndExit2) {
  const temp_dir dir;
  testfiles::write_file(dir.file("in.rle"), gray());
  struct usage_case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<usage_case> cases = {
      {{}, "rlecheck: no input named; usage: rlecheck [-json] [-quiet] PATH... (see 'rlecheck --help')\n"},
      {{"-json"},
       "rlecheck: no input named; usage: rlecheck [-json] [-quiet] PATH... (see 'rlecheck --help')\n"},
      {{"-x", dir.file("in.rle")}, "rlecheck: unrecognized option '-x'; try 'rlecheck --help'\n"},
      {{dir.file("in.rle"), "--jsonl"}, "rlecheck: unrecognized option '--jsonl'; try 'rlecheck --help'\n"},
      {{"-quiet=1", dir.file("in.rle")}, "rlecheck: option '-quiet' does not take a value\n"},
      {{"--help=x"}, "rlecheck: option '--help' does not take a value\n"},
  };
  for (const usage_case& c : cases) {
    const runprog::result r = rlecheck(c.args);
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CommandLine, HelpAndVersionInFullOnly) {
  const runprog::result help = rlecheck({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: rlecheck [-json] [-quiet] PATH...\n")) << help.out;
  const runprog::result version = rlecheck({"-version"});
  EXPECT_EQ(version.exit_code, 0);
  const std::string number = version.out.substr(std::min(version.out.size(), std::size_t{9}));
  EXPECT_TRUE(version.out.starts_with("rlecheck ") && version.out.ends_with("\n") &&
              std::count(number.begin(), number.end(), '.') == 2 &&
              number.find_first_not_of("0123456789.\n") == std::string::npos)
      << version.out;
  // A prefix of --help is not taken for it.
  EXPECT_EQ(rlecheck({"--he"}).exit_code, 2);
}

// ---- the progress line ----------------------------------------------------------------------

// rlecheck with standard error on a terminal and standard output in a file.
std::string on_terminal(const std::vector<std::string>& args, const std::string& out_path) {
  return runprog::on_terminal(RLECHECK_BINARY, args, out_path);
}

TEST(Progress, OnATerminalOnlyAndErasedAtTheEnd) {
  const temp_dir dir;
  testfiles::write_file(dir.file("a.rle"), gray());
  testfiles::write_file(dir.file("b.rle"), gray());
  const std::string shown = on_terminal({dir.file("a.rle"), dir.file("b.rle")}, dir.file("out"));
  EXPECT_NE(shown.find("rlecheck: 0 of 2 checked: " + dir.file("a.rle")), std::string::npos) << shown;
  // Erased before the summary, which stands alone on its line.
  EXPECT_TRUE(
      shown.ends_with("\r\033[Krlecheck: 2 inputs: 2 valid, 0 well-formed, 0 damaged, 0 unsupported, "
                      "0 not RLE, 0 unreadable\r\n"))
      << shown;
  EXPECT_EQ(testfiles::read_file(dir.file("out")), dir.file("a.rle") + ": valid: 1 image, 3x2 gray\n" +
                                                       dir.file("b.rle") + ": valid: 1 image, 3x2 gray\n");

  // One input: no progress line.
  EXPECT_EQ(on_terminal({dir.file("a.rle")}, dir.file("out")), "");
}

// The progress line shows names escaped, with -json and standard output in
// a file too: the only control sequences that reach the terminal are its own.
TEST(Progress, HostileNamesShowEscaped) {
  const temp_dir dir;
  const std::string title = dir.file("\x1b]0;pwned\x07.rle");
  const std::string clear = dir.file(
      "\x1b[2J\x9b"
      "1J.rle");
  testfiles::write_file(title, gray());
  testfiles::write_file(clear, gray());
  const std::string shown = on_terminal({"-json", title, clear}, dir.file("out"));
  EXPECT_NE(shown.find("rlecheck: 0 of 2 checked: " + dir.file("\\x1b]0;pwned\\x07.rle")), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x9b'), std::string::npos) << shown;
  for (std::size_t at = shown.find('\x1b'); at != std::string::npos; at = shown.find('\x1b', at + 1)) {
    EXPECT_EQ(shown.substr(at, 3), "\x1b[K") << shown;
  }
}

// Nobody types an image: standard input on a terminal is not waited for.
TEST(StandardInput, TerminalIsUnreadable) {
  const temp_dir dir;
  EXPECT_EQ(on_terminal({"-"}, dir.file("out")), "");
  EXPECT_EQ(
      testfiles::read_file(dir.file("out")),
      "-: unreadable\n-: error: unreadable: standard input is a terminal: name a file or pipe one in\n");
}

// Nor is a terminal named as an input.
TEST(Terminal, NamedTerminalIsUnreadable) {
  const temp_dir dir;
  EXPECT_EQ(on_terminal({"/dev/tty"}, dir.file("out")), "");
  EXPECT_EQ(
      testfiles::read_file(dir.file("out")),
      "/dev/tty: unreadable\n/dev/tty: error: unreadable: the input is a terminal: name a file or pipe one "
      "in\n");
}

}  // namespace

#include "report.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

#include "base64.h"
#include "shown.h"

namespace {

using json = nlohmann::ordered_json;  // keys in the order they are set

// Text an input's report keeps in memory before it moves to a file.
constexpr std::size_t kSpoolMemory = std::size_t{1} << 20;

constexpr std::array<message_rule, 18> kRules = {{
    {"empty", severity::error, input_status::not_rle},
    {"not-rle", severity::error, input_status::not_rle},
    {"unreadable", severity::error, input_status::unreadable},
    {"header-cut", severity::error, input_status::damaged},
    {"pixelbits", severity::error, input_status::unsupported},
    {"map-length", severity::error, input_status::unsupported},
    {"unsupported-kind", severity::error, input_status::unsupported},
    {"data-cut", severity::error, input_status::damaged},
    {"unknown-opcode", severity::error, input_status::damaged},
    {"no-end-mark", severity::error, input_status::damaged},
    {"read-error", severity::error, input_status::damaged},
    {"trailing-data", severity::warning, input_status::well_formed},
    {"outside-image", severity::warning, input_status::well_formed},
    {"undeclared-channel", severity::warning, input_status::well_formed},
    {"map-index", severity::warning, input_status::well_formed},
    {"reserved-flags", severity::warning, input_status::well_formed},
    {"blank", severity::info, std::nullopt},
    {"comment-encoding", severity::info, std::nullopt},
}};

std::string_view severity_name(severity level) {
  switch (level) {
    case severity::error:
      return "error";
    case severity::warning:
      return "warning";
    case severity::info:
      return "info";
  }
  return "error";
}

// Strings are UTF-8 by construction (as_utf8); a stray byte would be a fault
// here, which the library's strict check turns into an exception.
std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::strict); }

// ---- the compact form of images and messages -------------------------------

// Numbers take seven bits a byte, the last byte's high bit clear; signed ones
// are first folded so that small magnitudes stay short.
void put_number(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void put_signed(std::string& out, int64_t value) {
  put_number(out, (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
}

void put_text(std::string& out, std::string_view text) {
  put_number(out, text.size());
  out += text;
}

// A failure deep in keeping or writing the report, carried to the public
// call that met it, which returns it.
struct report_fault {
  std::string text;
};

[[noreturn]] void fail(const std::string& what, int error) {
  throw report_fault{what + ": " + std::strerror(error)};
}

// An entry that was written whole but reads back cut: the temporary file
// did not give back what it was given.
[[noreturn]] void cut_short() { fail("cannot read the report back from its temporary file", EIO); }

// Takes a number off the front of `data`; none when it is not all there.
std::optional<uint64_t> take_number(std::string_view& data) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < data.size() && i < 10; ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      data.remove_prefix(i + 1);
      return value;
    }
  }
  return std::nullopt;
}

// Reads back what the put_ functions wrote, in the same order; an entry is
// read only as its writer wrote it, so a short one is a fault here.
struct entry_reader {
  std::string_view rest;

  uint64_t number() {
    const std::optional<uint64_t> value = take_number(rest);
    if (!value) cut_short();
    return *value;
  }
  int64_t signed_number() {
    const uint64_t folded = number();
    return static_cast<int64_t>((folded >> 1) ^ (~(folded & 1) + 1));
  }
  std::string text() {
    const uint64_t size = number();
    if (size > rest.size()) cut_short();
    std::string value(rest.substr(0, size));
    rest.remove_prefix(size);
    return value;
  }
};

std::string image_entry(const image_record& image) {
  std::string out;
  put_signed(out, image.number);
  put_number(out, image.offset);
  put_number(out, image.end);
  for (const int32_t value : {image.xpos, image.ypos, image.width, image.height}) put_signed(out, value);
  put_number(out, image.flags);
  put_signed(out, image.channels);
  put_number(out, image.alpha ? 1 : 0);
  for (const int32_t value : {image.pixelbits, image.map_channels, image.map_length_log2}) {
    put_signed(out, value);
  }
  put_number(out, image.background ? image.background->size() + 1 : 0);
  if (image.background) {
    for (const int32_t value : *image.background) put_signed(out, value);
  }
  put_number(out, image.kind ? static_cast<uint64_t>(*image.kind) + 1 : 0);
  put_number(out, image.comments.size());
  for (const std::string& comment : image.comments) put_text(out, comment);
  put_signed(out, image.rows_with_data);
  return out;
}

image_record image_of(std::string_view entry) {
  entry_reader in{entry};
  image_record image;
  image.number = in.signed_number();
  image.offset = in.number();
  image.end = in.number();
  for (int32_t* value : {&image.xpos, &image.ypos, &image.width, &image.height}) {
    *value = static_cast<int32_t>(in.signed_number());
  }
  image.flags = static_cast<uint8_t>(in.number());
  image.channels = static_cast<int32_t>(in.signed_number());
  image.alpha = in.number() != 0;
  for (int32_t* value : {&image.pixelbits, &image.map_channels, &image.map_length_log2}) {
    *value = static_cast<int32_t>(in.signed_number());
  }
  if (const uint64_t background = in.number(); background > 0) {
    image.background.emplace();
    for (uint64_t i = 1; i < background; ++i)
      image.background->push_back(static_cast<int32_t>(in.signed_number()));
  }
  if (const uint64_t kind = in.number(); kind > 0) image.kind = static_cast<image_kind>(kind - 1);
  for (uint64_t i = in.number(); i > 0; --i) image.comments.push_back(in.text());
  image.rows_with_data = in.signed_number();
  return image;
}

std::string message_entry(const message& m) {
  std::string out;
  put_number(out, static_cast<uint64_t>(m.id));
  put_number(out, m.image ? 1 : 0);
  if (m.image) put_signed(out, *m.image);
  put_number(out, m.offset ? 1 : 0);
  if (m.offset) put_number(out, *m.offset);
  put_text(out, m.text);
  return out;
}

message message_of(std::string_view entry) {
  entry_reader in{entry};
  message m;
  m.id = static_cast<message_id>(in.number());
  if (in.number() != 0) m.image = in.signed_number();
  if (in.number() != 0) m.offset = in.number();
  m.text = in.text();
  return m;
}

// ---- the spool --------------------------------------------------------------------

std::string temporary_directory() {
  const char* named = std::getenv("TMPDIR");
  return named != nullptr && *named != '\0' ? named : "/tmp";
}

// A file without a name, so that nothing is left behind however the run ends.
int temporary_file() {
  const std::string directory = temporary_directory();
  int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system that has no unnamed files: one named, and unlinked at once.
    std::string name = directory + "/rlecheck-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
  }
  if (fd < 0) fail("cannot make a temporary file for the report in " + directory, errno);
  return fd;
}

void spill(spool& s) {
  if (s.file < 0) s.file = temporary_file();
  std::string_view rest = s.buffer;
  while (!rest.empty()) {
    const ssize_t n = write(s.file, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail("cannot keep the report in a temporary file in " + temporary_directory(), n < 0 ? errno : ENOSPC);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  s.buffer.clear();
}

void append(spool& s, std::string_view entry) {
  put_number(s.buffer, entry.size());
  s.buffer += entry;
  if (s.buffer.size() > kSpoolMemory) spill(s);
}

// Calls `use` with every complete entry at the front of `data`, removing it.
template <typename F>
void take_entries(std::string_view& data, const F& use) {
  for (;;) {
    std::string_view rest = data;
    const std::optional<uint64_t> size = take_number(rest);
    if (!size || *size > rest.size()) return;
    use(rest.substr(0, *size));
    rest.remove_prefix(*size);
    data = rest;
  }
}

// Calls `use` with every entry of the spool, in the order they came.
template <typename F>
void for_each_entry(const spool& s, const F& use) {
  if (s.file >= 0) {
    std::string pending;
    std::array<char, 1 << 16> block;
    for (off_t at = 0;;) {
      const ssize_t n = pread(s.file, block.data(), block.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot read the report back from its temporary file", errno);
      if (n == 0) break;
      at += n;
      pending.append(block.data(), static_cast<std::size_t>(n));
      std::string_view data = pending;
      take_entries(data, use);
      pending.erase(0, pending.size() - data.size());
    }
    if (!pending.empty()) fail("cannot read the report back from its temporary file", EIO);
  }
  std::string_view data = s.buffer;
  take_entries(data, use);
}

// Where the report goes: the first failed write ends it.
struct sink {
  FILE* out;

  void put(std::string_view text) const {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size())
      fail("cannot write the report", errno ? errno : EIO);
  }
};

// The entries of a comma-separated list.
template <typename F>
void put_list(const sink& out, const spool& s, const F& render) {
  bool first = true;
  for_each_entry(s, [&](std::string_view entry) {
    if (!first) out.put(",");
    first = false;
    out.put(render(entry));
  });
}

json image_json(const image_record& image) {
  json j;
  j["number"] = image.number;
  j["offset"] = image.offset;
  j["end"] = image.end;
  j["xpos"] = image.xpos;
  j["ypos"] = image.ypos;
  j["width"] = image.width;
  j["height"] = image.height;
  j["flags"] = image.flags;
  j["channels"] = image.channels;
  j["alpha"] = image.alpha;
  j["pixelbits"] = image.pixelbits;
  j["colormap"] = nullptr;
  if (image.map_channels > 0) {
    j["colormap"] = {{"channels", image.map_channels}, {"length", int64_t{1} << image.map_length_log2}};
  }
  j["background"] = nullptr;
  if (image.background) j["background"] = *image.background;
  j["kind"] = nullptr;
  if (image.kind) j["kind"] = rle_kind_name(*image.kind);
  j["comments"] = image.comments;
  j["rows_with_data"] = image.rows_with_data;
  return j;
}

json message_json(const message& m) {
  const message_rule& rule = rule_of(m.id);
  json j;
  j["id"] = rule.name;
  j["severity"] = severity_name(rule.level);
  j["image"] = nullptr;
  if (m.image) j["image"] = *m.image;
  j["offset"] = nullptr;
  if (m.offset) j["offset"] = *m.offset;
  j["text"] = m.text;
  return j;
}

// `file` is the name as text output shows it (shown_name).
std::string message_line(const std::string& file, const message& m) {
  const message_rule& rule = rule_of(m.id);
  std::string line = file + ": ";
  if (m.offset) line += "byte " + std::to_string(*m.offset) + ": ";
  line += std::string(severity_name(rule.level)) + ": " + std::string(rule.name) + ": ";
  if (m.image) line += "image " + std::to_string(*m.image) + ": ";
  return line + m.text + "\n";
}

// "1 image, 96x64 rgb with alpha"
std::string images_text(const input_report& report) {
  const image_record& image = *report.first;
  std::string text = std::to_string(report.images) + (report.images == 1 ? " image, " : " images, ") +
                     std::to_string(image.width) + "x" + std::to_string(image.height) + " ";
  if (image.kind) {
    text += rle_kind_name(*image.kind);
  } else {
    text += "of an unsupported kind (" +
            plural(static_cast<uint64_t>(image.channels), "channel", "channels") + ", " +
            plural(static_cast<uint64_t>(image.map_channels), "colormap channel", "colormap channels") + ")";
  }
  if (image.alpha) text += " with alpha";
  return text;
}

void write_text(input_report& report, input_status status, const sink& out) {
  const std::string name = shown_name(report.file);
  std::string line = name + ": " + std::string(status_name(status));
  const char* const compression = rle_compression_name(report.compression);
  if (report.first) line += ": " + images_text(report);
  if (compression != nullptr)
    line += std::string(report.first ? ", " : ": ") + "compressed with " + compression;
  line += "\n";
  out.put(line);
  for_each_entry(report.message_entries,
                 [&](std::string_view entry) { out.put(message_line(name, message_of(entry))); });
}

// The object's frame is written here around the images and messages, which
// the library writes one by one; keys and values all go through the library.
void write_json(input_report& report, input_status status, const sink& out) {
  const auto put = [&out](std::string_view text) { out.put(text); };
  const auto key = [&](const char* name) {
    put(dumped(name));
    put(":");
  };
  // A path that is not UTF-8 has no JSON string that names it alone (read
  // as Latin-1, it could be another file's): it goes as its bytes, in
  // base64, as the path of ripgrep's JSON output does.
  const bool utf8 = is_utf8(report.file);
  put("{");
  key("file");
  put(utf8 ? dumped(report.file) : "null");
  put(",");
  key("file_bytes");
  put(utf8 ? "null" : dumped(base64_encode(report.file)));
  put(",");
  key("size");
  put(dumped(report.size));
  put(",");
  key("compression");
  const char* const compression = rle_compression_name(report.compression);
  put(compression != nullptr ? dumped(compression) : "null");
  put(",");
  key("status");
  put(dumped(status_name(status)));
  put(",");
  key("images");
  put("[");
  put_list(out, report.image_entries,
           [](std::string_view entry) { return dumped(image_json(image_of(entry))); });
  put("],");
  key("messages");
  put("[");
  put_list(out, report.message_entries,
           [](std::string_view entry) { return dumped(message_json(message_of(entry))); });
  put("]}\n");
}

// Runs `work`, turning what it throws into the failure that a public call
// returns.
template <typename F>
report_outcome guarded(const F& work) {
  try {
    work();
    return std::nullopt;
  } catch (const report_fault& fault) {
    return report_failure{false, fault.text};
  } catch (const std::bad_alloc&) {
    return report_failure{true, {}};
  } catch (const json::exception& fault) {
    // Text that is not UTF-8 despite as_utf8: a fault of this file.
    return report_failure{false, std::string("cannot write the report: ") + fault.what()};
  }
}

}  // namespace

spool::~spool() {
  if (file >= 0) close(file);
}

const message_rule& rule_of(message_id id) { return kRules[static_cast<std::size_t>(id)]; }

std::string_view status_name(input_status status) {
  switch (status) {
    case input_status::unreadable:
      return "unreadable";
    case input_status::not_rle:
      return "not-rle";
    case input_status::damaged:
      return "damaged";
    case input_status::unsupported:
      return "unsupported";
    case input_status::well_formed:
      return "well-formed";
    case input_status::valid:
      return "valid";
  }
  return "valid";
}

report_outcome add_image(input_report& report, image_record image) {
  return guarded([&] {
    ++report.images;
    if (report.format == output_format::json) append(report.image_entries, image_entry(image));
    if (!report.first) {
      image.comments.clear();
      report.first = std::move(image);
    }
  });
}

report_outcome add_message(input_report& report, const message& m) {
  return guarded([&] {
    const message_rule& rule = rule_of(m.id);
    if (rule.sets) report.found[static_cast<std::size_t>(*rule.sets)] = true;
    ++report.messages;
    append(report.message_entries, message_entry(m));
  });
}

input_status status_of(const input_report& report) {
  for (int s = 0; s < kStatusCount; ++s) {
    if (report.found[s]) return static_cast<input_status>(s);
  }
  return input_status::valid;
}

report_outcome write_report(input_report& report, FILE* out) {
  const input_status status = status_of(report);
  if (report.quiet && status == input_status::valid) return std::nullopt;
  return guarded([&] {
    const sink to{out};
    if (report.format == output_format::json) {
      write_json(report, status, to);
    } else {
      write_text(report, status, to);
    }
    errno = 0;
    if (std::fflush(out) != 0) fail("cannot write the report", errno ? errno : EIO);
  });
}

std::string plural(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string as_utf8(std::string_view text, bool* latin1) {
  const bool utf8 = is_utf8(text);
  if (latin1 != nullptr) *latin1 = !utf8;
  if (utf8) return std::string(text);
  std::string converted;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      converted += c;
    } else {
      converted += static_cast<char>(0xC0 | (b >> 6));
      converted += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return converted;
}

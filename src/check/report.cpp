/*
 * Collects what is found in one input and writes it as text or as one line of JSON. add_image and
 * add_message turn each finding into its final form at once and append it to a spool, which moves
 * to a temporary file when it grows large, so a long report does not fill memory. The report's
 * format must therefore be set before the first finding is added. write_report comes last, because
 * the status that stands ahead of the findings depends on all of them.
 */
#include "check/report.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "rle/shown.h"

namespace {

using json = nlohmann::ordered_json;  // keys in the order they are set

// Text an input's report keeps in memory before it moves to a file.
constexpr std::size_t kSpoolMemory = std::size_t{1} << 20;

// Indexed by message_id, so the entries must stand in the order of that enumeration. The last
// field is the status a message brings about; those without one leave the input's status as it is.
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

// The limit is tested before the text is added: 1,048,000 bytes held and 600 more make 1,048,600,
// over the 1,048,576 allowed, so all of it moves to the file. From then on text goes straight
// there, which keeps the order.
void append(spool& s, std::string_view text) {
  if (s.file == nullptr && s.text.size() + text.size() > kSpoolMemory) {
    s.file = std::tmpfile();  // when there is none, the text stays in memory
    if (s.file != nullptr) {
      std::fwrite(s.text.data(), 1, s.text.size(), s.file);
      s.text.clear();
      // clear() alone would keep the megabyte allocated.
      s.text.shrink_to_fit();
    }
  }
  if (s.file != nullptr) {
    std::fwrite(text.data(), 1, text.size(), s.file);
  } else {
    s.text += text;
  }
}

// The text lies either in the file or in memory, not in both, so after a file has been copied the
// last write adds nothing. The rewind is also what allows reading a stream that was just written.
void copy(spool& s, FILE* out) {
  if (s.file != nullptr) {
    std::rewind(s.file);
    std::array<char, 1 << 16> buffer;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), s.file)) > 0;) {
      std::fwrite(buffer.data(), 1, n, out);
    }
  }
  std::fwrite(s.text.data(), 1, s.text.size(), out);
}

// `bytes` in base64 (RFC 4648, with padding).
std::string base64(std::string_view bytes) {
  constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Four digits for each group of three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
    uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Bytes missing from the last group count as zero. The cast keeps a byte above 0x7F from
      // being sign-extended over the rest of the group.
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[at + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // n bytes fill n + 1 digits, the rest is padding. The single byte 0x4D makes the group
      // 0x4D0000, whose first digits are 19 and 16: "TQ==".
      text += k <= n ? kDigits[group >> (18 - 6 * k) & 0x3F] : '=';
    }
  }
  return text;
}

// An entry of a comma-separated list.
void append_entry(spool& s, bool first, const std::string& text) {
  if (!first) append(s, ",");
  append(s, text);
}

// Keys without a value are set to null first, so every image has the same keys in the same order.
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
    // The length is kept as its logarithm: 8 gives 256 entries. The shift is done in 64 bits.
    j["colormap"] = {{"channels", image.map_channels}, {"length", int64_t{1} << image.map_length_log2}};
  }
  j["background"] = nullptr;
  if (image.background) j["background"] = *image.background;
  j["kind"] = nullptr;
  if (image.kind) j["kind"] = kind_name(*image.kind);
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
  // Needs report.first to be set. The count covers all images, but the size and kind are those of
  // the first.
  const image_record& image = *report.first;
  std::string text = std::to_string(report.images) + (report.images == 1 ? " image, " : " images, ") +
                     std::to_string(image.width) + "x" + std::to_string(image.height) + " ";
  if (image.kind) {
    text += kind_name(*image.kind);
  } else {
    text += "of an unsupported kind (" + std::to_string(image.channels) + " channels, " +
            std::to_string(image.map_channels) + " colormap channels)";
  }
  if (image.alpha) text += " with alpha";
  return text;
}

void write_text(input_report& report, input_status status, FILE* out) {
  std::string line = shown_name(report.file) + ": " + std::string(status_name(status));
  if (report.first) line += ": " + images_text(report);
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), out);
  copy(report.message_texts, out);
}

// The object's frame is written here around the images and messages, which
// the library wrote one by one as they were found; keys and values all go
// through the library.
void write_json(input_report& report, input_status status, FILE* out) {
  const auto put = [out](std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); };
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
  // Exactly one of "file" and "file_bytes" is not null. The test must come before dumped(), which
  // throws on a name that is not UTF-8.
  put(utf8 ? dumped(report.file) : "null");
  put(",");
  key("file_bytes");
  put(utf8 ? "null" : dumped(base64(report.file)));
  put(",");
  key("size");
  put(dumped(report.size));
  put(",");
  key("status");
  put(dumped(status_name(status)));
  put(",");
  key("images");
  put("[");
  // The entries already have their commas between them, so they are copied as they are.
  copy(report.image_texts, out);
  put("],");
  key("messages");
  put("[");
  copy(report.message_texts, out);
  put("]}\n");
}

}  // namespace

spool::~spool() {
  // Closing a file from tmpfile() also deletes it.
  if (file != nullptr) std::fclose(file);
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

std::string_view kind_name(image_kind kind) {
  switch (kind) {
    case KIND_GRAY:
      return "gray";
    case KIND_RGB:
      return "rgb";
    case KIND_MAPPED:
      return "mapped";
    case KIND_RGB_MAPPED:
      return "rgb-mapped";
  }
  return "gray";
}

// Taken by value so that the first record can be moved into the report. It is written as JSON
// before that, while it still has its comments, which the kept copy does not need. In text format
// nothing of the later images is kept but their number.
void add_image(input_report& report, image_record image) {
  ++report.images;
  if (report.format == output_format::json) {
    append_entry(report.image_texts, report.images == 1, dumped(image_json(image)));
  }
  if (!report.first) {
    image.comments.clear();
    report.first = std::move(image);
  }
}

void add_message(input_report& report, const message& m) {
  const message_rule& rule = rule_of(m.id);
  // Only marks the status as found; which one counts is settled in status_of, so messages may come
  // in any order.
  if (rule.sets) report.found[static_cast<std::size_t>(*rule.sets)] = true;
  ++report.messages;
  if (report.format == output_format::json) {
    append_entry(report.message_texts, report.messages == 1, dumped(message_json(m)));
  } else {
    append(report.message_texts, message_line(shown_name(report.file), m));
  }
}

// The lowest-numbered status found wins, so the order of the enumeration ranks them: an input with
// both damaged data and a warning is damaged. With none found it is valid.
input_status status_of(const input_report& report) {
  for (int s = 0; s < kStatusCount; ++s) {
    if (report.found[s]) return static_cast<input_status>(s);
  }
  return input_status::valid;
}

input_status write_report(input_report& report, FILE* out) {
  const input_status status = status_of(report);
  // Only valid inputs are left out; well-formed ones are still reported for their warnings. The
  // status is returned either way.
  if (report.quiet && status == input_status::valid) return status;
  if (report.format == output_format::json) {
    write_json(report, status, out);
  } else {
    write_text(report, status, out);
  }
  return status;
}

// Text that is not UTF-8 as a whole is read as Latin-1, where each byte is its own code point, so
// no input is refused. `latin1` may be null; otherwise it tells whether that happened.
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
      // A byte from 0x80 up takes two: 0xE9 becomes 0xC3 from its top two bits and 0xA9 from its
      // low six.
      converted += static_cast<char>(0xC0 | (b >> 6));
      converted += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return converted;
}

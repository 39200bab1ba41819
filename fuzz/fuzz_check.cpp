// Fuzzes rlecheck's checking of an input, in-process:
// - the JSON report is one line that parses, with every key, and the text
//   report one line for the input and one per message;
// - reading each image's data with rows (rows_read.h) finds what the
//   checker finds reading past them;
// - the checker agrees with the converter's reading of the input, done here
//   the way rleconv -image=all reads it: its first error is the converter's
//   refusal or damage, for the same image, at the same byte, with the same
//   text, and there is none exactly when the converter takes every image.
//
//   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DRLECONV_FUZZ=ON -DRLECONV_TESTS=OFF
//   cmake --build build-fuzz -j2 --target fuzz_check
//   mkdir -p /tmp/check-new
//   build-fuzz/fuzz/fuzz_check -max_total_time=600 -rss_limit_mb=2048 -timeout=20 \
//       /tmp/check-new fuzz/corpus/check fuzz/regressions
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "check.h"
#include "damage.h"
#include "report.h"
#include "rle.h"
#include "rows_read.h"

namespace {

using json = nlohmann::ordered_json;

// Images whose rows the converter's reading here delivers, at most; larger
// ones are only skipped, as they cost time, not coverage.
constexpr int64_t kMaxSamples = 1 << 20;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

FILE* open_input(std::span<const uint8_t> input) {
  return fmemopen(const_cast<uint8_t*>(input.data()), input.size(), "rb");
}

// The checker's report on the input, in `format`.
std::string report_of(std::span<const uint8_t> input, output_format format) {
  FILE* in = open_input(input);
  check(in != nullptr);
  input_report report;
  report.file = "in.rle";
  report.format = format;
  check(!check_stream(in, report));
  std::fclose(in);
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  check(out != nullptr);
  check(!write_report(report, out));
  std::fclose(out);
  std::string written(text, size);
  std::free(text);
  return written;
}

// The converter's refusal of the input, or the damage it reports, as the
// checker words it; none when it takes every image.
struct refusal {
  std::string id;
  std::optional<int64_t> image;
  std::optional<uint64_t> offset;  // checked for damage only: the converter names no header's byte
  std::string text;                // checked where both word it alike
};

std::optional<refusal> converter_reading(std::span<const uint8_t> input) {
  FILE* in = open_input(input);
  check(in != nullptr);
  rle_header h = rle_hdr_init(nullptr);
  h.input_stream = in;
  std::optional<refusal> found;
  for (int64_t number = 1;; ++number) {
    const rle_status status = rle_next_image(h);
    if (status == rle_status::no_more_images) break;
    if (status != rle_status::ok) {
      const std::string text = rle_status_message(h, status);
      switch (status) {
        case rle_status::empty_input:
          found = refusal{"empty", std::nullopt, std::nullopt, text};
          break;
        case rle_status::not_rle:
          found = refusal{"not-rle", std::nullopt, 0, ""};
          break;
        case rle_status::truncated_header:
          found = refusal{"header-cut", number, std::nullopt, text};
          break;
        case rle_status::bad_pixelbits:
          found = refusal{"pixelbits", number, std::nullopt, text};
          break;
        case rle_status::bad_map_length:
          found = refusal{"map-length", number, std::nullopt, text};
          break;
        default:
          check(false);  // memory in-process, or a read error: neither comes from a buffer
      }
      break;
    }
    if (!rle_kind_of(h).kind) {
      found = refusal{"unsupported-kind", number, std::nullopt, ""};
      break;
    }
    const int64_t width = rle_width(h);
    const int64_t height = rle_height(h);
    if (width * height * (h.ncolors + h.alpha) <= kMaxSamples) {
      rle_channel_set row;
      check(rle_row_alloc(h, row) == 0);
      for (int64_t y = 0; y < height; ++y) rle_getrow(h, row);
    }
    const rle_image_end end = rle_end_image(h);
    const rle_damage& damage = end.damage;
    if (damage.found) {
      check(damage.kind != rle_damage_kind::read_error);
      const std::string id = damage.kind == rle_damage_kind::cut_instruction ? "data-cut"
                             : damage.kind == rle_damage_kind::no_end_mark   ? "no-end-mark"
                                                                             : "unknown-opcode";
      found =
          refusal{id, number, damage.offset, rle_damage_text(damage) + "; " + spoiled_rows_text(h, damage)};
      break;
    }
  }
  std::fclose(in);
  return found;
}

void check_keys(const json& object, std::initializer_list<const char*> keys) {
  check(object.is_object() && object.size() == keys.size());
  auto item = object.begin();
  for (const char* key : keys) {
    check(item.key() == key);
    ++item;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;  // no stream reads an empty buffer; the tests cover empty inputs
  const std::span<const uint8_t> input(data, size);

  const std::string line = report_of(input, output_format::json);
  check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
  const json report = json::parse(line);  // throws, and so fails, on anything but JSON
  check(rowsread::compare_with_report(rowsread::read_with_rows(input), report).empty());
  check_keys(report, {"file", "file_bytes", "size", "compression", "status", "images", "messages"});
  check(report["size"].get<uint64_t>() <= size);
  // A stream in memory has no descriptor: it is read as it is.
  check(report["compression"].is_null());
  int64_t number = 0;
  for (const json& image : report["images"]) {
    check_keys(image, {"number", "offset", "end", "xpos", "ypos", "width", "height", "flags", "channels",
                       "alpha", "pixelbits", "colormap", "background", "kind", "comments", "rows_with_data"});
    check(image["number"] == ++number);
    check(image["offset"].get<uint64_t>() <= image["end"].get<uint64_t>());
    check(image["rows_with_data"].get<int64_t>() <= image["height"].get<int64_t>());
  }
  const json* first_error = nullptr;
  for (const json& m : report["messages"]) {
    check_keys(m, {"id", "severity", "image", "offset", "text"});
    if (first_error == nullptr && m["severity"] == "error") first_error = &m;
  }

  const std::string text = report_of(input, output_format::text);
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  check(lines == report["messages"].size() + 1);

  const std::optional<refusal> refused = converter_reading(input);
  const std::string status = report["status"];
  check(refused.has_value() == (first_error != nullptr));
  check(refused.has_value() == (status != "valid" && status != "well-formed"));
  if (refused) {
    const json& e = *first_error;
    check(e["id"] == refused->id);
    check(refused->image ? e["image"] == *refused->image : e["image"].is_null());
    if (refused->offset) check(e["offset"] == *refused->offset);
    if (!refused->text.empty()) check(e["text"] == refused->text);
  }
  return 0;
}

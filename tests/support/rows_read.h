// A second way of reading an input's image data, for the checker's tests:
// the rows the data reaches are decoded one at a time with rle_getrow into
// a row buffer, as the converter decodes them, the observer told only of the
// samples the rows drop. rlecheck reads the data past them instead, the
// observer tallying every sample; what the two find must be the same, and
// compare_with_report says where it is not.
//
// Header-only: the checker's tests and its fuzzer link different builds of
// the reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "rle.h"

namespace rowsread {

// What reading one image's data found.
struct image_found {
  int64_t rows_with_data = 0;
  rle_observer observer;
};

// Rows no wider than this are decoded into a row buffer; wider ones are
// read past with the observer, as the checker reads them.
inline constexpr uint64_t kRowLimit = uint64_t{1} << 20;

// Reads every image of `input`. Filling rows costs time with their width,
// not with the input, so that once the bytes of rows filled outgrow the
// input read, the rest is read past with the observer: a file of single
// samples in rows of 65535 columns costs no more than its bytes, and its
// images are read both ways, rows first.
inline std::vector<image_found> read_with_rows(std::span<const uint8_t> input) {
  constexpr uint64_t kRowBytesPerInputByte = 32;
  constexpr uint64_t kRowBytesFree = uint64_t{1} << 20;
  rle_header h = rle_hdr_init(nullptr);
  h.source = rle_source_memory(input);
  h.keep_colormap = false;  // as the checker reads it: only its size counts
  uint64_t filled = 0;
  const auto within_budget = [&] {
    return filled <= kRowBytesFree + kRowBytesPerInputByte * rle_input(h).position;
  };
  std::vector<image_found> found;
  while (rle_next_image(h) == rle_status::ok) {
    image_found image;
    rle_observer& o = image.observer;
    o.value_limit = rle_sample_limit(h);
    rle_observe(h, &o);
    const int64_t width = std::max<int64_t>(rle_width(h), 0);
    const auto row_bytes = static_cast<uint64_t>(width * (int64_t{h.ncolors} + h.alpha));
    // A sample compared with the colormap's length is told only by the
    // observer's tally.
    rle_channel_set row;
    if (o.value_limit > 255 && row_bytes <= kRowLimit && within_budget() && rle_row_alloc(h, row) == 0) {
      while (rle_skip_rows_without_data(h) <= h.y_last && within_budget()) {
        rle_getrow(h, row);
        filled += row_bytes;
        if (rle_row_has_data(h)) ++image.rows_with_data;
      }
    }
    rle_end_image(h);
    rle_observe(h, nullptr);
    image.rows_with_data += o.rows_with_data;
    found.push_back(image);
  }
  return found;
}

// The message of `id` about image `number` in a report, or null.
inline const nlohmann::ordered_json* message_of(const nlohmann::ordered_json& report, const std::string& id,
                                                int64_t number) {
  for (const nlohmann::ordered_json& m : report["messages"]) {
    if (m["id"] == id && m["image"] == number) return &m;
  }
  return nullptr;
}

// Where the checker's JSON report of the same input tells of a tally other
// than `tally` in its message `id` about image `number` (one that begins
// with the count of samples and, when `also` is not empty, holds it);
// empty when they agree.
inline std::string tally_difference(const nlohmann::ordered_json& report, int64_t number,
                                    const std::string& id, const rle_tally& tally,
                                    const std::string& also = "") {
  const nlohmann::ordered_json* m = message_of(report, id, number);
  const std::string where = "image " + std::to_string(number) + ", " + id + ": ";
  if ((m != nullptr) != (tally.samples > 0)) {
    return where + (m != nullptr ? "reported, none read" : "read, none reported");
  }
  if (m == nullptr) return "";
  const std::string text = (*m)["text"];
  const std::string count = std::to_string(tally.samples) + (tally.samples == 1 ? " sample " : " samples ");
  if ((*m)["offset"] != tally.first || !text.starts_with(count) ||
      (!also.empty() && text.find(also) == std::string::npos)) {
    return where + "read " + count + "from " + std::to_string(tally.first) +
           (also.empty() ? "" : ", " + also) + "; reported " + m->dump();
  }
  return "";
}

// Where the checker's JSON report of the same input tells other than what
// the rows found: the images, the rows of each that got a sample, and the
// samples that land outside the image, on channels it does not have, or
// beyond its colormap. Empty when they agree.
inline std::string compare_with_report(const std::vector<image_found>& found,
                                       const nlohmann::ordered_json& report) {
  const nlohmann::ordered_json& images = report["images"];
  if (images.size() != found.size()) {
    return std::to_string(found.size()) + " images read, " + std::to_string(images.size()) + " reported";
  }
  for (std::size_t k = 0; k < found.size(); ++k) {
    const image_found& image = found[k];
    const rle_observer& o = image.observer;
    const auto number = static_cast<int64_t>(k + 1);
    const std::string where = "image " + std::to_string(number) + ": ";
    if (images[k]["rows_with_data"] != image.rows_with_data) {
      return where + std::to_string(image.rows_with_data) + " rows with data read, " +
             images[k]["rows_with_data"].dump() + " reported";
    }
    if ((message_of(report, "blank", number) != nullptr) != (image.rows_with_data == 0)) {
      return where + "blank or not as read";
    }
    const std::string channel = o.undeclared_channel == RLE_ALPHA
                                    ? std::string("the alpha channel")
                                    : "channel " + std::to_string(o.undeclared_channel);
    for (const std::string& difference :
         {tally_difference(report, number, "outside-image", o.outside),
          tally_difference(report, number, "undeclared-channel", o.undeclared, "the first for " + channel),
          tally_difference(report, number, "map-index", o.beyond_limit)}) {
      if (!difference.empty()) return difference;
    }
  }
  return "";
}

}  // namespace rowsread

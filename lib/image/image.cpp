/*
 * Turns a header that has been read into an image_info and into the text of the header report.
 * describe_image takes size, kind and colormap from the header, and header_report_text builds on
 * it, adding the kind, alpha, background and comment lines in that order. Whether an image is
 * refused comes from rle_kind_of, which describe_image, kind_refusal and the report each ask, so
 * their answers agree. Nothing is kept between calls.
 */
#include "image.h"

#include <cstdio>

#include "shown.h"

namespace {

// A channel for which the header stores no background value reads as 0.
int32_t background_value(const rle_header& h, int channel) {
  const auto c = static_cast<std::size_t>(channel);
  return c < h.background_values.size() ? h.background_values[c] : 0;
}

// printf into a string: the report's lines are short.
template <typename... Args>
void add(std::string& out, const char* format, Args... args) {
  char line[256];
  const int n = std::snprintf(line, sizeof line, format, args...);
  // snprintf returns the length the whole text needs, which may exceed the buffer: for 300 it
  // wrote 255 characters and the terminator, so 255 are appended. A negative result, an error,
  // appends nothing.
  if (n > 0) out.append(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

void add_kind(std::string& out, const image_info& image) {
  switch (image.kind) {
    case KIND_MAPPED:
      add(out, "Mapped color image with a map of length %d.\n", image.map_length);
      break;
    case KIND_RGB:
      out += "24 bit color image, no colormap.\n";
      break;
    case KIND_RGB_MAPPED:
      add(out, "24 bit color image with color map of length %d\n", image.map_length);
      break;
    case KIND_GRAY:
      out += "Grayscale image.\n";
      break;
  }
}

void add_background(std::string& out, const rle_header& h, const image_info& image) {
  switch (h.background_mode) {
    case 0:
      out += "Use all pixels, ignore background color.";
      break;
    case 1:
      out += "Use only non-background pixels, ignore background color.";
      break;
    case 2:
      out += "Use only non-background pixels, clear to background color (default).";
      break;
    default:
      out += "Unknown background flag!\n";
      break;
  }
  if (h.background_mode == 2) {
    for (int c = 0; c < h.ncolors; ++c) add(out, " %d", background_value(h, c));
  }
  if (rle_is_mapped(image.kind)) {
    // A one-channel mapped image looks its one background value up in all
    // three colormap channels.
    const int step = image.kind == KIND_RGB_MAPPED ? 1 : 0;
    // With step 1 the indices are background values 0, 1 and 2; with step 0 value 0 serves three
    // times, so a background of 5 looks up entry 5 in each channel.
    add(out, " (%d %d %d)\n", colormap_value(image, 0, background_value(h, 0)),
        colormap_value(image, 1, background_value(h, step)),
        colormap_value(image, 2, background_value(h, 2 * step)));
  } else {
    out += "\n";
  }
}

}  // namespace

bool describe_image(const rle_header& h, image_info& image) {
  image.width = static_cast<int32_t>(rle_width(h));
  image.height = static_cast<int32_t>(rle_height(h));
  const rle_kind kind = rle_kind_of(h);
  // The size is already set here, but kind and colormap keep what the caller had in them.
  if (!kind.kind) return false;
  image.kind = *kind.kind;
  if (rle_is_mapped(image.kind)) {
    // A view, not a copy: the header's colormap must outlive `image` and stay unchanged in size.
    image.colormap = h.colormap;
    image.map_length = rle_map_length(h);
  } else {
    // Clears what an earlier header may have left in a reused `image`.
    image.colormap = {};
    image.map_length = 0;
  }
  return kind.refusal == rle_refusal::none;
}

uint8_t colormap_value(const image_info& image, int channel, int32_t sample) {
  return rle_map_value(image.colormap, image.map_length, channel, sample);
}

std::optional<std::string> kind_refusal(const rle_header& h) {
  switch (rle_kind_of(h).refusal) {
    case rle_refusal::none:
      return std::nullopt;
    case rle_refusal::channels:
      return "ncolors = " + std::to_string(h.ncolors) + ", ncmap = " + std::to_string(h.ncmap) +
             ", I don't know how to handle this!";
    case rle_refusal::alpha:
      break;
  }
  return "alpha = " + std::to_string(h.alpha) + ", I don't know how to handle this!";
}

std::string header_report_text(const rle_header& h, controls comments) {
  image_info image;
  // The result can be ignored: the size is set either way, and the kind line is skipped below for
  // a channels refusal, when `image.kind` may still be its default.
  describe_image(h, image);
  std::string out;
  add(out, "Image size: %dx%d\n", image.width, image.height);
  const std::optional<std::string> refusal = kind_refusal(h);
  if (rle_kind_of(h).refusal != rle_refusal::channels) add_kind(out, image);
  if (refusal) return out + *refusal + "\n";
  out += h.alpha != 0 ? "Alpha channel exists!\n" : "No alpha channel.\n";
  add_background(out, h, image);
  for (const std::string& text : h.comment_texts) {
    out += comments == controls::shown ? shown_comment(text) : text;
    out += "\n";
  }
  return out;
}

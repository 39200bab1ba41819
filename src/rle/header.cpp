/*
 * Turns an RLE header into the image description the converter works from, and prints the header
 * report. header_report has describe_image fill the description first, because the report
 * functions read the size, kind and colormap from it. A refused image ends the report early, after
 * the lines that could still be printed.
 */
#include "rle/header.h"

#include <cstdlib>

#include "rle.h"
#include "shown.h"

namespace {

// A header may give fewer background values than it has channels; those absent count as 0.
int32_t background_value(const rle_header& h, int channel) {
  const auto c = static_cast<std::size_t>(channel);
  return c < h.background_values.size() ? h.background_values[c] : 0;
}

void report_size(FILE* out, const image_info& image) {
  std::fprintf(out, "Image size: %dx%d\n", image.width, image.height);
}

void report_kind(FILE* out, const image_info& image) {
  switch (image.kind) {
    case KIND_MAPPED:
      std::fprintf(out, "Mapped color image with a map of length %d.\n", image.map_length);
      break;
    case KIND_RGB:
      std::fprintf(out, "24 bit color image, no colormap.\n");
      break;
    case KIND_RGB_MAPPED:
      std::fprintf(out, "24 bit color image with color map of length %d\n", image.map_length);
      break;
    case KIND_GRAY:
      std::fprintf(out, "Grayscale image.\n");
      break;
  }
}

// The texts for modes 0 to 2 leave their line open, because the background values, the colormap
// triple and the newline are added to it below.
void report_background(FILE* out, const rle_header& h, const image_info& image) {
  switch (h.background_mode) {
    case 0:
      std::fprintf(out, "Use all pixels, ignore background color.");
      break;
    case 1:
      std::fprintf(out, "Use only non-background pixels, ignore background color.");
      break;
    case 2:
      std::fprintf(out, "Use only non-background pixels, clear to background color (default).");
      break;
    default:
      std::fprintf(out, "Unknown background flag!\n");
      break;
  }
  if (h.background_mode == 2) {
    for (int c = 0; c < h.ncolors; ++c) std::fprintf(out, " %d", background_value(h, c));
  }
  if (rle_is_mapped(image.kind)) {
    // A one-channel mapped image looks its one background value up in all
    // three colormap channels.
    const int step = image.kind == KIND_RGB_MAPPED ? 1 : 0;
    // With step 1, backgrounds 7 8 9 are looked up as 7 in map channel 0, 8 in channel 1 and 9 in
    // channel 2; with step 0, a lone 7 is looked up in all three.
    std::fprintf(out, " (%d %d %d)\n", colormap_value(image, 0, background_value(h, 0)),
                 colormap_value(image, 1, background_value(h, step)),
                 colormap_value(image, 2, background_value(h, 2 * step)));
  } else {
    std::fprintf(out, "\n");
  }
}

// What follows the kind line: alpha, background and comments.
void report_details(FILE* out, const rle_header& h, const image_info& image, controls comments) {
  std::fprintf(out, h.alpha != 0 ? "Alpha channel exists!\n" : "No alpha channel.\n");
  report_background(out, h, image);
  for (const std::string& text : h.comment_texts) {
    const std::string line = (comments == controls::shown ? shown_comment(text) : text) + "\n";
    // Written by length and not as a format, so a percent sign or a zero byte in a comment goes
    // out as it is.
    std::fwrite(line.data(), 1, line.size(), out);
  }
}

}  // namespace

// False comes about in two ways. Without a kind, only width and height are set and the other
// fields keep what they held; with a kind that is refused for another reason, the description is
// complete.
bool describe_image(const rle_header& h, image_info& image) {
  image.width = static_cast<int32_t>(rle_width(h));
  image.height = static_cast<int32_t>(rle_height(h));
  const rle_kind kind = rle_kind_of(h);
  if (!kind.kind) return false;
  image.kind = *kind.kind;
  if (rle_is_mapped(image.kind)) {
    image.colormap = h.colormap;
    image.map_length = rle_map_length(h);
  } else {
    // Clears a map that `image` may still hold from an earlier header.
    image.colormap = {};
    image.map_length = 0;
  }
  return kind.refusal == rle_refusal::none;
}

// Relies on the colormap and its length as describe_image set them together.
uint8_t colormap_value(const image_info& image, int channel, int32_t sample) {
  return rle_map_value(image.colormap, image.map_length, channel, sample);
}

bool header_report(FILE* report, const rle_header& h, image_info& image, bool reports, controls comments) {
  const bool supported = describe_image(h, image);
  if (reports) report_size(report, image);
  // Comes before report_kind, so no kind line is printed for channel counts that were refused.
  if (rle_kind_of(h).refusal == rle_refusal::channels) {
    std::fprintf(report, "ncolors = %d, ncmap = %d, I don't know how to handle this!\n", h.ncolors, h.ncmap);
    return false;
  }
  if (reports) report_kind(report, image);
  // The channel counts were accepted, so the kind line may already stand above this message.
  if (!supported) {
    std::fprintf(report, "alpha = %d, I don't know how to handle this!\n", h.alpha);
    return false;
  }
  if (reports) report_details(report, h, image, comments);
  return true;
}

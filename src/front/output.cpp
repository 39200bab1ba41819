#include "front/output.h"

#include "anymap.h"
#include "front/memory.h"
#include "png/text.h"
#include "png/writer.h"
#include "rle/damage.h"
#include "run.h"

namespace {

// The texts of the PNG: the comments, in order, and what went wrong.
std::vector<png_note> png_notes(const std::string& about) {
  const rle_header& h = run.header;
  std::vector<png_note> notes = comment_notes(h.comment_texts);
  if (h.decoder.damage.found) notes.push_back({"Warning", about + damage_line(h, h.decoder.damage), false});
  return notes;
}

}  // namespace

bool output_can_hold(const std::string& about, const run_streams& streams) {
  const image_info& info = run.image;
  if (run.options.format != image_format::png) return true;
  if (info.width <= 0 || info.height <= 0) {
    pm_message("%sa PNG cannot hold an image of %dx%d pixels", about.c_str(), info.width, info.height);
    return false;
  }
  // The PNG is filtered and deflated whole, beside the scanline store.
  const bool alpha = streams.alpha != nullptr || run.options.alpha_path.has_value();
  const uint64_t needed = scanline_store_bytes() + png_buffer_bytes(streams.image != nullptr, alpha);
  if (run.memory_limit && needed > *run.memory_limit) {
    pm_message("%s%s", about.c_str(), store_refusal(needed, *run.memory_limit).c_str());
    return false;
  }
  return true;
}

void write_output(const scanline_store& store, const run_streams& streams, const std::string& about) {
  const image_info& info = run.image;
  const command_line& options = run.options;
  const bool report = reporting(options);

  if (options.format == image_format::png) {
    if (report) std::fprintf(streams.report, "Writing png file.\n");
    write_png_raster(store, streams.image, streams.alpha, png_notes(about));
  } else if (options.withalpha != 0) {
    if (report) std::fprintf(streams.report, "Writing pam file.\n");
    write_pam_raster(store, streams.image);
  } else if (info.kind == KIND_GRAY) {
    if (report) std::fprintf(streams.report, "Writing pgm file.\n");
    write_gray_raster(store, streams.image, streams.alpha);
  } else {
    if (report) std::fprintf(streams.report, "Writing ppm file.\n");
    write_color_raster(store, streams.image, streams.alpha);
  }
}

void flush_output(const run_streams& streams) {
  if (streams.image != nullptr) pm_flush(streams.image);
  if (streams.alpha != nullptr) pm_flush(streams.alpha);
}

void close_streams(const run_streams& streams) {
  // A failed read has been reported already, with the place in the input
  // where it struck; closing the input need not report it again.
  if (run.header.decoder.read_errno != 0) std::clearerr(streams.input);
  pm_close(streams.input);
  if (streams.image != nullptr) pm_close(streams.image);
  if (streams.alpha != nullptr) pm_close(streams.alpha);
}

#include "front/output.h"

#include <new>

#include "anymap.h"
#include "front/image_memory.h"
#include "png/text.h"
#include "png/writer.h"
#include "run.h"

namespace {

png_settings run_png_settings() {
  return {run.image, run.header.alpha != 0, run.header.alpha != 0 || run.options.withalpha != 0,
          run.options.compression.value_or(kPngDefaultLevel)};
}

// A PNG that could not be written ends the run: for want of memory as any
// allocation of the run does, otherwise with the reason.
void end_run_if_failed(FILE* stream, const png_result& result) {
  if (result.out_of_memory) throw std::bad_alloc();
  if (!result.failure.empty()) pm_error("cannot write a PNG: %s", result.failure.c_str());
  end_run_if_failed(stream, result.write_error);
}

// Writes the image of run.image, loaded into `store`, as a PNG on `image`
// and its alpha channel as a grayscale PNG on `alpha` (zeros for an image
// without alpha); either stream may be null. Each PNG carries `notes` as
// text chunks before its image data. The image has at least one pixel.
void write_png_raster(const scanline_store& store, FILE* image, FILE* alpha,
                      std::span<const png_note> notes) {
  const png_settings settings = run_png_settings();
  // One at a time, so that the memory of one is free before the other's is had.
  if (alpha != nullptr)
    end_run_if_failed(alpha, write_alpha_png(settings, store, png_file_sink(alpha), notes));
  if (image != nullptr)
    end_run_if_failed(image, write_image_png(settings, store, png_file_sink(image), notes));
}

// The texts of the PNG: the comments, in order, and what went wrong.
std::vector<png_note> png_notes(const std::string& about) {
  return image_notes(run.header, about, rle_decompression_failure(run.input));
}

}  // namespace

bool output_can_hold(const std::string& about, const run_streams& streams) {
  const image_info& info = run.image;
  if (run.options.format != image_format::png) return true;
  if (const auto refusal = png_size_refusal(info)) {
    pm_message("%s%s", about.c_str(), refusal->c_str());
    return false;
  }
  // The PNG is filtered and deflated whole, beside the scanline store and
  // the output rows.
  std::span<memory_cap> caps = run.memory_caps;
  if (caps.empty()) return true;
  read_memory_in_use(caps, "/proc/self/statm");
  const bool alpha = streams.alpha != nullptr || run.options.alpha_path.has_value();
  const uint64_t needed = image_room(scanline_store_bytes() + output_rows_bytes() +
                                     png_buffer_bytes(run_png_settings(), streams.image != nullptr, alpha));
  const std::optional<std::string> refusal = memory_refusal(needed, caps);
  if (!refusal) return true;
  pm_message("%s%s", about.c_str(), refusal->c_str());
  return false;
}

void write_output(const scanline_store& store, output_rows& rows, const run_streams& streams,
                  const std::string& about) {
  const image_info& info = run.image;
  const command_line& options = run.options;
  const bool png = options.format == image_format::png;
  const char* const format = png                      ? "png"
                             : options.withalpha != 0 ? "pam"
                             : info.kind == KIND_GRAY ? "pgm"
                                                      : "ppm";
  if (reporting(options)) {
    std::fprintf(streams.report, "Writing %s file.\n", format);
    std::fflush(streams.report);
  }
  if (png) {
    write_png_raster(store, streams.image, streams.alpha, png_notes(about));
  } else if (options.withalpha != 0) {
    write_pam_raster(store, rows, streams.image);
  } else if (info.kind == KIND_GRAY) {
    write_gray_raster(store, rows, streams.image, streams.alpha);
  } else {
    write_color_raster(store, rows, streams.image, streams.alpha);
  }
}

void end_run_if_failed(FILE* stream, int error) {
  if (error != 0) pm_stream_error(pm_stream_name(stream), PM_WRITING, error);
}

void flush_output(const run_streams& streams) {
  if (streams.image != nullptr) end_run_if_failed(streams.image, pm_flush(streams.image));
  if (streams.alpha != nullptr) end_run_if_failed(streams.alpha, pm_flush(streams.alpha));
}

namespace {

// The stream's name is had while it is open, for the message of a failed
// close.
void close_or_end_run(FILE* stream) {
  const std::string name = pm_stream_name(stream);
  const pm_close_status status = pm_close(stream);
  if (status.error != 0) pm_stream_error(name, status.step, status.error);
}

}  // namespace

void close_streams(const run_streams& streams) {
  // A failed read has been reported already, with the place in the input
  // where it struck; closing the input need not report it again.
  if (rle_input(run.header).read_errno != 0) std::clearerr(streams.input);
  close_or_end_run(streams.input);
  if (streams.image != nullptr) close_or_end_run(streams.image);
  if (streams.alpha != nullptr) close_or_end_run(streams.alpha);
}

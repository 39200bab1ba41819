#include "front/output.h"

#include "anymap.h"
#include "run.h"

void write_output(const scanline_store& store, output_rows& rows, const run_streams& streams) {
  const image_info& info = run.image;
  const command_line& options = run.options;
  const char* const format = options.withalpha != 0 ? "pam" : info.kind == KIND_GRAY ? "pgm" : "ppm";
  if (reporting(options)) {
    std::fprintf(streams.report, "Writing %s file.\n", format);
    std::fflush(streams.report);
  }
  if (options.withalpha != 0) {
    write_pam_raster(store, rows, streams.image);
  } else if (info.kind == KIND_GRAY) {
    write_gray_raster(store, rows, streams.image, streams.alpha);
  } else {
    write_color_raster(store, rows, streams.image, streams.alpha);
  }
}

void flush_output(const run_streams& streams) {
  if (streams.image != nullptr) pm_flush(streams.image);
  if (streams.alpha != nullptr) pm_flush(streams.alpha);
}

void close_streams(const run_streams& streams) {
  // A failed read has been reported already, with the place in the input
  // where it struck; closing the input need not report it again.
  if (rle_input(run.header).read_errno != 0) std::clearerr(streams.input);
  pm_close(streams.input);
  if (streams.image != nullptr) pm_close(streams.image);
  if (streams.alpha != nullptr) pm_close(streams.alpha);
}

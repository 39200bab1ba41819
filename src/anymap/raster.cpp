/*
 * Fits the library's row writers and scanline calls to the one image of the current run, so that
 * callers pass no header, position or options. Each wrapper reads the global `run`, which must
 * therefore be filled in first. The scanlines are allocated and loaded before a raster is written
 * from them, and released after it.
 */
#include "anymap/raster.h"

#include "front/output.h"
#include "run.h"

namespace {

row_lengths run_row_lengths() {
  const command_line& options = run.options;
  return output_row_lengths(run.image, {.pam = options.withalpha != 0,
                                        .image = !options.alpha_to_stdout,
                                        .alpha = options.alpha_path.has_value()});
}

raster_settings run_raster() { return {run.image, run.header.alpha != 0, run.options.plain}; }

// A null stream stands for success; otherwise it is the output that failed, and goes with its
// error to the two-argument overload.
void end_run_if_failed(const raster_failure& failure) {
  if (failure.stream != nullptr) end_run_if_failed(failure.stream, failure.error);
}

}  // namespace

output_allocation allocate_output_rows() { return allocate_output_rows(run_row_lengths()); }

uint64_t output_rows_bytes() { return output_rows_bytes(run_row_lengths()); }

void write_color_raster(const scanline_store& store, output_rows& rows, FILE* image, FILE* alpha) {
  end_run_if_failed(write_color_rows(run_raster(), store, rows, image, alpha));
}

void write_gray_raster(const scanline_store& store, output_rows& rows, FILE* image, FILE* alpha) {
  end_run_if_failed(write_gray_rows(run_raster(), store, rows, image, alpha));
}

void write_pam_raster(const scanline_store& store, output_rows& rows, FILE* image) {
  end_run_if_failed(write_pam_rows(run_raster(), store, rows, image));
}

uint64_t scanline_store_bytes() { return scanline_store_bytes(run.header, run.image.height); }

scanline_allocation allocate_scanlines() { return allocate_scanlines(run.header, run.image.height); }

void load_scanlines(scanline_store& store) { load_scanlines(run.header, store); }

void release_scanlines(scanline_store& store) { release_scanlines(run.header, store); }

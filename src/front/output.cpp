#include "front/output.h"

#include "anymap.h"
#include "anymap/raster.h"
#include "run.h"

void write_output(FILE* image, FILE* alpha) {
  const image_info& info = run.image;
  const command_line& options = run.options;
  const bool report = reporting(options);

  if (options.withalpha != 0) {
    if (report) std::fprintf(stderr, "Writing pam file.\n");
    pam_writepaminit(image, info.width, info.height, pam_depth(info), 255,
                     info.kind == KIND_GRAY ? "GRAYSCALE_ALPHA" : "RGB_ALPHA");
    write_pam_raster(image);
    return;
  }
  if (alpha != nullptr) pgm_writepgminit(alpha, info.width, info.height, 255, options.plain);
  if (info.kind == KIND_GRAY) {
    if (report) std::fprintf(stderr, "Writing pgm file.\n");
    if (image != nullptr) pgm_writepgminit(image, info.width, info.height, 255, options.plain);
    write_gray_raster(image, alpha);
  } else {
    if (report) std::fprintf(stderr, "Writing ppm file.\n");
    if (image != nullptr) ppm_writeppminit(image, info.width, info.height, 255, options.plain);
    write_color_raster(image, alpha);
  }
}

void close_streams(const run_streams& streams) {
  pm_close(streams.input);
  if (streams.image != nullptr) pm_close(streams.image);
  if (streams.alpha != nullptr) pm_close(streams.alpha);
}

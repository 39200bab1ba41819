#include "front/output.h"

#include <cstdlib>

#include "anymap.h"
#include "anymap/raster.h"
#include "run.h"

void write_output(FILE* input, FILE* image, FILE* alpha) {
  const image_info& info = run.image;
  const command_line& options = run.options;
  const bool reporting = options.verbose != 0 || options.headerdump != 0;

  if (alpha != nullptr) pgm_writepgminit(alpha, info.width, info.height, 255, options.plain);
  if (info.kind == KIND_GRAY) {
    if (reporting) std::fprintf(stderr, "Writing pgm file.\n");
    if (image != nullptr) pgm_writepgminit(image, info.width, info.height, 255, options.plain);
    write_gray_raster(image, alpha);
  } else {
    if (reporting) std::fprintf(stderr, "Writing ppm file.\n");
    if (image != nullptr) ppm_writeppminit(image, info.width, info.height, 255, options.plain);
    write_color_raster(image, alpha);
  }

  pm_close(input);
  if (image != nullptr) pm_close(image);
  if (alpha != nullptr) pm_close(alpha);

  // The image has been written whole, with empty pixels past the break, but
  // it is not the image the file was meant to hold: say so and fail.
  const rle_damage& damage = run.header.decoder.damage;
  if (damage.found) {
    pm_error("damaged image data at row %d (%s); the rest of the image is left empty", damage.row,
             damage.reason.c_str());
  }
  std::exit(0);
}

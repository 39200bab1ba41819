// Which images of an input are converted, and what is said about the rest.
//
// An input may hold several images one after another: when the two bytes
// right after an image's end-of-image instruction are the RLE magic, the next
// image's header begins there. Finding the next image therefore means reading
// every instruction of the one before, so damage in any image ends the search.
#include "front/images.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "anymap.h"
#include "front/memory.h"
#include "rle.h"
#include "rle/header.h"
#include "run.h"

namespace {

// "image 3: " with -image=all, where one run holds several images' messages.
std::string image_prefix(int64_t number) {
  return run.options.images.all ? "image " + std::to_string(number) + ": " : std::string();
}

// Ends the run after the damaged image just written: closes the streams, then
// says where in the input the data broke off and how much of the output
// picture that spoils. The output is top row first, so the rows from the
// break up to the image's top are the ones the data did not finish.
[[noreturn]] void report_damage(const run_streams& streams, int64_t number) {
  close_streams(streams);
  const rle_damage& damage = run.header.decoder.damage;
  const int64_t unfinished =
      std::clamp<int64_t>(int64_t{run.header.y_last} - damage.row + 1, 0, std::max(run.image.height, 0));
  const std::string rows = unfinished == 1
                               ? "the top row of the output is"
                               : "the top " + std::to_string(unfinished) + " rows of the output are";
  pm_error("%sdamaged image data at input byte %llu (%s): %s empty or incomplete",
           image_prefix(number).c_str(), static_cast<unsigned long long>(damage.offset),
           damage.reason.c_str(), rows.c_str());
}

// Reads past the images before image `wanted`, storing nothing.
void skip_images_before(FILE* input, int32_t wanted) {
  rle_header& h = run.header;
  h.input_stream = input;
  for (int32_t number = 1; number < wanted; ++number) {
    rle_get_setup(h);
    rle_skip_image(h);
    const rle_damage& damage = h.decoder.damage;
    if (damage.found) {
      pm_error("image %d: damaged image data at input byte %llu (%s): image %d cannot be found after it",
               number, static_cast<unsigned long long>(damage.offset), damage.reason.c_str(), wanted);
    }
    if (!h.decoder.next_image) {
      pm_error("-image=%d: the input holds only %d image%s", wanted, number, number == 1 ? "" : "s");
    }
  }
}

void open_alpha_file(run_streams& streams) {
  const command_line& options = run.options;
  if (streams.alpha == nullptr && options.alpha_path && !options.alpha_to_stdout) {
    streams.alpha = pm_openw(options.alpha_path->c_str());
  }
}

}  // namespace

void convert_images(run_streams& streams) {
  const command_line& options = run.options;
  const image_choice& choice = options.images;
  rle_header& h = run.header;
  bool more_after_first = false;

  // Counted in 64 bits: an endless stream of tiny images must not overflow it.
  int64_t number = std::max(choice.number, 1);
  const std::optional<uint64_t> memory_allowed = read_memory_limit();
  skip_images_before(streams.input, choice.number);
  for (;; ++number) {
    if (choice.all && reporting(options))
      std::fprintf(stderr, "Image %lld:\n", static_cast<long long>(number));
    inspect_header(streams.input);
    if (options.headerdump != 0) {
      if (!choice.all) std::exit(0);
    } else {
      refuse_store_beyond_memory(memory_allowed);
      open_alpha_file(streams);
      write_output(streams.image, streams.alpha);
      if (h.decoder.damage.found) {
        report_damage(streams, number);
      }
    }
    if (choice.number != 0) break;
    // The rest of the image's data, up to its end mark, tells whether
    // another image follows.
    rle_skip_image(h);
    if (!choice.all) {
      // Damage past the rows of the image spoils nothing that was written.
      more_after_first = !h.decoder.damage.found && h.decoder.next_image;
      break;
    }
    if (h.decoder.damage.found) {
      report_damage(streams, number);
    }
    if (!h.decoder.next_image) break;
  }
  close_streams(streams);
  if (more_after_first)
    pm_message("the input holds more images after the first; -image=all converts them all");
  std::exit(0);
}

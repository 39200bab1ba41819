// Which images of an input are converted, and what is said about the rest.
//
// An input may hold several images one after another: when the two bytes
// right after an image's end-of-image instruction are the RLE magic, the next
// image's header begins there. Finding the next image therefore means reading
// every instruction of the one before, so damage in any image ends the search.
#include "front/images.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "anymap.h"
#include "damage.h"
#include "front/image_memory.h"
#include "rle.h"
#include "rle/header.h"
#include "run.h"
#include "shown.h"

namespace {

// What a message about image `number` of the input begins with: the input's
// name as given (nothing for standard input), and the image's number where
// the run deals with more than one image.
std::string about_image(int64_t number, bool numbered) {
  std::string prefix = run.options.input_path ? shown_name(*run.options.input_path) + ": " : std::string();
  if (numbered) prefix += "image " + std::to_string(number) + ": ";
  return prefix;
}

// Whether the run writes an alpha file that it has not opened yet.
bool alpha_file_pending(const run_streams& streams) {
  const command_line& options = run.options;
  return streams.alpha == nullptr && options.alpha_path && !options.alpha_to_stdout;
}

// The alpha file's stream buffers this much, in a buffer had beforehand.
constexpr std::size_t kAlphaBuffer = 64 * 1024;

bool reserve_alpha_buffer(run_streams& streams) {
  if (!alpha_file_pending(streams)) return true;
  try {
    streams.alpha_buffer.resize(kAlphaBuffer);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void open_alpha_file(run_streams& streams) {
  if (!alpha_file_pending(streams)) return;
  const std::string& path = *run.options.alpha_path;
  streams.alpha = pm_openw(path.c_str());
  std::setvbuf(streams.alpha, streams.alpha_buffer.data(), _IOFBF, streams.alpha_buffer.size());
  // A terminal by whatever name (/dev/tty, /dev/stderr): raw image bytes
  // would act on it as commands. Plain text may go there, as on standard
  // output.
  if (run.options.plain == 0 && isatty(fileno(streams.alpha)) != 0) {
    pm_error("alpha output '%s' is a terminal: name a file or a pipe, or use -plain for text output",
             shown_name(path).c_str());
  }
}

// Converts the image whose header run.header holds. Everything the image's
// output needs is had before the alpha file is opened or a byte of the
// image is written, so that a run that cannot have it leaves no trace of the
// image. The image goes to its streams at once, before the rest of its data
// is read.
bool write_image(run_streams& streams, const std::string& about) {
  if (!output_can_hold(about, streams)) return false;
  if (!store_fits_memory(run.memory_caps, about)) return false;
  scanline_allocation rows = allocate_scanlines();
  if (rows.failed != nullptr) {
    pm_message("%s%s", about.c_str(), lacking_memory(rows.failed).c_str());
    return false;
  }
  output_allocation output = allocate_output_rows();
  const char* const failed = output.failed                    ? "output rows"
                             : !reserve_alpha_buffer(streams) ? "the alpha file's buffer"
                                                              : nullptr;
  if (failed != nullptr) {
    pm_message("%s%s", about.c_str(), lacking_memory(failed).c_str());
    return false;
  }
  open_alpha_file(streams);
  load_scanlines(rows.store);
  // A PNG says itself whether its image is whole, which only the end of the
  // image's data tells.
  if (run.options.format == image_format::png) rle_skip_image(run.header);
  write_output(rows.store, output.rows, streams, about);
  release_scanlines(rows.store);
  flush_output(streams);
  return true;
}

// Reads a compressed input on to its end, discarded, since some of its
// checks come only there (gzip's CRC-32 and length follow the data they
// check); why it failed, or nothing when it ended whole.
std::optional<std::string> rest_failure() {
  const rle_input_rest rest = rle_read_rest(run.input);
  if (rest.read_errno == 0) return std::nullopt;
  const std::string failure = rle_decompression_failure(run.input);
  return failure.empty() ? std::string("read error: ") + std::strerror(rest.read_errno) : failure;
}

// Ends a run that has read all it wants. What was written is called good
// only when the checks at the end of a compressed input pass.
int finish_input() {
  const std::optional<std::string> failure = rest_failure();
  if (!failure) return 0;
  pm_message("%s%s, past the data converted: the output may be wrong", about_image(0, false).c_str(),
             failure->c_str());
  return 1;
}

}  // namespace

int convert_images(run_streams& streams) {
  const command_line& options = run.options;
  const image_choice& choice = options.images;
  rle_header& h = run.header;
  h.input_stream = streams.input;
  run.input = rle_open_input(fileno(streams.input), decompressor_limits(memory_room(run.memory_caps)));
  h.source = run.input.source;
  // The one image written without -image=all: the first, or the one asked for.
  const int64_t wanted = std::max<int64_t>(choice.number, 1);

  // Counted in 64 bits: an endless stream of tiny images must not overflow it.
  for (int64_t number = 1;; ++number) {
    const bool written = choice.all || number == wanted;
    // An image is named by number wherever the input holds several: with
    // -image=all, before the one asked for, and from the second on. Damage
    // ends the search, so a damaged first image is the input's only one, and
    // the PNG's warning reads as rlemigrate's, which numbers an image when
    // the input holds more than one.
    const std::string about = about_image(number, choice.all || !written || number > 1);
    if (choice.all && reporting(options))
      std::fprintf(streams.report, "Image %lld:\n", static_cast<long long>(number));

    h.limits = header_limits(run.memory_caps);
    const rle_status status = rle_next_image(h);
    if (status != rle_status::ok) {
      const std::string failure = rle_decompression_failure(run.input);
      const std::optional<std::string> refusal = header_refusal(h, status);
      pm_message("%s%s", about.c_str(),
                 status == rle_status::read_error && !failure.empty()
                     ? failure.c_str()
                     : refusal.value_or(rle_status_message(h, status)).c_str());
      return 1;
    }
    if (written) {
      const controls comments = streams.report_to_terminal ? controls::shown : controls::sent;
      const bool supported = header_report(streams.report, h, run.image, reporting(options), comments);
      // The report is out before anything that can fail or take long.
      std::fflush(streams.report);
      if (!supported) return 255;
      // A header dump of one image reads no further than its header, but
      // for a compressed input's checks.
      if (options.headerdump != 0 && !choice.all) return finish_input();
      if (options.headerdump == 0 && !write_image(streams, about)) return 1;
    }
    // The rest of the image's data, up to its end mark, tells whether it is
    // whole and whether another image follows.
    const rle_image_end end = rle_end_image(h);
    const rle_damage& damage = end.damage;
    if (damage.found) {
      const std::string where = damage_location(damage, rle_decompression_failure(run.input));
      if (written) {
        pm_message("%s%s: %s", about.c_str(), where.c_str(), spoiled_rows_text(h, damage).c_str());
      } else {
        pm_message("%s%s: image %lld cannot be found after it", about.c_str(), where.c_str(),
                   static_cast<long long>(wanted));
      }
      return 1;
    }
    if (written && !choice.all) {
      // A fault of the compressed data is the one line said.
      if (finish_input() != 0) return 1;
      if (choice.number == 0 && end.next_image) {
        pm_message("%sthe input holds more images after the first; -image=all converts them all",
                   about_image(number, false).c_str());
      }
      return 0;
    }
    if (!end.next_image) {
      if (written) return finish_input();
      // Compressed data that fails after the last image found may hide more.
      if (const std::optional<std::string> failure = rest_failure()) {
        pm_message("%s%s, past image %lld: image %lld cannot be found", about_image(number, false).c_str(),
                   failure->c_str(), static_cast<long long>(number), static_cast<long long>(wanted));
        return 1;
      }
      pm_message("%s-image=%lld: the input holds only %lld image%s", about_image(number, false).c_str(),
                 static_cast<long long>(wanted), static_cast<long long>(number), number == 1 ? "" : "s");
      return 1;
    }
  }
}

#include "check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "damage.h"
#include "rle.h"
#include "rle_compressed.h"

namespace {

// Why a header could not be read. Only the first header of an input can be
// empty or lack the magic: a later one begins only where the magic follows.
// `failure` is the compressed data's fault, if any (rle_decompression_failure).
// Throws std::bad_alloc, which check_stream returns as a failure.
message header_failure(const rle_header& h, rle_status status, int64_t number, uint64_t offset,
                       const std::string& failure) {
  const rle_input_state in = rle_input(h);
  switch (status) {
    case rle_status::empty_input:
      return {message_id::empty, std::nullopt, std::nullopt, rle_status_message(h, status)};
    case rle_status::not_rle:
      return {message_id::not_rle, std::nullopt, 0, "not an RLE image"};
    case rle_status::truncated_header:
      return {message_id::header_cut, number, offset, rle_status_message(h, status)};
    case rle_status::bad_pixelbits:
      return {message_id::pixelbits, number, offset, rle_status_message(h, status)};
    case rle_status::bad_map_length:
      return {message_id::map_length, number, offset, rle_status_message(h, status)};
    case rle_status::read_error:
      if (in.read == 0) {
        return {message_id::unreadable, std::nullopt, std::nullopt,
                failure.empty() ? std::string("cannot read: ") + std::strerror(in.read_errno) : failure};
      }
      return {message_id::read_error, number, in.read,
              failure.empty() ? std::string("read error: ") + std::strerror(in.read_errno) : failure};
    case rle_status::out_of_memory:
    case rle_status::ok:
    case rle_status::no_more_images:
    case rle_status::over_limit:
      break;
  }
  throw std::bad_alloc();  // a header's texts beyond the process's memory
}

image_record describe(const rle_header& h, int64_t number, uint64_t offset, int& latin1_comments) {
  image_record image;
  image.number = number;
  image.offset = offset;
  image.xpos = h.x_first;
  image.ypos = h.y_first;
  image.width = static_cast<int32_t>(rle_width(h));
  image.height = static_cast<int32_t>(rle_height(h));
  image.flags = h.flags;
  image.channels = h.ncolors;
  image.alpha = h.alpha != 0;
  image.pixelbits = h.pixelbits;
  image.map_channels = h.ncmap;
  image.map_length_log2 = h.map_length_log2;
  if (rle_has_background_values(h)) image.background = h.background_values;
  image.kind = rle_kind_of(h).kind;
  latin1_comments = 0;
  for (const std::string& text : h.comment_texts) {
    bool latin1 = false;
    image.comments.push_back(as_utf8(text, &latin1));
    latin1_comments += latin1 ? 1 : 0;
  }
  return image;
}

// Reads the image's data up to its end mark or damage with the observer
// `o`, which rle_end_image has tally every sample; returns the rows that got
// one.
int64_t read_data(rle_header& h, rle_observer& o, rle_image_end& end) {
  rle_observe(h, &o);
  end = rle_end_image(h);
  rle_observe(h, nullptr);
  return o.rows_with_data;
}

message damage_message(const rle_header& h, const rle_damage& damage, int64_t number,
                       const std::string& failure) {
  const std::string text = damage_reason(damage, failure) + "; " + spoiled_rows_text(h, damage);
  switch (damage.kind) {
    case rle_damage_kind::cut_instruction:
      return {message_id::data_cut, number, damage.offset, text};
    case rle_damage_kind::no_end_mark:
      return {message_id::no_end_mark, number, damage.offset, text};
    case rle_damage_kind::unknown_opcode:
      return {message_id::unknown_opcode, number, damage.offset, text};
    case rle_damage_kind::read_error:
      break;
  }
  // A failed read: the reader names the instruction it broke, the checker how
  // far the input could be read.
  return {message_id::read_error, number, rle_input(h).read, text};
}

std::string channel_name(int channel) {
  return channel == RLE_ALPHA ? std::string("the alpha channel") : "channel " + std::to_string(channel);
}

// What the image's header and data call for, by offset, the messages without
// one last.
std::vector<message> image_messages(const rle_header& h, const image_record& image, const rle_observer& o,
                                    const rle_image_end& end, int latin1_comments,
                                    const std::string& failure) {
  std::vector<message> found;
  const int64_t n = image.number;
  if (!image.kind) {
    found.push_back(
        {message_id::unsupported_kind, n, image.offset,
         "an image of " + plural(static_cast<uint64_t>(h.ncolors), "colour channel", "colour channels") +
             " and " + plural(static_cast<uint64_t>(h.ncmap), "colormap channel", "colormap channels") +
             ", which the converter does not convert"});
  }
  if ((image.flags & ~RLE_DEFINED_FLAGS) != 0) {
    char bits[8];
    std::snprintf(bits, sizeof bits, "0x%02x", image.flags & ~RLE_DEFINED_FLAGS & 0xFF);
    found.push_back({message_id::reserved_flags, n, image.offset + RLE_FLAGS_OFFSET,
                     std::string("undefined header flag bits ") + bits + " are set"});
  }
  if (o.undeclared.samples > 0) {
    found.push_back({message_id::undeclared_channel, n, o.undeclared.first,
                     plural(o.undeclared.samples, "sample", "samples") +
                         " for channels the image does not have, the first for " +
                         channel_name(o.undeclared_channel) + ", which the converter drops"});
  }
  if (o.outside.samples > 0) {
    found.push_back({message_id::outside_image, n, o.outside.first,
                     plural(o.outside.samples, "sample", "samples") +
                         " outside the image's columns or above its top rows, which the converter drops"});
  }
  if (o.beyond_limit.samples > 0) {
    found.push_back({message_id::map_index, n, o.beyond_limit.first,
                     plural(o.beyond_limit.samples, "sample", "samples") + " at or beyond the colormap's " +
                         plural(static_cast<uint64_t>(o.value_limit), "entry", "entries") +
                         ", which the converter shows as 0"});
  }
  if (end.damage.found) found.push_back(damage_message(h, end.damage, n, failure));
  std::stable_sort(found.begin(), found.end(),
                   [](const message& a, const message& b) { return a.offset < b.offset; });
  if (latin1_comments > 0) {
    found.push_back({message_id::comment_encoding, n, std::nullopt,
                     plural(static_cast<uint64_t>(latin1_comments), "comment is", "comments are") +
                         " not UTF-8, read as Latin-1"});
  }
  if (image.rows_with_data == 0) {
    found.push_back({message_id::blank, n, std::nullopt, "the image's data writes no sample inside it"});
  }
  return found;
}

// Bytes after the last image that are counted, at most: a pipe that goes on
// for ever (an image and then /dev/zero) is not read to its end.
constexpr uint64_t kTrailingCounted = uint64_t{1} << 20;

// Reads up to `limit` more bytes of `in`, returning how many it held.
uint64_t read_on(FILE* in, uint64_t limit) {
  std::array<char, 1 << 16> buffer;
  uint64_t total = 0;
  while (total < limit) {
    const std::size_t n = std::fread(buffer.data(), 1, std::min<uint64_t>(buffer.size(), limit - total), in);
    if (n == 0) break;
    total += n;
  }
  return total;
}

struct input_length {
  uint64_t bytes = 0;
  bool at_least = false;  // reading stopped before the input's end
};

// The input's length, from where checking began. What the decoder has not
// read is told by a regular file's size, or, when `rest_from` is set, by
// reading on to kTrailingCounted bytes past that offset; otherwise it is the
// bytes read. `start` is the stream's position when checking began, -1 if it
// has none.
input_length length_of(FILE* in, const rle_input_state& state, off_t start,
                       std::optional<uint64_t> rest_from) {
  const uint64_t read = state.read;
  if (state.ended) return {read, false};
  struct stat about {};
  if (start >= 0 && fstat(fileno(in), &about) == 0 && S_ISREG(about.st_mode)) {
    return {
        std::max<uint64_t>(read, about.st_size > start ? static_cast<uint64_t>(about.st_size - start) : 0),
        false};
  }
  if (!rest_from) return {read, true};
  const uint64_t limit = *rest_from + kTrailingCounted;
  if (read >= limit) return {read, true};
  const uint64_t length = read + read_on(in, limit - read);
  return {length, length >= limit};
}

// Where reading a compressed input on after its images failed, in the
// decompressed data, and the failed read's errno.
struct rest_failure {
  uint64_t offset = 0;
  int read_errno = 0;
};

// A compressed input's length in decompressed bytes, from where checking
// began, counted as length_of counts an uncompressed one that is not a
// regular file: no more than kTrailingCounted bytes past `rest_from`. The
// rest is still read, discarded, when the images were whole: some faults
// of the compressed data show only at its end (gzip's CRC-32 and length
// follow the data they check). `failed_at` is where a failure stopped the
// data, when it did.
input_length decompressed_length(const rle_opened_input& input, const rle_input_state& state,
                                 std::optional<uint64_t> rest_from, std::optional<rest_failure>& failed_at) {
  if (state.ended) {
    if (state.read_errno != 0) failed_at = rest_failure{state.read, state.read_errno};
    return {state.read, false};
  }
  if (!rest_from) return {state.read, true};
  const uint64_t limit = *rest_from + kTrailingCounted;
  std::array<uint8_t, 1 << 16> buffer;
  uint64_t length = state.read;
  while (length < limit) {
    const std::ptrdiff_t n = input.source.read(input.source.context, buffer.data(),
                                               std::min<uint64_t>(buffer.size(), limit - length));
    if (n < 0) {
      // What the failure kept back is not counted.
      failed_at = rest_failure{length, errno != 0 ? errno : EIO};
      return {length, true};
    }
    if (n == 0) return {length, false};
    length += static_cast<uint64_t>(n);
  }
  const rle_input_rest rest = rle_read_rest(input);
  if (rest.read_errno != 0) failed_at = rest_failure{length + rest.bytes, rest.read_errno};
  return {length, true};
}

// The size of the file `in` reads from `start`, -1 if it has none; for what
// is not a regular file, the `read` bytes taken from it.
uint64_t file_size(FILE* in, off_t start, uint64_t read) {
  struct stat about {};
  if (start >= 0 && fstat(fileno(in), &about) == 0 && S_ISREG(about.st_mode)) {
    return std::max<uint64_t>(read, about.st_size > start ? static_cast<uint64_t>(about.st_size - start) : 0);
  }
  return read;
}

// check_stream, which may throw std::bad_alloc.
report_outcome check_all(FILE* in, input_report& report, const rle_input_limits& limits) {
  const off_t start = ftello(in);
  const rle_opened_input input = rle_open_input(fileno(in), limits);
  report.compression = input.compression;
  rle_header h = rle_hdr_init(nullptr);
  rle_names(h, "rlecheck", report.file.c_str(), 0);
  h.input_stream = in;
  h.source = input.source;
  h.keep_colormap = false;  // only its size is reported

  uint64_t header_offset = 0;
  bool whole = false;  // the data ended at an end mark that no other image follows
  for (int64_t number = 1;; ++number) {
    const rle_status status = rle_next_image(h);
    if (status != rle_status::ok) {
      if (report_outcome failed = add_message(
              report, header_failure(h, status, number, header_offset, rle_decompression_failure(input))))
        return failed;
      break;
    }
    int latin1_comments = 0;
    image_record image = describe(h, number, header_offset, latin1_comments);
    rle_observer o;
    o.value_limit = rle_sample_limit(h);
    rle_image_end end;
    image.rows_with_data = read_data(h, o, end);
    if (!end.damage.found || end.damage.kind == rle_damage_kind::unknown_opcode) {
      image.end = end.offset;
    } else {
      image.end = rle_input(h).read;
    }
    const std::vector<message> found =
        image_messages(h, image, o, end, latin1_comments, rle_decompression_failure(input));
    header_offset = image.end;
    if (report_outcome failed = add_image(report, std::move(image))) return failed;
    for (const message& m : found) {
      if (report_outcome failed = add_message(report, m)) return failed;
    }
    if (end.damage.found) break;
    if (!end.next_image) {
      whole = true;
      break;
    }
  }
  // Offsets, and so what follows the last end mark, count in the
  // decompressed data; the size is the file's.
  const bool compressed = input.compression != rle_compression::none;
  std::optional<rest_failure> failed_at;
  const input_length length =
      compressed ? decompressed_length(input, rle_input(h),
                                       whole ? std::optional(header_offset) : std::nullopt, failed_at)
                 : length_of(in, rle_input(h), start, whole ? std::optional(header_offset) : std::nullopt);
  report.size = compressed ? file_size(in, start, rle_bytes_read(input)) : length.bytes;
  if (whole && length.bytes > header_offset) {
    const uint64_t rest = length.bytes - header_offset;
    if (report_outcome failed = add_message(
            report, {message_id::trailing_data, std::nullopt, header_offset,
                     (length.at_least ? "at least " : "") + plural(rest, "byte", "bytes") +
                         " after the last end mark " + (rest == 1 ? "begins" : "begin") + " no image"}))
      return failed;
  }
  // The images' data decoded whole, but the compressed data around it is at
  // fault: what was read cannot be trusted.
  if (whole && failed_at) {
    const std::string failure = rle_decompression_failure(input);
    return add_message(
        report,
        {message_id::read_error, std::nullopt, failed_at->offset,
         (failure.empty() ? std::string("read error: ") + std::strerror(failed_at->read_errno) : failure) +
             ", past the images' data: what they hold may be wrong"});
  }
  return std::nullopt;
}

}  // namespace

report_outcome check_stream(FILE* in, input_report& report, const rle_input_limits& limits) {
  try {
    return check_all(in, report, limits);
  } catch (const std::bad_alloc&) {
    return report_failure{true, {}};
  }
}

report_outcome check_input(input_report& report, int fd, bool standard_input,
                           const rle_input_limits& limits) {
  // Nobody types an image: waiting for one would look like a hang.
  if (isatty(fd) != 0) {
    try {
      return add_message(report, {message_id::unreadable, std::nullopt, std::nullopt,
                                  standard_input ? "standard input is a terminal: name a file or pipe one in"
                                                 : "the input is a terminal: name a file or pipe one in"});
    } catch (const std::bad_alloc&) {
      return report_failure{true, {}};
    }
  }
  if (standard_input) return check_stream(stdin, report, limits);
  // A stream of its own over the descriptor, which stays the caller's.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const std::unique_ptr<FILE, int (*)(FILE*)> in(copy >= 0 ? fdopen(copy, "rb") : nullptr, &std::fclose);
  if (!in) {
    const int error = errno;
    if (copy >= 0) close(copy);
    if (error == ENOMEM) return report_failure{true, {}};
    try {
      return add_message(report, {message_id::unreadable, std::nullopt, std::nullopt,
                                  std::string("cannot open: ") + std::strerror(error)});
    } catch (const std::bad_alloc&) {
      return report_failure{true, {}};
    }
  }
  return check_stream(in.get(), report, limits);
}

// The reader's header: reading it into the record, the words for its
// failures, and what every caller derives from it.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "rle.h"
#include "rle_decoder.h"

using namespace rle_detail;

namespace {

// Leaves one value for each colour channel in the record, zero where the input gives none. What it
// takes, added to the 15 bytes of the fixed header, comes to an even count: 1 filler byte without
// a background (16), 3 values for three channels (18), 4 values and a filler for four (20).
rle_status read_background(rle_header& h, uint8_t flags) {
  rle_decoder& d = *h.decoder;
  h.background_values.assign(static_cast<std::size_t>(h.ncolors), 0);
  if ((flags & RLE_FLAG_NO_BACKGROUND) != 0 || h.ncolors == 0) {
    return skip(d, 1) ? rle_status::ok : rle_status::truncated_header;
  }
  // Read into a vector of its own, so that an input ending among the values leaves the record with
  // its zeros and not with some of them.
  std::vector<uint8_t> values(static_cast<std::size_t>(h.ncolors));
  if (!read_exact(d, values)) return rle_status::truncated_header;
  std::copy(values.begin(), values.end(), h.background_values.begin());
  if (h.ncolors % 2 == 0 && !skip(d, 1)) return rle_status::truncated_header;
  return rle_status::ok;
}

// The colormap grows with what the input really holds, so a header that
// promises a large map without the data costs nothing.
rle_status read_colormap(rle_header& h) {
  h.colormap.clear();
  if (h.ncmap == 0) return rle_status::ok;
  // The caller must have checked map_length_log2 before this shift. Three channels of 2^8 entries
  // make 768 words, or 1536 bytes.
  const std::size_t words = static_cast<std::size_t>(h.ncmap) << h.map_length_log2;
  // An unwanted map must still be passed over, since the comments or the instructions come right
  // after it.
  if (!h.keep_colormap) return skip(*h.decoder, words * 2) ? rle_status::ok : rle_status::truncated_header;
  // A piece ends where the buffer does, which may be in the middle of a word. Of a piece of 5
  // bytes, two words are stored and the fifth byte waits here as the low half; the first byte of
  // the next piece is its high half, and the pairs then go on from index 1.
  bool odd_byte_pending = false;
  uint8_t pending = 0;
  const bool whole = consume(*h.decoder, words * 2, [&](std::span<const uint8_t> piece) {
    std::size_t i = 0;
    if (odd_byte_pending && !piece.empty()) {
      h.colormap.push_back(static_cast<uint16_t>(pending | (piece[0] << 8)));
      odd_byte_pending = false;
      i = 1;
    }
    for (; i + 1 < piece.size(); i += 2) h.colormap.push_back(word_at(&piece[i]));
    if (i < piece.size()) {
      pending = piece[i];
      odd_byte_pending = true;
    }
  });
  return whole ? rle_status::ok : rle_status::truncated_header;
}

// The block's length is a 16-bit word, so the block stays below 64 KiB even without a limit. A
// limit is checked before anything of the block is read.
rle_status read_comments(rle_header& h) {
  h.comment_texts.clear();
  uint16_t length = 0;
  if (!read_word(*h.decoder, length)) return rle_status::truncated_header;
  if (h.limits.comment_bytes != 0 && length > h.limits.comment_bytes) {
    h.decoder->exceeded = rle_limit::comment_bytes;
    return rle_status::over_limit;
  }
  std::string block;
  const bool whole = consume(*h.decoder, length, [&](std::span<const uint8_t> piece) {
    block.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  });
  if (!whole) return rle_status::truncated_header;
  // A block of odd length is followed by a filler byte; left unread, it would be taken for the
  // first byte of the instructions.
  if (length % 2 != 0 && !skip(*h.decoder, 1)) return rle_status::truncated_header;
  // Texts are split at their zero bytes: "a=1\0b=2\0" gives two, and the zero at the very end adds
  // no empty third. A last text without its zero is kept, and two zeros in a row give an empty
  // text.
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t stop = block.find('\0', start);
    if (stop == std::string::npos) stop = block.size();
    h.comment_texts.push_back(block.substr(start, stop - start));
    start = stop + 1;
  }
  return rle_status::ok;
}

// The limit that the fixed header's image is over, or none.
rle_limit over_limit(const rle_header& h) {
  // A limit of 0 means no limit. When several are exceeded, the first one checked is the one
  // reported.
  const rle_limits& limit = h.limits;
  const auto width = static_cast<uint64_t>(std::max<int64_t>(rle_width(h), 0));
  const auto height = static_cast<uint64_t>(std::max<int64_t>(rle_height(h), 0));
  // Both sides come from 16-bit sizes, so their product can pass 32 bits (65535 * 65535) but not
  // 64.
  if (limit.pixels != 0 && width * height > limit.pixels) return rle_limit::pixels;
  if (limit.image_bytes != 0 && rle_rows_bytes(h, height) > limit.image_bytes) return rle_limit::image_bytes;
  const uint64_t entries = static_cast<uint64_t>(h.ncmap) << h.map_length_log2;
  if (limit.colormap_entries != 0 && entries > limit.colormap_entries) return rle_limit::colormap_entries;
  return rle_limit::none;
}

const char* limit_name(rle_limit limit) {
  switch (limit) {
    case rle_limit::pixels:
      return "pixels";
    case rle_limit::image_bytes:
      return "image bytes";
    case rle_limit::comment_bytes:
      return "comment bytes";
    case rle_limit::colormap_entries:
      return "colormap entries";
    case rle_limit::none:
      break;
  }
  return "its size";
}

// A header failure caused by a failed read says so, not "truncated".
rle_status input_failure(const rle_decoder& d, rle_status status) {
  // The reading functions report an ended input and a failed read alike, as missing bytes; only
  // read_errno tells them apart. It is also set, to ENOMEM, when the input buffer could not be
  // allocated.
  return d.read_errno != 0 ? rle_status::read_error : status;
}

}  // namespace

// Takes over the fields of `from`, or the defaults when it is null, but not its place in the
// input: with a fresh decoder, the next rle_read_header starts from the source's own position.
rle_header rle_hdr_init(const rle_header* from) {
  rle_header h = from != nullptr ? *from : rle_header{};
  *h.decoder = rle_decoder{};
  return h;
}

std::string cmd_name(char** argv) {
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') return "rle";
  const std::string_view path = argv[0];
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A null file name is stored as an empty one, which rle_status_message takes to mean standard
// input.
void rle_names(rle_header& header, std::string_view command, const char* file_name, int) {
  header.command_name = command;
  header.file_name = file_name != nullptr ? file_name : "";
}

namespace {

// A decoder for the next header. One that already read from `source` keeps
// the bytes it buffered and its place in the input, where the next image's
// header begins; any other starts from the source's position.
void restart(rle_decoder& d, const rle_source& source) {
  rle_decoder next;
  if (source.from != rle_source_type::none && rle_same_source(d.source, source)) {
    // The bytes and the numbers that locate them must move together: the input offset of the next
    // byte is base + pos. Without memory_taken a memory source would be read again from its start,
    // and without input_ended an input that has ended would be asked for more. All that is not
    // carried over, such as damage and the observer, starts afresh.
    next.buffer = std::move(d.buffer);
    next.pos = d.pos;
    next.end = d.end;
    next.base = d.base;
    next.input_ended = d.input_ended;
    next.read_errno = d.read_errno;
    next.memory_taken = d.memory_taken;
    next.image_number = d.image_number;
  }
  ++next.image_number;
  next.source = source;
  next.finished = true;  // until a whole header is read
  d = std::move(next);
}

}  // namespace

// Reads the next header of the source, leaving the input at the image's first instruction. On
// failure the decoder stays finished, while the record may already hold fields of the refused
// header.
rle_status rle_read_header(rle_header& h) {
  restart(*h.decoder, h.source.from != rle_source_type::none ? h.source : rle_source_stream(h.input_stream));
  rle_decoder& d = *h.decoder;

  // Kept for a message about what the input is instead.
  std::array<uint8_t, kFixedHeaderSize>& fixed = d.header_start;
  const std::size_t got = read_some(d, fixed);
  d.header_start_size = got;
  if (got == 0) return input_failure(d, rle_status::empty_input);
  // One byte is enough to refuse an input, but a lone 0x52 may be the start of a real header and
  // so counts as cut short.
  if (fixed[0] != kMagic0 || (got >= 2 && fixed[1] != kMagic1)) return rle_status::not_rle;
  if (got < kFixedHeaderSize) return input_failure(d, rle_status::truncated_header);

  // Positions are signed and sizes are not: a position word of 0xFFFE is -2, and with a width of 4
  // the columns run from -2 to 1. A size of 0 puts the last column just before the first, which
  // rle_width turns into 0.
  const int16_t xpos = static_cast<int16_t>(word_at(&fixed[2]));
  const int16_t ypos = static_cast<int16_t>(word_at(&fixed[4]));
  const uint16_t xsize = word_at(&fixed[6]);
  const uint16_t ysize = word_at(&fixed[8]);
  const uint8_t flags = fixed[RLE_FLAGS_OFFSET];
  h.flags = flags;
  h.ncolors = fixed[11];
  h.pixelbits = fixed[12];
  h.ncmap = fixed[13];
  h.map_length_log2 = fixed[14];
  h.x_first = xpos;
  h.x_last = xpos + xsize - 1;
  h.y_first = ypos;
  h.y_last = ypos + ysize - 1;
  h.alpha = (flags & RLE_FLAG_ALPHA) != 0 ? 1 : 0;
  // The no-background flag wins over the clear-first flag when both are set.
  h.background_mode = (flags & RLE_FLAG_NO_BACKGROUND) != 0 ? 0 : (flags & RLE_FLAG_CLEAR_FIRST) != 0 ? 2 : 1;
  h.colormap.clear();
  h.comment_texts.clear();
  try {
    h.background_values.assign(static_cast<std::size_t>(h.ncolors), 0);
  } catch (const std::bad_alloc&) {
    d.lacking = "memory for the background values";
    return rle_status::out_of_memory;
  }

  if (h.pixelbits != 8) return rle_status::bad_pixelbits;
  // Must come before over_limit and read_colormap, which both shift by this value.
  if (h.map_length_log2 > RLE_MAX_MAP_LENGTH_LOG2) return rle_status::bad_map_length;
  d.exceeded = over_limit(h);
  if (d.exceeded != rle_limit::none) return rle_status::over_limit;

  // The colormap and the comments grow with what the input holds, which a
  // process short of memory may not have room for.
  rle_status status = rle_status::ok;
  try {
    // Named ahead of each step, so that after a bad_alloc the message can tell which one ran out
    // of memory.
    d.lacking = "memory for the background values";
    status = read_background(h, flags);
    d.lacking = "memory for the colormap";
    if (status == rle_status::ok) status = read_colormap(h);
    d.lacking = "memory for the comments";
    if (status == rle_status::ok && (flags & RLE_FLAG_COMMENT) != 0) status = read_comments(h);
    // What rle_getrow counts per channel, had here where a lack of memory
    // can still be a status.
    d.lacking = "memory for the decoder";
    // One more than the colours, for the alpha channel.
    d.written.reserve(static_cast<std::size_t>(h.ncolors) + 1);
    d.lacking = nullptr;
  } catch (const std::bad_alloc&) {
    return rle_status::out_of_memory;
  }
  if (status != rle_status::ok) return input_failure(d, status);

  // Only a whole header gets here. Decoding starts at the image's first row and column, on channel
  // 0.
  d.next_row = h.y_first;
  d.data_row = h.y_first;
  d.x = h.x_first;
  d.channel = 0;
  d.finished = false;
  return rle_status::ok;
}

const char* rle_kind_name(image_kind kind) {
  switch (kind) {
    case KIND_GRAY:
      return "gray";
    case KIND_RGB:
      return "rgb";
    case KIND_MAPPED:
      return "mapped";
    case KIND_RGB_MAPPED:
      return "rgb-mapped";
  }
  return "unknown";
}

// Some messages draw on the record and its decoder, so it needs the header that failed, before
// another rle_read_header resets that state.
std::string rle_status_message(const rle_header& h, rle_status status) {
  switch (status) {
    case rle_status::ok:
      return "no error";
    case rle_status::empty_input:
      return "input is empty, not an RLE image";
    case rle_status::not_rle:
      return "input is not an RLE image (bad magic number)";
    case rle_status::truncated_header:
      return "RLE header is cut short: the input ends inside it";
    case rle_status::bad_pixelbits:
      return "RLE image has " + std::to_string(h.pixelbits) + " bits per sample; only 8 are supported";
    case rle_status::bad_map_length:
      return "corrupt RLE header: colormap length 2^" + std::to_string(h.map_length_log2) +
             " is over the limit of 2^" + std::to_string(RLE_MAX_MAP_LENGTH_LOG2);
    case rle_status::read_error:
      // A named input is named at the start of the message.
      return (h.file_name.empty() ? std::string("cannot read standard input: ")
                                  : std::string("read error: ")) +
             std::strerror(h.decoder->read_errno);
    case rle_status::out_of_memory:
      return std::string("out of memory: cannot allocate ") +
             (h.decoder->lacking != nullptr ? h.decoder->lacking : "the header");
    case rle_status::no_more_images:
      return "no further image in the input";
    case rle_status::over_limit:
      return std::string("RLE image is over the limit of ") + limit_name(h.decoder->exceeded) + " set for it";
  }
  return "unknown error";
}

rle_limit rle_exceeded_limit(const rle_header& h) { return h.decoder->exceeded; }

// ---- what callers derive from a header ----------------------------------------

int64_t rle_width(const rle_header& h) { return int64_t{h.x_last} - h.x_first + 1; }

// Widened before the subtraction, so that no pair of bounds overflows. Rows -2 to 1 give 4.
int64_t rle_height(const rle_header& h) { return int64_t{h.y_last} - h.y_first + 1; }

bool rle_has_background_values(const rle_header& h) {
  return (h.flags & RLE_FLAG_NO_BACKGROUND) == 0 && h.ncolors > 0;
}

// The channel counts are judged first, so an alpha refusal comes with a known kind. A record
// filled by rle_read_header has an alpha of 0 or 1 and cannot get that refusal.
rle_kind rle_kind_of(const rle_header& h) {
  rle_kind k;
  if (h.ncolors == 1 && h.ncmap == 3) {
    k.kind = KIND_MAPPED;
  } else if (h.ncolors == 3 && h.ncmap == 0) {
    k.kind = KIND_RGB;
  } else if (h.ncolors == 3 && h.ncmap == 3) {
    k.kind = KIND_RGB_MAPPED;
  } else if (h.ncolors == 1 && h.ncmap == 0) {
    k.kind = KIND_GRAY;
  }
  if (!k.kind) {
    k.refusal = rle_refusal::channels;
  } else if (h.alpha != 0 && h.alpha != 1) {
    k.refusal = rle_refusal::alpha;
  }
  return k;
}

// 0 stands for an exponent whose length does not fit: 2^31 is already too large for int32_t.
int32_t rle_map_length(const rle_header& h) {
  return h.map_length_log2 >= 0 && h.map_length_log2 < 31 ? int32_t{1} << h.map_length_log2 : 0;
}

// The map holds one channel's entries after another's: with 256 entries each, sample 5 of channel
// 1 is entry 261. The high byte of the 16-bit entry is the result, so 0x8000 gives 128. Whatever
// lies outside the map gives 0, also when the colormap was not kept and is empty.
uint8_t rle_map_value(std::span<const uint16_t> colormap, int32_t map_length, int channel, int32_t sample) {
  if (sample < 0 || sample >= map_length || channel < 0) return 0;
  const std::size_t entry = static_cast<std::size_t>(channel) * static_cast<std::size_t>(map_length) +
                            static_cast<std::size_t>(sample);
  return entry < colormap.size() ? static_cast<uint8_t>(colormap[entry] >> 8) : 0;
}

// Covers each value an 8-bit sample can have, so a lookup needs no range check; values past the
// map's length give 0.
std::array<rle_map_table, 3> rle_map_tables(std::span<const uint16_t> colormap, int32_t map_length) {
  std::array<rle_map_table, 3> tables{};
  for (int k = 0; k < 3; ++k) {
    for (int v = 0; v < 256; ++v) tables[k][v] = rle_map_value(colormap, map_length, k, v);
  }
  return tables;
}

// One more than the largest sample that has a map entry: 16 for a mapped image with a map length
// of 2^4. From 2^8 on, the 8-bit sample itself is the bound, as it is for images without a map or
// of no known kind.
int32_t rle_sample_limit(const rle_header& h) {
  const std::optional<image_kind> kind = rle_kind_of(h).kind;
  return kind && rle_is_mapped(*kind) && h.map_length_log2 < 8 ? rle_map_length(h) : 256;
}

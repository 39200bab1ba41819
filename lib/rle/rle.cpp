// Utah RLE reader.
//
// The format, as decoded here. Numbers are 16-bit little-endian words.
//
//   Header, 15 bytes:
//     0 magic 0x52 0xCC      2 xpos (signed)      4 ypos (signed)
//     6 xsize (unsigned)     8 ysize (unsigned)
//    10 flags: 0x01 clear first, 0x02 no background, 0x04 alpha, 0x08 comment
//    11 ncolors   12 pixelbits (must be 8)   13 ncmap   14 cmaplen (log2, <= 16)
//   Background: without "no background" and with ncolors > 0, ncolors bytes
//     plus a filler byte when ncolors is even; otherwise one filler byte.
//   Colormap: ncmap * 2^cmaplen words, channel after channel; the upper byte
//     of a word is its 8-bit value.
//   Comments (comment flag): a length word, that many bytes of NUL-terminated
//     texts, a filler byte when the length is odd.
//
//   Scanline data: instructions of an opcode byte and a datum byte. With bit
//   0x40 of the opcode set, the operand is the word that follows instead of
//   the datum. Rows go upward from ypos; x starts at xpos.
//     1 SkipLines n    row done; y += n (n = 0 stays on the row); x = xpos
//     2 SetColor n     select channel n, 255 = alpha; x = xpos
//     3 SkipPixels n   x += n
//     5 ByteData n     n+1 sample bytes, a filler byte when n+1 is odd
//     6 RunData n      a word whose low byte fills n+1 pixels
//     7 EOF            end of the image; two bytes, also with bit 0x40 set
//   An intact image always ends with its EOF instruction: the end of input
//   anywhere before it (inside an instruction or where one would begin), or
//   an unknown opcode, is damage: decoding stops and the rest of the image
//   stays empty. Samples
//   outside the image's columns, rows above the image and channels the image
//   does not have are read and dropped.
//
//   Several images may follow one another: when the two bytes right after
//   an EOF are the magic number, the next image's header begins there. Any
//   other bytes after an EOF are ignored.
#include "rle.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "rle_block.h"

// The input buffer: its bytes are taken at the first read, and not zeroed,
// since every byte is written before it is read. Zeroing its 64 KiB cost
// more than reading a short input (a header from memory touches one page
// of it), and the reader is set up for every input and often for every
// image.
class input_buffer {
 public:
  static constexpr std::size_t kSize = 64 * 1024;

  input_buffer() = default;
  input_buffer(const input_buffer& other) { *this = other; }
  input_buffer(input_buffer&&) noexcept = default;
  input_buffer& operator=(input_buffer&&) noexcept = default;
  ~input_buffer() = default;
  input_buffer& operator=(const input_buffer& other) {
    if (this == &other) return *this;
    if (!other.bytes_) {
      bytes_.reset();
      return *this;
    }
    resize(kSize);
    std::memcpy(bytes_.get(), other.bytes_.get(), kSize);
    return *this;
  }

  // Any size asked for takes the whole buffer.
  void resize(std::size_t) {
    if (!bytes_) bytes_ = std::make_unique_for_overwrite<uint8_t[]>(kSize);
  }
  std::size_t size() const { return bytes_ ? kSize : 0; }
  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  uint8_t& operator[](std::size_t at) { return bytes_[at]; }
  uint8_t operator[](std::size_t at) const { return bytes_[at]; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
};

// Buffered input and decoding position, carried from one rle_getrow to the
// next and from one image of the input to the next.
struct rle_decoder {
  input_buffer buffer;
  std::size_t pos = 0;
  std::size_t end = 0;
  uint64_t base = 0;             // input offset of buffer[0]
  rle_source source;             // where the buffered bytes were read from
  std::size_t memory_taken = 0;  // of a memory source: the bytes buffered so far
  bool input_ended = false;      // end of file or read error seen
  int read_errno = 0;            // errno of a failed read, 0 if none
  // The first bytes of the header as read (all 15 when the input has them),
  // so that a message can tell what the input looks like instead.
  std::array<uint8_t, 15> header_start{};
  std::size_t header_start_size = 0;
  const char* lacking = nullptr;         // what a header could not get memory for
  rle_limit exceeded = rle_limit::none;  // the limit a header is over

  int64_t image_number = 0;  // images whose header was read from the source, this one included
  int64_t next_row = 0;      // row the next rle_getrow delivers
  int64_t data_row = 0;      // row the instruction stream stands on
  int64_t x = 0;             // column the next sample goes to
  int channel = 0;           // selected channel; RLE_ALPHA is the alpha channel
  bool finished = false;     // no more instructions: end mark or damage
  // The image's end mark is followed right away by the magic number of
  // another image's header.
  bool next_image = false;
  rle_damage damage;
  // Per channel, alpha first: how many leading samples of the row being
  // decoded hold their values; `target` in rle.cpp tells what the rest hold.
  std::vector<std::size_t> written;
  // Set by a caller that wants to know about dropped samples; rle_read_header
  // starts each image without one.
  rle_observer* observer = nullptr;
};

rle_decoder_state::rle_decoder_state() : state_(std::make_unique<rle_decoder>()) {}
rle_decoder_state::rle_decoder_state(const rle_decoder_state& other)
    : state_(std::make_unique<rle_decoder>(*other.state_)) {}
rle_decoder_state& rle_decoder_state::operator=(const rle_decoder_state& other) {
  if (this != &other) state_ = std::make_unique<rle_decoder>(*other.state_);
  return *this;
}
rle_decoder_state::rle_decoder_state(rle_decoder_state&& other) noexcept = default;
rle_decoder_state& rle_decoder_state::operator=(rle_decoder_state&& other) noexcept = default;
rle_decoder_state::~rle_decoder_state() = default;

namespace {

constexpr uint8_t kMagic0 = 0x52;
constexpr uint8_t kMagic1 = 0xCC;
constexpr std::size_t kFixedHeaderSize = 15;
constexpr std::size_t kBufferSize = input_buffer::kSize;

constexpr uint8_t kLongOperand = 0x40;
enum opcode : uint8_t {
  kSkipLines = 1,
  kSetColor = 2,
  kSkipPixels = 3,
  kByteData = 5,
  kRunData = 6,
  kEndOfImage = 7,
};
constexpr int kAlphaChannelNumber = 255;

// ---- buffered input ---------------------------------------------------------

// Reads what the input gives into the buffer behind d.end; 0 when the input
// has ended (or failed), which is then remembered.
//
// A stream with a file descriptor is read through it, one read a call: the
// stream's own fread would wait for the whole request, so that an image
// arriving slowly through a pipe could not be decoded (and written) as far
// as it has come. The reader owns the stream from where it starts reading.
std::size_t read_more(rle_decoder& d) {
  uint8_t* const into = d.buffer.data() + d.end;
  const std::size_t room = kBufferSize - d.end;
  const rle_source& source = d.source;
  std::size_t n = 0;
  const int fd = source.from == rle_source_type::descriptor ? source.fd
                 : source.from == rle_source_type::stream   ? fileno(source.stream)
                                                            : -1;
  if (fd >= 0) {
    ssize_t got = 0;
    do {
      got = ::read(fd, into, room);
    } while (got < 0 && errno == EINTR);
    if (got < 0) d.read_errno = errno != 0 ? errno : EIO;
    n = got > 0 ? static_cast<std::size_t>(got) : 0;
  } else if (source.from == rle_source_type::stream) {
    errno = 0;
    n = std::fread(into, 1, room, source.stream);
    if (n == 0 && std::ferror(source.stream)) d.read_errno = errno != 0 ? errno : EIO;
  } else if (source.from == rle_source_type::memory) {
    n = std::min(room, source.memory.size() - d.memory_taken);
    if (n > 0) std::memcpy(into, source.memory.data() + d.memory_taken, n);
    d.memory_taken += n;
  } else if (source.from == rle_source_type::function) {
    std::ptrdiff_t got = 0;
    do {
      errno = 0;
      got = source.read(source.context, into, room);
    } while (got < 0 && errno == EINTR);
    if (got < 0) d.read_errno = errno != 0 ? errno : EIO;
    n = got > 0 ? std::min(static_cast<std::size_t>(got), room) : 0;
  }
  if (n == 0) d.input_ended = true;
  d.end += n;
  return n;
}

// Bytes ready in the buffer, refilling it from `in` when it is drained.
// 0 means the input has ended (or failed).
std::size_t available(rle_decoder& d) {
  if (d.pos < d.end) return d.end - d.pos;
  if (d.input_ended || d.source.from == rle_source_type::none) return 0;
  if (d.buffer.size() != kBufferSize) d.buffer.resize(kBufferSize);
  d.base += d.end;
  d.pos = 0;
  d.end = 0;
  return read_more(d);
}

// Makes at least `count` (at most the buffer's size) unread bytes lie in one
// piece: the unread rest moves to the front and the input fills the buffer up
// behind it. False when the input ends first.
bool refill(rle_decoder& d, std::size_t count) {
  if (d.input_ended || d.source.from == rle_source_type::none) return false;
  if (d.buffer.size() != kBufferSize) d.buffer.resize(kBufferSize);
  std::memmove(d.buffer.data(), d.buffer.data() + d.pos, d.end - d.pos);
  d.base += d.pos;
  d.end -= d.pos;
  d.pos = 0;
  while (d.end < count) {
    if (read_more(d) == 0) return false;
  }
  return true;
}

// The longest fixed part of an instruction: a run with a long count (the
// instruction word, the count, the run's value word).
constexpr std::size_t kLongestFixedPart = 6;

// Makes the fixed part of the instruction at d.pos lie whole in the buffer
// (or as much as the input holds), reading no more than that: an instruction
// that has arrived is decoded without waiting for the next one.
[[gnu::noinline]] void fill_instruction(rle_decoder& d) {
  if (!refill(d, 2)) return;
  const uint8_t opcode = d.buffer[d.pos];
  std::size_t length = 2;
  if ((opcode & kLongOperand) != 0 && opcode != (kLongOperand | kEndOfImage)) length += 2;
  if ((opcode & ~kLongOperand) == kRunData) length += 2;
  refill(d, length);
}

// Hands `count` input bytes to `take(span)` piece by piece; false when the
// input ends first.
template <class Take>
bool consume(rle_decoder& d, std::size_t count, Take&& take) {
  while (count > 0) {
    const std::size_t ready = available(d);
    if (ready == 0) return false;
    const std::size_t n = std::min(ready, count);
    take(std::span<const uint8_t>(d.buffer.data() + d.pos, n));
    d.pos += n;
    count -= n;
  }
  return true;
}

bool skip(rle_decoder& d, std::size_t count) {
  return consume(d, count, [](std::span<const uint8_t>) {});
}

// Reads up to out.size() bytes; returns how many were there.
std::size_t read_some(rle_decoder& d, std::span<uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const std::size_t ready = available(d);
    if (ready == 0) break;
    const std::size_t n = std::min(ready, out.size() - got);
    std::memcpy(out.data() + got, d.buffer.data() + d.pos, n);
    d.pos += n;
    got += n;
  }
  return got;
}

bool read_exact(rle_decoder& d, std::span<uint8_t> out) { return read_some(d, out) == out.size(); }

bool read_word(rle_decoder& d, uint16_t& word) {
  uint8_t b[2];
  if (!read_exact(d, b)) return false;
  word = static_cast<uint16_t>(b[0] | (b[1] << 8));
  return true;
}

uint16_t word_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// ---- header -----------------------------------------------------------------

rle_status read_background(rle_header& h, uint8_t flags) {
  rle_decoder& d = *h.decoder;
  h.background_values.assign(static_cast<std::size_t>(h.ncolors), 0);
  if ((flags & RLE_FLAG_NO_BACKGROUND) != 0 || h.ncolors == 0) {
    return skip(d, 1) ? rle_status::ok : rle_status::truncated_header;
  }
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
  const std::size_t words = static_cast<std::size_t>(h.ncmap) << h.map_length_log2;
  if (!h.keep_colormap) return skip(*h.decoder, words * 2) ? rle_status::ok : rle_status::truncated_header;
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
  if (length % 2 != 0 && !skip(*h.decoder, 1)) return rle_status::truncated_header;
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
  const rle_limits& limit = h.limits;
  const auto width = static_cast<uint64_t>(std::max<int64_t>(rle_width(h), 0));
  const auto height = static_cast<uint64_t>(std::max<int64_t>(rle_height(h), 0));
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
  return d.read_errno != 0 ? rle_status::read_error : status;
}

// ---- scanlines --------------------------------------------------------------

// Where a byte of the buffer lies in the whole input.
uint64_t input_offset(const rle_decoder& d, const uint8_t* at) {
  return d.base + static_cast<uint64_t>(at - d.buffer.data());
}

// Stops decoding for damage at the instruction that begins at input offset
// `offset`. A failed read is what broke the data, whatever the instruction.
void record_damage(rle_decoder& d, uint64_t offset, rle_damage_kind kind) {
  d.finished = true;
  d.damage.found = true;
  d.damage.kind = d.read_errno != 0 ? rle_damage_kind::read_error : kind;
  d.damage.row = d.data_row;
  d.damage.offset = offset;
  d.damage.read_errno = d.read_errno;
}

// An empty pixel: 0, or the channel's background value when the image clears
// to its background; alpha always 0.
uint8_t empty_value(const rle_header& h, int channel) {
  if (h.background_mode != 2 || channel < 0 || channel >= static_cast<int>(h.background_values.size()))
    return 0;
  return static_cast<uint8_t>(std::clamp(h.background_values[static_cast<std::size_t>(channel)], 0, 255));
}

// The selected channel of the row being decoded.
//
// The rule the whole decoder rests on: the samples of channel c below its
// count (written[c + 1]; while the channel is selected, `done`) hold their
// values, and the samples from the count on hold no value yet. Any store may
// write there, a fixed-size block reaching past its instruction's samples
// included, since later data or the end of the row overwrites them. They get
// their empty value only where the data skips past them (reach) or when the
// row is finished (finish_row), so that a sample the data writes is stored
// once, not cleared first and overwritten after.
struct target {
  uint8_t* samples = nullptr;  // null: the selected channel's data is dropped
  std::size_t width = 0;
  std::size_t* written = nullptr;
  std::size_t done = 0;
  uint8_t empty = 0;
};

// Whether the image has `channel`: a colour channel below ncolors, or alpha
// with the alpha flag.
bool has_channel(const rle_header& h, int channel) {
  return channel == RLE_ALPHA ? h.alpha != 0 : channel < h.ncolors;
}

// A SetColor at `set_color` selected a channel whose data is dropped.
[[gnu::noinline]] void observe_selection(const rle_decoder& d, const uint8_t* set_color) {
  d.observer->selected = true;
  d.observer->selected_at = input_offset(d, set_color);
}

// Where the selected channel's data goes: nowhere for a channel the image
// does not have. `set_color` is the SetColor instruction that selected it,
// or null.
target select_target(const rle_header& h, rle_channel_set& row, std::vector<std::size_t>& written,
                     const uint8_t* set_color = nullptr) {
  const int channel = h.decoder->channel;
  const std::span<uint8_t> samples = has_channel(h, channel) ? row[channel] : std::span<uint8_t>();
  if (samples.empty()) {
    if (h.decoder->observer != nullptr && set_color != nullptr) observe_selection(*h.decoder, set_color);
    return {};
  }
  std::size_t& count = written[static_cast<std::size_t>(channel + 1)];
  return {samples.data(), samples.size(), &count, count, empty_value(h, channel)};
}

void deselect(const target& t) {
  if (t.written != nullptr) *t.written = t.done;
}

// Clears what the data skipped over below `first` and counts the samples up
// to `last` as written; the caller stores [first, last) right after.
void reach(target& t, std::size_t first, std::size_t last) {
  if (first > t.done) std::memset(t.samples + t.done, t.empty, first - t.done);
  t.done = std::max(t.done, last);
}

// Most runs and literals are short and go on where their channel's data
// stopped. These are stored as a block of fixed size, a few instructions
// where a call to memset or memcpy costs a dozen or more. The block may reach
// past the instruction's samples, into the part of the row without values
// (see target).
constexpr std::size_t kRunBlock = 16;
constexpr std::size_t kLiteralBlock = 32;

// Whether `count` samples from `column` go on where the target's data
// stopped, with room for a block of `block` samples.
bool continues(const target& t, int64_t column, std::size_t count, std::size_t block) {
  return static_cast<std::size_t>(column) == t.done && count <= block && t.width - t.done >= block;
}

// Gives the samples that still hold no value (see target) their empty value.
void finish_row(const rle_header& h, rle_channel_set& row, const std::vector<std::size_t>& written) {
  for (int c = row.has_alpha() ? RLE_ALPHA : 0; c < row.ncolors(); ++c) {
    const auto rest = row[c].subspan(written[static_cast<std::size_t>(c + 1)]);
    std::fill(rest.begin(), rest.end(), empty_value(h, c));
  }
}

// The part [first, last) of `count` pixels from column `start` (counted from
// the image's left edge) that lies inside a channel of `width` samples.
struct clip {
  std::size_t before = 0;  // pixels left of the image
  std::size_t first = 0;
  std::size_t last = 0;
};

[[gnu::noinline]] clip clip_edges(int64_t start, std::size_t count, std::size_t width) {
  const int64_t stop = start + static_cast<int64_t>(count);
  clip c;
  const int64_t first = std::clamp<int64_t>(start, 0, static_cast<int64_t>(width));
  const int64_t last = std::clamp<int64_t>(stop, first, static_cast<int64_t>(width));
  c.first = static_cast<std::size_t>(first);
  c.last = static_cast<std::size_t>(last);
  c.before = static_cast<std::size_t>(std::clamp<int64_t>(first - start, 0, static_cast<int64_t>(count)));
  if (c.last == c.first) c.before = count;  // nothing lands: all of it is dropped
  return c;
}

inline clip clip_span(int64_t start, std::size_t count, std::size_t width) {
  // A negative start turns into a huge unsigned one, which fails the test too.
  const auto first = static_cast<std::size_t>(start);
  if (first <= width && count <= width - first) return {0, first, first + count};
  return clip_edges(start, count, width);
}

// ---- the observer -------------------------------------------------------------

void add(rle_tally& tally, uint64_t samples, uint64_t offset) {
  if (tally.samples == 0) tally.first = offset;
  tally.samples += samples;
}

// Samples of the selected channel that the decoder drops: `count` of them
// from `column` (from the image's left edge, never negative), given by the
// instruction at input offset `offset`; `literal` holds their values, or is
// null for a run of `value`. Tallied by where they lie in the image, which
// the decoder's row may not cover at all.
void observe_dropped(const rle_header& h, uint64_t offset, int64_t column, std::size_t count,
                     const uint8_t* literal, uint8_t value) {
  const rle_decoder& d = *h.decoder;
  rle_observer& o = *d.observer;
  const int channel = d.channel;
  if (!has_channel(h, channel)) {
    if (o.undeclared.samples == 0) o.undeclared_channel = channel;
    add(o.undeclared, count, o.selected ? o.selected_at : offset);
    return;
  }
  const int64_t width = std::max<int64_t>(rle_width(h), 0);
  const std::size_t inside =
      d.data_row > h.y_last ? 0 : static_cast<std::size_t>(std::clamp<int64_t>(width - column, 0, count));
  if (inside < count) add(o.outside, count - inside, offset);
  if (inside == 0) return;
  if (d.data_row != o.last_row_with_data) {
    o.last_row_with_data = d.data_row;
    ++o.rows_with_data;
  }
  if (channel == RLE_ALPHA || o.value_limit > 255) return;
  const int limit = o.value_limit;
  const std::size_t beyond = literal != nullptr
                                 ? static_cast<std::size_t>(std::count_if(
                                       literal, literal + inside, [limit](uint8_t v) { return v >= limit; }))
                                 : (value >= limit ? inside : 0);
  if (beyond > 0) add(o.beyond_limit, beyond, offset);
}

// Where the run or literal of `count` samples whose value or samples begin
// at `values` in the buffer begins. Its instruction word lies right before
// `values` (short form: opcode, count - 1) or the operand word does (long
// form, opcode two bytes earlier); the two cannot be confused, as the
// operand word of a long form would have to hold count - 1 in its high byte
// and the opcode in its low byte.
const uint8_t* instruction_before(const uint8_t* values, uint8_t code, std::size_t count) {
  const bool short_form = values[-2] == code && values[-1] == count - 1;
  return values - (short_form ? 2 : 4);
}

// clip_edges for a run (`run`: its value at `values`) or a literal (its
// samples from `values`) of the buffer, whose samples that do
// not land the observer is told of. It takes no more from the decoding loop
// than what the loop holds anyway, so that the loop stays as fast.
[[gnu::noinline]] clip clip_observed(const rle_header& h, const uint8_t* values, bool run, int64_t column,
                                     std::size_t count, std::size_t width) {
  const clip c = clip_edges(column, count, width);
  if (h.decoder->observer == nullptr) return c;
  const uint8_t* const instruction = instruction_before(values, run ? kRunData : kByteData, count);
  const uint64_t offset = input_offset(*h.decoder, instruction);
  const uint8_t* const literal = run ? nullptr : values;
  const std::size_t landed = c.last - c.first;
  if (c.before > 0) observe_dropped(h, offset, column, c.before, literal, values[0]);
  const std::size_t after = c.before + landed;
  if (after < count) {
    observe_dropped(h, offset, column + static_cast<int64_t>(after), count - after,
                    run ? nullptr : literal + after, values[0]);
  }
  return c;
}

// clip_span for the run or the literal at `values`, for the observer.
inline clip clip_span(const rle_header& h, const uint8_t* values, bool run, int64_t start, std::size_t count,
                      std::size_t width) {
  const auto first = static_cast<std::size_t>(start);
  if (first <= width && count <= width - first) return {0, first, first + count};
  return clip_observed(h, values, run, start, count, width);
}

// What became of a literal that byte_data_across took.
struct literal_outcome {
  std::size_t done = 0;  // the target's count afterwards
  bool whole = false;    // the input held all of it, filler included
  uint64_t start = 0;    // input offset of its instruction, for damage
};

// A literal of `count` samples from `column` whose bytes run past the
// buffered input, taken piece by piece as the buffer refills; `instruction`
// is where the instruction began in the buffer. Rare, and out of line so
// that the loop stays short. Takes the target by value, for the reason
// given at `leave`.
[[gnu::noinline]] literal_outcome byte_data_across(rle_header& h, target t, const uint8_t* instruction,
                                                   int64_t column, std::size_t count) {
  rle_decoder& d = *h.decoder;
  const uint64_t start = input_offset(d, instruction);  // before the buffer moves
  const clip c = clip_span(column, count, t.width);
  uint8_t* const out = t.samples + c.first;
  std::size_t stored = 0;
  const auto store = [&](std::span<const uint8_t> piece) {
    std::memcpy(out + stored, piece.data(), piece.size());
    stored += piece.size();
  };
  // The dropped samples from `from` on, piece by piece, for the observer.
  const auto dropped = [&](std::size_t from) {
    return [&, at = column + static_cast<int64_t>(from)](std::span<const uint8_t> piece) mutable {
      if (d.observer != nullptr) observe_dropped(h, start, at, piece.size(), piece.data(), 0);
      at += static_cast<int64_t>(piece.size());
    };
  };
  const std::size_t landed = c.last - c.first;
  const std::size_t after = count - c.before - landed;
  const bool whole = consume(d, c.before, dropped(0)) && consume(d, landed, store) &&
                     consume(d, after, dropped(c.before + landed)) && skip(d, count % 2);
  if (stored > 0) reach(t, c.first, c.first + stored);
  return {t.done, whole, start};
}

// Hands decode_instructions' state back to the decoder. Takes the target by
// value: had the loop's target its address taken, it could no longer stay in
// registers.
void leave(rle_header& h, target t, const uint8_t* at, int64_t column) {
  deselect(t);
  h.decoder->pos = static_cast<std::size_t>(at - h.decoder->buffer.data());
  h.decoder->x = h.x_first + column;
}

// The image ended at its EOF instruction; `after` is the byte after it. The
// next two bytes are looked at, not taken: when they begin another image's
// header, rle_read_header reads them from there. Once an image, and cold:
// the reading it may do would otherwise cost the loop registers.
[[gnu::cold, gnu::noinline]] void leave_at_eof(rle_header& h, target t, const uint8_t* after,
                                               int64_t column) {
  leave(h, t, after, column);
  rle_decoder& d = *h.decoder;
  d.finished = true;
  if (d.end - d.pos < 2) refill(d, 2);
  d.next_image = d.end - d.pos >= 2 && d.buffer[d.pos] == kMagic0 && d.buffer[d.pos + 1] == kMagic1;
}

// The instruction at input offset `offset` is cut short or unknown.
[[gnu::cold, gnu::noinline]] void leave_damaged(rle_header& h, target t, const uint8_t* at, int64_t column,
                                                uint64_t offset, rle_damage_kind kind) {
  leave(h, t, at, column);
  record_damage(*h.decoder, offset, kind);
}

// Tallied samples that go past the column up to which the decoder need not
// tell of them: `count` of them from `column`, of the run (`run`: its value
// at `values`) or the literal (its samples from `values`) in the buffer.
// Returns that column for later samples of the selected channel in the row:
// the image's right edge once the row is counted, if the samples' values do
// not matter; otherwise 0, so that every sample is told. Samples that all
// fell outside count no row: a SkipLines 0 sends the column back inside the
// same row, where the next sample must still be told.
[[gnu::noinline]] int64_t tally(const rle_header& h, const uint8_t* values, bool run, int64_t column,
                                std::size_t count) {
  const rle_decoder& d = *h.decoder;
  const uint8_t* const instruction = instruction_before(values, run ? kRunData : kByteData, count);
  observe_dropped(h, input_offset(d, instruction), column, count, run ? nullptr : values, values[0]);
  const int channel = d.channel;
  const bool plain = channel == RLE_ALPHA || d.observer->value_limit > 255;
  const bool counted = d.observer->last_row_with_data == d.data_row;
  if (!has_channel(h, channel) || !plain || !counted || d.data_row > h.y_last) return 0;
  return std::max<int64_t>(rle_width(h), 0);
}

// The runs and literals that begin at `p`, passed over as long as none of
// their samples needs telling (up to `told_up_to`, see tally) and each lies
// whole before `end`: only the column moves. A validator's reading is mostly
// this. The short forms only; anything else is left to the decoding loop.
const uint8_t* pass_untold(const uint8_t* p, const uint8_t* end, int64_t& column, int64_t told_up_to) {
  int64_t room = told_up_to - column;  // samples that may still pass untold
  while (end - p >= 4) {
    const int64_t count = int64_t{p[1]} + 1;
    if (count > room) break;
    if (p[0] == kRunData) {
      p += 4;
    } else if (p[0] == kByteData) {
      const int64_t length = 2 + count + (count & 1);  // with the filler byte
      if (end - p < length) break;
      p += length;
    } else {
      break;
    }
    room -= count;
  }
  column = told_up_to - room;
  return p;
}

// What decode_instructions does with the samples: stores them into the row,
// or, for the observer, only tallies those that land in the image (the rest
// take the way of dropped samples, as when stored).
enum class samples { stored, tallied };

// Decodes instructions into `row` until the row is finished. The loop keeps
// its input position, column and target in locals, which stores into the row
// cannot alias, so that they stay in registers.
template <samples kSamples>
void decode_instructions(rle_header& h, rle_channel_set& row, std::vector<std::size_t>& written) {
  constexpr bool kTallied = kSamples == samples::tallied;
  rle_decoder& d = *h.decoder;
  constexpr rle_damage_kind kCut = rle_damage_kind::cut_instruction;
  // Tallied: the column up to which samples of the selected channel need not
  // be told of (see tally); the target stays empty.
  int64_t told_up_to = 0;
  const auto select = [&](const uint8_t* set_color) {
    if constexpr (kTallied) {
      told_up_to = 0;
      if (!has_channel(h, d.channel) && set_color != nullptr) observe_selection(d, set_color);
      return target{};
    } else {
      return select_target(h, row, written, set_color);
    }
  };
  target t = select(nullptr);
  const uint8_t* p = d.buffer.data() + d.pos;
  const uint8_t* end = d.buffer.data() + d.end;
  int64_t column = d.x - h.x_first;  // from the image's left edge

  const auto left = [&] { return static_cast<std::size_t>(end - p); };
  // Around the buffered-input helpers, which work on d.pos.
  const auto hand_over = [&] { d.pos = static_cast<std::size_t>(p - d.buffer.data()); };
  const auto take_back = [&] {
    p = d.buffer.data() + d.pos;
    end = d.buffer.data() + d.end;
  };

  for (;;) {
    // Unless the input has ended, the fixed part of the instruction is then
    // in the buffer.
    if (left() < kLongestFixedPart && !d.input_ended) {
      hand_over();
      fill_instruction(d);
      take_back();
    }
    const uint8_t* const instruction = p;  // where damage is reported
    if (left() < 2) {
      // A file cut between two instructions looks like an image that ends
      // there; only its end mark tells an intact image.
      const rle_damage_kind kind = p == end ? rle_damage_kind::no_end_mark : kCut;
      return leave_damaged(h, t, p, column, input_offset(d, instruction), kind);
    }
    const uint8_t opcode = p[0];
    std::size_t operand = p[1];
    p += 2;
    if ((opcode & kLongOperand) != 0) {
      // The end of an image is two bytes in either form.
      if (opcode == (kLongOperand | kEndOfImage)) return leave_at_eof(h, t, p, column);
      if (left() < 2) return leave_damaged(h, t, p, column, input_offset(d, instruction), kCut);
      operand = word_at(p);
      p += 2;
    }
    const auto code = static_cast<uint8_t>(opcode & ~kLongOperand);

    // Runs are by far the most frequent instruction.
    if (code == kRunData) {
      if (left() < 2) return leave_damaged(h, t, p, column, input_offset(d, instruction), kCut);
      const uint8_t value = p[0];  // the word's high byte is unused
      p += 2;
      const std::size_t count = operand + 1;
      if constexpr (kTallied) {
        const int64_t stop = column + static_cast<int64_t>(count);
        if (stop > told_up_to) told_up_to = tally(h, p - 2, true, column, count);
        column = stop;
        p = pass_untold(p, end, column, told_up_to);
        continue;
      } else if (continues(t, column, count, kRunBlock)) {
        const uint64_t pattern = value * uint64_t{0x0101010101010101};
        std::memcpy(t.samples + t.done, &pattern, sizeof pattern);
        std::memcpy(t.samples + t.done + sizeof pattern, &pattern, sizeof pattern);
        t.done += count;
        // The same as adding count to the column, which stood at t.done;
        // said so, the two share a register.
        column = static_cast<int64_t>(t.done);
        continue;
      } else {
        const clip c = clip_span(h, p - 2, true, column, count, t.width);
        if (c.first < c.last) {
          reach(t, c.first, c.last);
          std::memset(t.samples + c.first, value, c.last - c.first);
        }
      }
      column += static_cast<int64_t>(count);
      continue;
    }
    switch (code) {
      case kByteData: {
        const std::size_t count = operand + 1;
        const std::size_t length = count + count % 2;  // with the filler byte
        if constexpr (kTallied) {
          if (left() < length) {
            // Every sample of it to the observer, which tells where it lies.
            hand_over();
            const literal_outcome taken = byte_data_across(h, target{}, instruction, column, count);
            take_back();
            column += static_cast<int64_t>(count);
            if (!taken.whole) return leave_damaged(h, t, p, column, taken.start, kCut);
            break;
          }
          if (column + static_cast<int64_t>(count) > told_up_to)
            told_up_to = tally(h, p, false, column, count);
          column += static_cast<int64_t>(count);
          p = pass_untold(p + length, end, column, told_up_to);
          break;
        }
        if (continues(t, column, count, kLiteralBlock) && left() >= kLiteralBlock) {
          std::memcpy(t.samples + t.done, p, kLiteralBlock);
          t.done += count;
          column += static_cast<int64_t>(count);
          p += length;
          break;
        }
        if (left() < length) {
          hand_over();
          const literal_outcome taken = byte_data_across(h, t, instruction, column, count);
          take_back();
          t.done = taken.done;
          column += static_cast<int64_t>(count);
          if (!taken.whole) return leave_damaged(h, t, p, column, taken.start, kCut);
          break;
        }
        const clip c = clip_span(h, p, false, column, count, t.width);
        if (c.first < c.last) {
          reach(t, c.first, c.last);
          std::memcpy(t.samples + c.first, p + c.before, c.last - c.first);
        }
        column += static_cast<int64_t>(count);
        p += length;
        break;
      }
      case kSkipPixels:
        column += static_cast<int64_t>(operand);
        break;
      case kSetColor:
        deselect(t);
        d.channel = operand == kAlphaChannelNumber ? RLE_ALPHA : static_cast<int>(operand);
        column = 0;
        t = select(instruction);
        break;
      case kSkipLines:
        d.data_row += static_cast<int64_t>(operand);
        column = 0;
        if (operand != 0) return leave(h, t, p, column);
        break;
      case kEndOfImage:
        return leave_at_eof(h, t, p, column);
      default:
        return leave_damaged(h, t, p, column, input_offset(d, instruction), rle_damage_kind::unknown_opcode);
    }
  }
}

}  // namespace

// ---- channel sets -------------------------------------------------------------

namespace {

constexpr std::size_t kLargePage = rle_large_page;

// Samples per set, or nothing when the count does not fit in memory.
std::optional<std::size_t> samples_per_set(int64_t width, int64_t ncolors, bool has_alpha) {
  const uint64_t channels = static_cast<uint64_t>(std::max<int64_t>(ncolors, 0)) + (has_alpha ? 1 : 0);
  const uint64_t columns = static_cast<uint64_t>(std::max<int64_t>(width, 0));
  if (channels != 0 && columns > SIZE_MAX / channels) return std::nullopt;
  return static_cast<std::size_t>(columns * channels);
}

// Uninitialised memory for samples: rle_getrow defines every sample of a
// row, so zeroing it first would only write the image twice.
std::shared_ptr<uint8_t[]> sample_block(std::size_t bytes) {
  rle_block block = rle_large_block(bytes);
  if (!block) throw std::bad_alloc();
  return std::shared_ptr<uint8_t[]>(std::move(block));
}

}  // namespace

rle_channel_set::rle_channel_set(int32_t width, int32_t ncolors, bool has_alpha)
    : width_(std::max(width, 0)), ncolors_(std::max(ncolors, 0)), has_alpha_(has_alpha) {
  const std::optional<std::size_t> size = samples_per_set(width, ncolors, has_alpha);
  if (!size) throw std::bad_alloc();
  block_ = sample_block(*size);
  samples_ = block_.get();
}

rle_channel_set::rle_channel_set(int32_t width, int32_t ncolors, bool has_alpha,
                                 std::shared_ptr<uint8_t[]> block, uint8_t* samples)
    : block_(std::move(block)),
      samples_(samples),
      width_(std::max(width, 0)),
      ncolors_(std::max(ncolors, 0)),
      has_alpha_(has_alpha) {}

rle_channel_set::rle_channel_set(const rle_channel_set& other)
    : rle_channel_set(other.width_, other.ncolors_, other.has_alpha_) {
  if (size() > 0) std::memcpy(samples_, other.samples_, size());
}

rle_channel_set& rle_channel_set::operator=(const rle_channel_set& other) {
  if (this != &other) *this = rle_channel_set(other);
  return *this;
}

rle_channel_set::rle_channel_set(rle_channel_set&& other) noexcept
    : block_(std::move(other.block_)),
      samples_(std::exchange(other.samples_, nullptr)),
      width_(std::exchange(other.width_, 0)),
      ncolors_(std::exchange(other.ncolors_, 0)),
      has_alpha_(std::exchange(other.has_alpha_, false)) {}

rle_channel_set& rle_channel_set::operator=(rle_channel_set&& other) noexcept {
  block_ = std::move(other.block_);
  samples_ = std::exchange(other.samples_, nullptr);
  width_ = std::exchange(other.width_, 0);
  ncolors_ = std::exchange(other.ncolors_, 0);
  has_alpha_ = std::exchange(other.has_alpha_, false);
  return *this;
}

std::size_t rle_channel_set::size() const {
  return static_cast<std::size_t>(width_) * static_cast<std::size_t>(ncolors_ + (has_alpha_ ? 1 : 0));
}

std::span<uint8_t> rle_channel_set::operator[](int channel) {
  const bool valid = channel == RLE_ALPHA ? has_alpha_ : (channel >= 0 && channel < ncolors_);
  if (!valid) return {};
  const std::size_t slot = static_cast<std::size_t>(channel + (has_alpha_ ? 1 : 0));
  return {samples_ + slot * static_cast<std::size_t>(width_), static_cast<std::size_t>(width_)};
}

std::span<const uint8_t> rle_channel_set::operator[](int channel) const {
  return const_cast<rle_channel_set&>(*this)[channel];
}

// ---- the library's interface ---------------------------------------------------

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

rle_status rle_read_header(rle_header& h) {
  restart(*h.decoder, h.source.from != rle_source_type::none ? h.source : rle_source_stream(h.input_stream));
  rle_decoder& d = *h.decoder;

  // Kept for a message about what the input is instead.
  std::array<uint8_t, kFixedHeaderSize>& fixed = d.header_start;
  const std::size_t got = read_some(d, fixed);
  d.header_start_size = got;
  if (got == 0) return input_failure(d, rle_status::empty_input);
  if (fixed[0] != kMagic0 || (got >= 2 && fixed[1] != kMagic1)) return rle_status::not_rle;
  if (got < kFixedHeaderSize) return input_failure(d, rle_status::truncated_header);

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
  h.background_mode = (flags & RLE_FLAG_NO_BACKGROUND) != 0 ? 0 : (flags & RLE_FLAG_CLEAR_FIRST) != 0 ? 2 : 1;
  h.background_values.assign(static_cast<std::size_t>(h.ncolors), 0);
  h.colormap.clear();
  h.comment_texts.clear();

  if (h.pixelbits != 8) return rle_status::bad_pixelbits;
  if (h.map_length_log2 > RLE_MAX_MAP_LENGTH_LOG2) return rle_status::bad_map_length;
  d.exceeded = over_limit(h);
  if (d.exceeded != rle_limit::none) return rle_status::over_limit;

  // The colormap and the comments grow with what the input holds, which a
  // process short of memory may not have room for.
  rle_status status = rle_status::ok;
  try {
    d.lacking = "memory for the background values";
    status = read_background(h, flags);
    d.lacking = "memory for the colormap";
    if (status == rle_status::ok) status = read_colormap(h);
    d.lacking = "memory for the comments";
    if (status == rle_status::ok && (flags & RLE_FLAG_COMMENT) != 0) status = read_comments(h);
    d.lacking = nullptr;
  } catch (const std::bad_alloc&) {
    return rle_status::out_of_memory;
  }
  if (status != rle_status::ok) return input_failure(d, status);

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

int rle_row_alloc(const rle_header& header, rle_channel_set& where) {
  const int64_t width = rle_width(header);
  if (width < 0 || header.ncolors < 0) return -1;
  try {
    where = rle_channel_set(static_cast<int32_t>(width), header.ncolors, header.alpha != 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int rle_rows_alloc(const rle_header& header, std::span<rle_channel_set> rows) {
  const int64_t width = rle_width(header);
  if (width < 0 || header.ncolors < 0) return -1;
  const auto columns = static_cast<int32_t>(width);
  const std::optional<std::size_t> per_set = samples_per_set(columns, header.ncolors, header.alpha != 0);
  if (!per_set || (!rows.empty() && *per_set > SIZE_MAX / rows.size())) return -1;
  try {
    const std::shared_ptr<uint8_t[]> block = sample_block(*per_set * rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i] =
          rle_channel_set(columns, header.ncolors, header.alpha != 0, block, block.get() + i * *per_set);
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

uint64_t rle_rows_bytes(const rle_header& header, uint64_t count) {
  const auto width = static_cast<uint64_t>(std::max<int64_t>(rle_width(header), 0));
  const auto channels = static_cast<uint64_t>(std::max(header.ncolors, 0)) + (header.alpha != 0 ? 1 : 0);
  // At most 65536 x 256 samples a row: no overflow for any count of rows
  // below 2^40.
  const uint64_t bytes = width * channels * count;
  if (bytes < kLargePage) return bytes;
  // The alignment may cost up to a large page more in front.
  return (bytes + kLargePage - 1) / kLargePage * kLargePage + kLargePage;
}

int32_t rle_getrow(rle_header& h, rle_channel_set& row) {
  rle_decoder& d = *h.decoder;
  const int64_t y = d.next_row++;
  // A row that no data reaches is finished with nothing written: empty.
  std::vector<std::size_t>& written = d.written;
  written.assign(static_cast<std::size_t>(row.ncolors()) + 1, 0);
  if (!d.finished && d.data_row == y && y <= h.y_last) decode_instructions<samples::stored>(h, row, written);
  finish_row(h, row, written);
  return static_cast<int32_t>(std::min<int64_t>(y, INT32_MAX));
}

int64_t rle_skip_rows_without_data(rle_header& h) {
  rle_decoder& d = *h.decoder;
  const int64_t next_with_data = d.finished || d.data_row > h.y_last ? int64_t{h.y_last} + 1 : d.data_row;
  d.next_row = std::max(d.next_row, next_with_data);
  return d.next_row;
}

bool rle_row_has_data(const rle_header& h) {
  const std::vector<std::size_t>& written = h.decoder->written;
  return std::any_of(written.begin(), written.end(), [](std::size_t count) { return count > 0; });
}

void rle_skip_image(rle_header& h) {
  // A row without channels drops all the data. Every call goes on up to the
  // next SkipLines, so the calls are as many as the instructions read, not
  // as the rows those skip. An observer has the samples tallied instead,
  // which finds what it wants to know without a call for each sample.
  rle_channel_set nowhere;
  std::vector<std::size_t> written(1, 0);
  if (h.decoder->observer != nullptr) {
    while (!h.decoder->finished) decode_instructions<samples::tallied>(h, nowhere, written);
  } else {
    while (!h.decoder->finished) decode_instructions<samples::stored>(h, nowhere, written);
  }
}

rle_status rle_next_image(rle_header& h) {
  const rle_source source =
      h.source.from != rle_source_type::none ? h.source : rle_source_stream(h.input_stream);
  const rle_decoder& d = *h.decoder;
  if (d.image_number > 0 && rle_same_source(d.source, source)) {
    const rle_image_end end = rle_end_image(h);
    if (end.damage.found || !end.next_image) return rle_status::no_more_images;
  }
  return rle_read_header(h);
}

rle_image_end rle_end_image(rle_header& h) {
  rle_skip_image(h);
  const rle_decoder& d = *h.decoder;
  rle_image_end end;
  end.damage = d.damage;
  end.next_image = d.next_image;
  end.trailing = !d.damage.found && !d.next_image && d.pos < d.end;
  end.offset = d.damage.found ? d.damage.offset : d.base + d.pos;
  return end;
}

const rle_damage& rle_damage_so_far(const rle_header& h) { return h.decoder->damage; }

rle_input_state rle_input(const rle_header& h) {
  const rle_decoder& d = *h.decoder;
  return {d.base + d.pos, d.base + d.end, d.input_ended, d.read_errno};
}

void rle_observe(rle_header& h, rle_observer* observer) { h.decoder->observer = observer; }

std::size_t rle_utf8_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[at + k]);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

rle_text_piece rle_piece_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7F) return {1, true};
  if (byte < 0x80) return {1, false};
  const std::size_t length = rle_utf8_length(text, at);
  if (length == 0) return {1, true};
  return {length, byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0};
}

void rle_row_free(const rle_header&, rle_channel_set& row) { row = rle_channel_set(); }

// ---- sources -------------------------------------------------------------------

rle_source rle_source_stream(FILE* stream) {
  rle_source s;
  if (stream != nullptr) {
    s.from = rle_source_type::stream;
    s.stream = stream;
  }
  return s;
}

rle_source rle_source_descriptor(int fd) {
  rle_source s;
  if (fd >= 0) {
    s.from = rle_source_type::descriptor;
    s.fd = fd;
  }
  return s;
}

rle_source rle_source_memory(std::span<const uint8_t> bytes) {
  rle_source s;
  s.from = rle_source_type::memory;
  s.memory = bytes;
  return s;
}

rle_source rle_source_function(rle_read_function read, void* context) {
  rle_source s;
  if (read != nullptr) {
    s.from = rle_source_type::function;
    s.read = read;
    s.context = context;
  }
  return s;
}

bool rle_same_source(const rle_source& a, const rle_source& b) {
  return a.from == b.from && a.stream == b.stream && a.fd == b.fd && a.memory.data() == b.memory.data() &&
         a.memory.size() == b.memory.size() && a.read == b.read && a.context == b.context;
}

// ---- what callers derive from a header ----------------------------------------

int64_t rle_width(const rle_header& h) { return int64_t{h.x_last} - h.x_first + 1; }

int64_t rle_height(const rle_header& h) { return int64_t{h.y_last} - h.y_first + 1; }

bool rle_has_background_values(const rle_header& h) {
  return (h.flags & RLE_FLAG_NO_BACKGROUND) == 0 && h.ncolors > 0;
}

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

int32_t rle_map_length(const rle_header& h) {
  return h.map_length_log2 >= 0 && h.map_length_log2 < 31 ? int32_t{1} << h.map_length_log2 : 0;
}

uint8_t rle_map_value(std::span<const uint16_t> colormap, int32_t map_length, int channel, int32_t sample) {
  if (sample < 0 || sample >= map_length || channel < 0) return 0;
  const std::size_t entry = static_cast<std::size_t>(channel) * static_cast<std::size_t>(map_length) +
                            static_cast<std::size_t>(sample);
  return entry < colormap.size() ? static_cast<uint8_t>(colormap[entry] >> 8) : 0;
}

std::array<rle_map_table, 3> rle_map_tables(std::span<const uint16_t> colormap, int32_t map_length) {
  std::array<rle_map_table, 3> tables{};
  for (int k = 0; k < 3; ++k) {
    for (int v = 0; v < 256; ++v) tables[k][v] = rle_map_value(colormap, map_length, k, v);
  }
  return tables;
}

int32_t rle_sample_limit(const rle_header& h) {
  const std::optional<image_kind> kind = rle_kind_of(h).kind;
  return kind && rle_is_mapped(*kind) && h.map_length_log2 < 8 ? rle_map_length(h) : 256;
}

std::string rle_damage_text(const rle_damage& damage) {
  switch (damage.kind) {
    case rle_damage_kind::cut_instruction:
      return "input ends inside an instruction";
    case rle_damage_kind::no_end_mark:
      return "input ends before the image's end mark";
    case rle_damage_kind::unknown_opcode:
      return "unknown instruction";
    case rle_damage_kind::read_error:
      return std::string("read error: ") + std::strerror(damage.read_errno);
  }
  return "damaged";
}

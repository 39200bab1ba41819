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
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "rle.h"
#include "rle_decoder.h"

using namespace rle_detail;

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

// What the decoder needs could not be had: the data is read no further, as
// after a failed read (ENOMEM), and the row is left empty, so that the lack
// reaches the caller as damage rather than as an exception.
[[gnu::cold, gnu::noinline]] void lack_memory(rle_header& h, rle_channel_set& row) {
  rle_decoder& d = *h.decoder;
  d.input_ended = true;
  if (d.read_errno == 0) d.read_errno = ENOMEM;
  if (!d.finished) record_damage(d, d.base + d.pos, rle_damage_kind::read_error);
  d.written.clear();
  for (int c = row.has_alpha() ? RLE_ALPHA : 0; c < row.ncolors(); ++c) {
    const std::span<uint8_t> samples = row[c];
    std::fill(samples.begin(), samples.end(), empty_value(h, c));
  }
}

}  // namespace

clip rle_detail::clip_edges(int64_t start, std::size_t count, std::size_t width) {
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

namespace {

inline clip clip_span(int64_t start, std::size_t count, std::size_t width) {
  // A negative start turns into a huge unsigned one, which fails the test too.
  const auto first = static_cast<std::size_t>(start);
  if (first <= width && count <= width - first) return {0, first, first + count};
  return clip_edges(start, count, width);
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

int32_t rle_getrow(rle_header& h, rle_channel_set& row) {
  rle_decoder& d = *h.decoder;
  const int64_t y = d.next_row++;
  // A row that no data reaches is finished with nothing written: empty.
  std::vector<std::size_t>& written = d.written;
  try {
    written.assign(static_cast<std::size_t>(row.ncolors()) + 1, 0);
  } catch (const std::bad_alloc&) {
    lack_memory(h, row);
    return static_cast<int32_t>(std::min<int64_t>(y, INT32_MAX));
  }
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
  std::vector<std::size_t> written;
  try {
    written.assign(1, 0);
  } catch (const std::bad_alloc&) {
    lack_memory(h, nowhere);
    return;
  }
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

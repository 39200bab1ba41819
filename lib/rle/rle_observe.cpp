// The observer: what a validator learns of the samples the decoder drops.
#include <algorithm>

#include "rle.h"
#include "rle_decoder.h"

namespace rle_detail {

namespace {

void add(rle_tally& tally, uint64_t samples, uint64_t offset) {
  if (tally.samples == 0) tally.first = offset;
  tally.samples += samples;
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

}  // namespace

// A SetColor at `set_color` selected a channel whose data is dropped.
[[gnu::noinline]] void observe_selection(const rle_decoder& d, const uint8_t* set_color) {
  d.observer->selected = true;
  d.observer->selected_at = input_offset(d, set_color);
}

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

}  // namespace rle_detail

void rle_observe(rle_header& h, rle_observer* observer) { h.decoder->observer = observer; }

// The reader's private parts, shared by its source files: the decoding
// state a header record owns, the buffered input under it, and what the
// decoder and the observer both use. Not for callers of the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "rle.h"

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
#if defined(__cpp_lib_smart_ptr_for_overwrite)
    if (!bytes_) bytes_ = std::make_unique_for_overwrite<uint8_t[]>(kSize);
#else
    // A standard library without it (emscripten's) zeroes the bytes.
    if (!bytes_) bytes_ = std::make_unique<uint8_t[]>(kSize);
#endif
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
  // decoded hold their values; `target` in rle_decode.cpp tells what the rest hold.
  std::vector<std::size_t> written;
  // Set by a caller that wants to know about dropped samples; rle_read_header
  // starts each image without one.
  rle_observer* observer = nullptr;
};

namespace rle_detail {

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

// ---- buffered input (rle_input.cpp) ---------------------------------------------

// Bytes ready in the buffer, refilling it from the source when it is
// drained. 0 means the input has ended (or failed).
std::size_t available(rle_decoder& d);

// Makes at least `count` (at most the buffer's size) unread bytes lie in one
// piece: the unread rest moves to the front and the input fills the buffer up
// behind it. False when the input ends first.
bool refill(rle_decoder& d, std::size_t count);

// The longest fixed part of an instruction: a run with a long count (the
// instruction word, the count, the run's value word).
constexpr std::size_t kLongestFixedPart = 6;

// Makes the fixed part of the instruction at d.pos lie whole in the buffer
// (or as much as the input holds), reading no more than that: an instruction
// that has arrived is decoded without waiting for the next one.
[[gnu::noinline]] void fill_instruction(rle_decoder& d);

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

bool skip(rle_decoder& d, std::size_t count);

// Reads up to out.size() bytes; returns how many were there.
std::size_t read_some(rle_decoder& d, std::span<uint8_t> out);

bool read_exact(rle_decoder& d, std::span<uint8_t> out);

bool read_word(rle_decoder& d, uint16_t& word);

inline uint16_t word_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Where a byte of the buffer lies in the whole input.
inline uint64_t input_offset(const rle_decoder& d, const uint8_t* at) {
  return d.base + static_cast<uint64_t>(at - d.buffer.data());
}

// ---- shared by the decoder (rle_decode.cpp) and the observer (rle_observe.cpp) --

// Whether the image has `channel`: a colour channel below ncolors, or alpha
// with the alpha flag.
inline bool has_channel(const rle_header& h, int channel) {
  return channel == RLE_ALPHA ? h.alpha != 0 : channel < h.ncolors;
}

// The part [first, last) of `count` pixels from column `start` (counted from
// the image's left edge) that lies inside a channel of `width` samples.
struct clip {
  std::size_t before = 0;  // pixels left of the image
  std::size_t first = 0;
  std::size_t last = 0;
};

[[gnu::noinline]] clip clip_edges(int64_t start, std::size_t count, std::size_t width);

// A SetColor at `set_color` selected a channel whose data is dropped.
[[gnu::noinline]] void observe_selection(const rle_decoder& d, const uint8_t* set_color);

// Samples of the selected channel that the decoder drops: `count` of them
// from `column` (from the image's left edge, never negative), given by the
// instruction at input offset `offset`; `literal` holds their values, or is
// null for a run of `value`. Tallied by where they lie in the image, which
// the decoder's row may not cover at all.
void observe_dropped(const rle_header& h, uint64_t offset, int64_t column, std::size_t count,
                     const uint8_t* literal, uint8_t value);

// clip_edges for a run (`run`: its value at `values`) or a literal (its
// samples from `values`) of the buffer, whose samples that do
// not land the observer is told of. It takes no more from the decoding loop
// than what the loop holds anyway, so that the loop stays as fast.
[[gnu::noinline]] clip clip_observed(const rle_header& h, const uint8_t* values, bool run, int64_t column,
                                     std::size_t count, std::size_t width);

// Tallied samples that go past the column up to which the decoder need not
// tell of them: `count` of them from `column`, of the run (`run`: its value
// at `values`) or the literal (its samples from `values`) in the buffer.
// Returns that column for later samples of the selected channel in the row:
// the image's right edge once the row is counted, if the samples' values do
// not matter; otherwise 0, so that every sample is told. Samples that all
// fell outside count no row: a SkipLines 0 sends the column back inside the
// same row, where the next sample must still be told.
[[gnu::noinline]] int64_t tally(const rle_header& h, const uint8_t* values, bool run, int64_t column,
                                std::size_t count);

}  // namespace rle_detail

/*
 * Turns a header description and a series of instruction calls into the bytes of an RLE file,
 * words low byte first. A builder starts its buffer with the header's bytes and its instruction
 * calls append to that buffer, so they must be made in file order. Instructions with an operand go
 * through op(), which chooses the short or long form, and sample data is padded to an even length.
 * encode() sits on top: it checks a planar image, makes the header agree with it and sends the
 * rows through put_row(), which splits them into runs and literals. Input that cannot be encoded
 * throws, while write_file() reports failure by returning false.
 */
#include "rle_build.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace rlefix {
namespace {

constexpr uint8_t op_skip_lines = 1;
constexpr uint8_t op_set_color = 2;
constexpr uint8_t op_skip_pixels = 3;
constexpr uint8_t op_byte_data = 5;
constexpr uint8_t op_run_data = 6;
constexpr uint8_t op_eof = 7;
constexpr uint8_t long_bit = 0x40;

constexpr unsigned max_count = 65536;  // count - 1 must fit in a word

// Writes the low 16 bits and drops the rest, so callers check the range first where a larger value
// is possible.
void put_word(std::vector<uint8_t>& out, unsigned w) {
  out.push_back(static_cast<uint8_t>(w & 0xFF));
  out.push_back(static_cast<uint8_t>((w >> 8) & 0xFF));
}

}  // namespace

std::vector<uint8_t> header_bytes(const header_spec& spec) {
  std::vector<uint8_t> out;
  put_word(out, 0xCC52);
  put_word(out, static_cast<uint16_t>(spec.xpos));
  put_word(out, static_cast<uint16_t>(spec.ypos));
  put_word(out, spec.xsize);
  put_word(out, spec.ysize);
  out.push_back(spec.flags);
  out.push_back(spec.ncolors);
  out.push_back(spec.pixelbits);
  out.push_back(spec.ncmap);
  out.push_back(spec.cmaplen);

  // The fixed part is 15 bytes, so an even number of background values needs a filler to end on an
  // even offset: 2 colours give 15 + 2 + 1 = 18, and 3 give 15 + 3 = 18.
  if (!(spec.flags & NO_BACKGROUND) && spec.ncolors > 0) {
    for (size_t c = 0; c < spec.ncolors; ++c)
      out.push_back(c < spec.background.size() ? spec.background[c] : 0);
    if (spec.ncolors % 2 == 0) out.push_back(0);
  } else {
    out.push_back(0);
  }

  for (uint16_t entry : spec.colormap) put_word(out, entry);

  if (spec.flags & COMMENT) {
    std::vector<uint8_t> block;
    // An optional that holds an empty block still counts as set, and then gives a length of 0
    // instead of the comments.
    if (spec.comment_block) {
      block = *spec.comment_block;
    } else {
      for (const std::string& text : spec.comments) {
        block.insert(block.end(), text.begin(), text.end());
        block.push_back(0);
      }
    }
    if (block.size() > 0xFFFF) throw std::invalid_argument("comment block longer than a word");
    // The length is that of the block alone; the filler after an odd block is not counted in it.
    put_word(out, static_cast<unsigned>(block.size()));
    out.insert(out.end(), block.begin(), block.end());
    if (block.size() % 2 != 0) out.push_back(0);
  }
  return out;
}

builder::builder(const header_spec& spec) : out_(header_bytes(spec)) {}

void builder::op(uint8_t opcode, unsigned operand) {
  if (operand > 0xFFFF) throw std::invalid_argument("operand does not fit in a word");
  // Operand 255 still takes two bytes. 256 takes four: the opcode with the long bit, a zero byte,
  // then the word as 00 01.
  if (long_ || operand > 0xFF) {
    out_.push_back(opcode | long_bit);
    out_.push_back(0);
    put_word(out_, operand);
  } else {
    out_.push_back(opcode);
    out_.push_back(static_cast<uint8_t>(operand));
  }
}

builder& builder::skip_lines(unsigned lines) {
  op(op_skip_lines, lines);
  return *this;
}

builder& builder::set_color(unsigned channel) {
  op(op_set_color, channel);
  return *this;
}

builder& builder::skip_pixels(unsigned pixels) {
  op(op_skip_pixels, pixels);
  return *this;
}

builder& builder::byte_data(std::span<const uint8_t> samples) {
  if (samples.empty() || samples.size() > max_count)
    throw std::invalid_argument("ByteData needs 1 to 65536 samples");
  // The operand is the count less one, so 65536 samples still fit in a word; an empty span would
  // wrap around here, hence the check above.
  op(op_byte_data, static_cast<unsigned>(samples.size() - 1));
  out_.insert(out_.end(), samples.begin(), samples.end());
  if (samples.size() % 2 != 0) out_.push_back(0);
  return *this;
}

builder& builder::byte_data(std::initializer_list<uint8_t> samples) {
  return byte_data(std::span<const uint8_t>(samples.begin(), samples.size()));
}

builder& builder::run_data(unsigned count, uint8_t value) {
  if (count == 0 || count > max_count) throw std::invalid_argument("RunData needs a count of 1 to 65536");
  op(op_run_data, count - 1);
  out_.push_back(value);
  out_.push_back(0);
  return *this;
}

builder& builder::eof() {
  // Written without op(), so that long_form(true) does not change it.
  out_.push_back(op_eof);
  out_.push_back(0);
  return *this;
}

builder& builder::long_form(bool on) {
  long_ = on;
  return *this;
}

builder& builder::raw(std::initializer_list<uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

builder& builder::raw(std::span<const uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

namespace {

constexpr size_t min_run = 3;

// Writes nothing for an empty span. put_row() relies on that, since byte_data() throws on one.
void put_literal(builder& b, std::span<const uint8_t> samples) {
  while (!samples.empty()) {
    size_t n = std::min<size_t>(samples.size(), max_count);
    b.byte_data(samples.first(n));
    samples = samples.subspan(n);
  }
}

void put_run(builder& b, size_t count, uint8_t value) {
  while (count > 0) {
    size_t n = std::min<size_t>(count, max_count);
    b.run_data(static_cast<unsigned>(n), value);
    count -= n;
  }
}

// Plain pointers keep the per-sample loop fast in unoptimised builds too.
void put_row(builder& b, const uint8_t* row, size_t width) {
  const uint8_t* const end = row + width;
  const uint8_t* literal = row;  // first sample not yet written
  const uint8_t* p = row;
  while (p < end) {
    const uint8_t* q = p + 1;
    while (q < end && *q == *p) ++q;
    const auto length = static_cast<size_t>(q - p);
    if (length >= min_run) {
      // Pending literals go out before the run, because samples are written in column order. For 5
      // 5 5 9 the literal is empty here, the run takes the 5s, and the 9 is left for the call
      // after the loop.
      put_literal(b, {literal, p});
      put_run(b, length, *p);
      literal = q;
    }
    // After a shorter repeat `literal` stays where it was, so those samples join the next literal.
    p = q;
  }
  put_literal(b, {literal, end});
}

}  // namespace

std::vector<uint8_t> encode(header_spec spec, const planar_image& img) {
  if (img.width < 0 || img.width > 0xFFFF || img.height < 0 || img.height > 0xFFFF || img.ncolors < 0 ||
      img.ncolors > 255)
    throw std::invalid_argument("image size or channel count out of range");
  const size_t nchannels = static_cast<size_t>(img.ncolors) + (img.alpha ? 1 : 0);
  const size_t width = static_cast<size_t>(img.width);
  const size_t plane = width * static_cast<size_t>(img.height);
  // The count must be exact: back() below is taken to be the alpha channel.
  if (img.channels.size() != nchannels) throw std::invalid_argument("channel count does not match the image");
  for (const auto& channel : img.channels)
    if (channel.size() != plane) throw std::invalid_argument("channel size does not match the image");

  spec.xsize = static_cast<uint16_t>(img.width);
  spec.ysize = static_cast<uint16_t>(img.height);
  spec.ncolors = static_cast<uint8_t>(img.ncolors);
  if (img.alpha) spec.flags |= ALPHA;

  builder b(spec);
  for (size_t y = 0; y < static_cast<size_t>(img.height); ++y) {
    if (y > 0) b.skip_lines(1);
    // Alpha first: the order writers of this format conventionally use.
    if (img.alpha) {
      b.set_color(255);
      put_row(b, img.channels.back().data() + y * width, width);
    }
    for (size_t c = 0; c < static_cast<size_t>(img.ncolors); ++c) {
      b.set_color(static_cast<unsigned>(c));
      put_row(b, img.channels[c].data() + y * width, width);
    }
  }
  b.eof();
  return b.bytes();
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> files) {
  std::vector<uint8_t> all;
  for (const std::vector<uint8_t>& file : files) all.insert(all.end(), file.begin(), file.end());
  return all;
}

bool write_file(const std::string& path, std::span<const uint8_t> bytes) {
  struct closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, closer> file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  // The file is closed even after a short write, and a failed close counts, since buffered bytes
  // may reach the disk only then. release() keeps the closer from closing it twice.
  return std::fclose(file.release()) == 0 && ok;
}

}  // namespace rlefix

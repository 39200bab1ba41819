// The reader's buffered input: the sources it reads and the buffer their
// bytes wait in.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "rle.h"
#include "rle_decoder.h"

namespace rle_detail {

namespace {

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

// Gives the buffer its size on first use. Memory that cannot be had ends
// the input as a failed read would (ENOMEM), so that it reaches the caller
// as a status or as damage, never as an exception.
bool sized(rle_decoder& d) {
  if (d.buffer.size() == kBufferSize) return true;
  try {
    d.buffer.resize(kBufferSize);
  } catch (const std::bad_alloc&) {
    d.input_ended = true;
    d.read_errno = ENOMEM;
    return false;
  }
  return true;
}

}  // namespace

// Bytes ready in the buffer, refilling it from the source when it is drained.
// 0 means the input has ended (or failed).
std::size_t available(rle_decoder& d) {
  if (d.pos < d.end) return d.end - d.pos;
  if (d.input_ended || d.source.from == rle_source_type::none || !sized(d)) return 0;
  d.base += d.end;
  d.pos = 0;
  d.end = 0;
  return read_more(d);
}

// Makes at least `count` (at most the buffer's size) unread bytes lie in one
// piece: the unread rest moves to the front and the input fills the buffer up
// behind it. False when the input ends first.
bool refill(rle_decoder& d, std::size_t count) {
  if (d.input_ended || d.source.from == rle_source_type::none || !sized(d)) return false;
  std::memmove(d.buffer.data(), d.buffer.data() + d.pos, d.end - d.pos);
  d.base += d.pos;
  d.end -= d.pos;
  d.pos = 0;
  while (d.end < count) {
    if (read_more(d) == 0) return false;
  }
  return true;
}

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

}  // namespace rle_detail

rle_input_state rle_input(const rle_header& h) {
  const rle_decoder& d = *h.decoder;
  return {d.base + d.pos, d.base + d.end, d.input_ended, d.read_errno};
}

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

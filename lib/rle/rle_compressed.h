// Compressed inputs for the reader.
//
// Data compressed with gzip, compress (.Z), bzip2, xz or zstd is told by its
// first bytes, whatever the file is called. gzip is read through zlib, which
// checks each member's CRC-32 and length (libarchive's gzip reader checks
// neither); xz through liblzma, whose memory limit bounds the dictionary a
// file declares before it is allocated (libarchive's xz reader sets none);
// the other three through libarchive: its raw format with exactly these
// decompressors, each one built into the library. libarchive's call
// that enables every decompressor would also run external programs for some
// formats, which a hostile file must not be able to start. Any other input
// goes to the reader as it is, by its own path.
//
// Some faults show only at the end of the compressed data (gzip's trailer
// follows the data it checks): a program that has read all it wants of a
// compressed input reads the rest with rle_read_rest before it calls the
// input whole.
//
// Decompressed data is streamed, never held: however large it grows (a
// decompression bomb), what is allocated is bounded by the decompressors'
// own state and, as for any input, by the reader's limits on an image. Of
// that state, only xz's grows with what the file declares (its dictionary,
// up to 4 GiB): rle_input_limits bounds it.
//
// Nothing here prints or ends the process. All that is kept outside the
// records it returns is libarchive itself: loaded on the first input that
// needs it and kept, with its entry points, for the rest of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "rle.h"

enum class rle_compression { none, gzip, compress, bzip2, xz, zstd };

// "gzip", "compress", "bzip2", "xz" or "zstd"; null for none.
const char* rle_compression_name(rle_compression compression);

// The bytes rle_compression_of needs to tell every compression.
inline constexpr std::size_t RLE_SIGNATURE_BYTES = 6;

// The compression whose signature `start`, an input's first bytes, begins
// with.
rle_compression rle_compression_of(std::span<const uint8_t> start);

// What reading an opened input needs besides its descriptor: the bytes taken
// to tell its compression, and for a compressed one libarchive's reader.
struct rle_opened_state;

// An input opened for the reader.
struct rle_opened_input {
  rle_compression compression = rle_compression::none;
  // What the reader reads (rle_header::source): the descriptor itself where
  // its first bytes could be looked at without taking them (a regular file
  // that is not compressed), otherwise a function over `state`, which must
  // live as long as the reading.
  rle_source source;
  std::shared_ptr<rle_opened_state> state;
};

// What the decompressor of an input may take.
struct rle_input_limits {
  // The most memory the xz decompressor may have, its dictionary included;
  // none: no limit. Data that needs more is refused before its dictionary
  // is allocated, as a failure of the compressed data.
  std::optional<uint64_t> decompressor_memory;
  // The failure's text for such data, from the memory it needs and the
  // limit; null: "cannot decompress xz data: it needs N bytes of memory,
  // more than the limit of M bytes".
  std::string (*memory_refusal)(uint64_t needed, uint64_t limit) = nullptr;
};

// Opens the input that `fd` reads, from where it stands, for the reader. The
// descriptor stays the caller's, open. Telling the compression needs no seek
// (standard input may be a pipe): the bytes read for it are given to the
// reader first. Throws std::bad_alloc, also where a decompressor cannot
// have memory that its limit allows.
rle_opened_input rle_open_input(int fd, const rle_input_limits& limits = {});

// Opens the input that `read` gives over `context` (a caller's source that
// is no descriptor: a file object of an interpreter) as rle_open_input opens
// a descriptor's, from its first byte. `read` is called as the reader calls
// a function source, first here for the bytes that tell the compression;
// `context` must outlive the reading. Throws std::bad_alloc.
rle_opened_input rle_open_function(rle_read_function read, void* context,
                                   const rle_input_limits& limits = {});

// Why the data stopped short, when the compressed data was at fault rather
// than the descriptor's reading (whose failure the reader reports with its
// errno as for any input): "corrupt gzip data: <the decompressor's reason>"
// and the like, or the refusal of data that needs more memory than
// rle_input_limits allows. Empty when it was not. The reader sees such a failure as a read
// error, with errno EIO.
std::string rle_decompression_failure(const rle_opened_input& input);

// Bytes read from the descriptor so far, for a compressed input the
// compressed bytes; 0 when the reader reads the descriptor itself.
uint64_t rle_bytes_read(const rle_opened_input& input);

// What rle_read_rest met.
struct rle_input_rest {
  uint64_t bytes = 0;  // decompressed bytes read, and discarded
  // 0 when the data ended whole; otherwise the failed read's errno, EIO when
  // the compressed data was at fault (rle_decompression_failure says how).
  int read_errno = 0;
};

// Reads a compressed input on from where its reading stands to the end of
// its data, discarding it, so that the checks made at its end are made. Its
// memory stays bounded however much the data decompresses to; the time is
// the decompressor's. Reads nothing of an uncompressed input. A failure met
// before is met again. Throws std::bad_alloc.
rle_input_rest rle_read_rest(const rle_opened_input& input);

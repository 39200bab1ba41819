/*
 * Builds large compressed inputs in memory from a start and a block repeated a given number of
 * times. One route passes every repetition through libarchive with the caller's filter. The other
 * writes a gzip stream around raw zlib output and, where it can, copies an already compressed
 * repetition instead of deflating it again. Both return an empty vector on failure.
 */
#include "compress_fixture.h"

#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>

namespace rlefix {

namespace {

la_ssize_t append(archive*, void* out, const void* data, std::size_t size) {
  auto* const bytes = static_cast<std::vector<uint8_t>*>(out);
  const auto* const from = static_cast<const uint8_t*>(data);
  bytes->insert(bytes->end(), from, from + size);
  // Reporting the full size tells libarchive the whole block was taken.
  return static_cast<la_ssize_t>(size);
}

}  // namespace

std::vector<uint8_t> compressed(int (*add_filter)(archive*), std::span<const uint8_t> start,
                                std::span<const uint8_t> repeated, uint64_t times) {
  std::vector<uint8_t> out;
  archive* const a = archive_write_new();
  bool ok = archive_write_set_format_raw(a) == ARCHIVE_OK && add_filter(a) == ARCHIVE_OK;
  // No padding after the stream.
  archive_write_set_bytes_in_last_block(a, 1);
  ok = ok && archive_write_open(a, &out, nullptr, append, nullptr) == ARCHIVE_OK;
  archive_entry* const entry = archive_entry_new();
  archive_entry_set_pathname(entry, "data");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(start.size() + repeated.size() * times));
  ok = ok && archive_write_header(a, entry) == ARCHIVE_OK;
  archive_entry_free(entry);
  if (ok && !start.empty()) ok = archive_write_data(a, start.data(), start.size()) >= 0;
  for (uint64_t k = 0; ok && k < times; ++k)
    ok = archive_write_data(a, repeated.data(), repeated.size()) >= 0;
  // The close stands before ok so that it runs even after a failure. It flushes what the filter
  // still holds through append, so out is complete only from here.
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  if (!ok) out.clear();
  return out;
}

namespace {

// Deflates `in` into `out` and ends with `flush`; false when zlib fails.
bool deflate_into(z_stream& z, std::span<const uint8_t> in, int flush, std::vector<uint8_t>& out) {
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  uint8_t buffer[65536];
  for (;;) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    const int status = deflate(&z, flush);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return false;
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    // Room left in the buffer means zlib has nothing pending. A full buffer needs another round
    // even when the input is used up.
    if (z.avail_in == 0 && z.avail_out != 0) return true;
  }
}

void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  // Lowest byte first: 0x01020304 goes out as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

std::vector<uint8_t> gzip_repeated(std::span<const uint8_t> start, std::span<const uint8_t> repeated,
                                   uint64_t times) {
  if (repeated.size() > (uInt{1} << 30)) return {};
  // No file name, no time, from a Unix system.
  std::vector<uint8_t> out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  // A full flush ends on a byte boundary and drops the match history, so the parts after it can be
  // joined and repeated as bytes.
  bool ok = deflate_into(z, start, Z_FULL_FLUSH, out);
  uLong crc = crc32(0, start.data(), static_cast<uInt>(start.size()));
  const uLong part_crc = crc32(0, repeated.data(), static_cast<uInt>(repeated.size()));
  // Compressed twice, to see that it comes out the same each time; else
  // each repetition is compressed.
  std::vector<uint8_t> first;
  std::vector<uint8_t> second;
  if (ok && times > 0) ok = deflate_into(z, repeated, Z_FULL_FLUSH, first);
  if (ok && times > 1) ok = deflate_into(z, repeated, Z_FULL_FLUSH, second);
  for (uint64_t k = 0; ok && k < times; ++k) {
    // With times 5 and equal parts this appends first, second, then first three times. If they
    // differ, the last three are deflated in turn, continuing from the state second left.
    if (k < 2 || first == second) {
      const std::vector<uint8_t>& part = k == 1 ? second : first;
      out.insert(out.end(), part.begin(), part.end());
    } else {
      ok = deflate_into(z, repeated, Z_FULL_FLUSH, out);
    }
    // Extends the checksum by a repetition without reading its bytes again.
    crc = crc32_combine(crc, part_crc, static_cast<z_off_t>(repeated.size()));
  }
  ok = ok && deflate_into(z, {}, Z_FINISH, out);
  deflateEnd(&z);
  if (!ok) return {};
  put_le32(out, static_cast<uint32_t>(crc));
  // The gzip length field holds the uncompressed size modulo 2^32, hence the narrowing.
  put_le32(out, static_cast<uint32_t>(start.size() + repeated.size() * times));
  return out;
}

}  // namespace rlefix

#include "compress_fixture.h"

#include <archive_entry.h>

namespace rlefix {

namespace {

la_ssize_t append(archive*, void* out, const void* data, std::size_t size) {
  auto* const bytes = static_cast<std::vector<uint8_t>*>(out);
  const auto* const from = static_cast<const uint8_t*>(data);
  bytes->insert(bytes->end(), from, from + size);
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
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  if (!ok) out.clear();
  return out;
}

}  // namespace rlefix

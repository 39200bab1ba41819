#include "migrate/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "check/base64.h"

namespace {

using json = nlohmann::json;

// The value at `key`, or none when the object has no such key.
const json* member(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A path, written as a string when it is UTF-8, else as null beside its
// bytes in base64. The outer none: the object is ill-formed; the inner: both
// are null (or the bytes absent), so there is no path.
std::optional<std::optional<std::string>> path_of(const json& object, const char* text_key,
                                                  const char* bytes_key) {
  const json* text = member(object, text_key);
  if (text == nullptr) return std::nullopt;
  if (text->is_string()) return text->get<std::string>();
  if (!text->is_null()) return std::nullopt;
  const json* bytes = member(object, bytes_key);
  if (bytes == nullptr || bytes->is_null()) return std::optional<std::string>();
  if (!bytes->is_string()) return std::nullopt;
  std::optional<std::string> decoded = base64_decode(bytes->get_ref<const std::string&>());
  if (!decoded) return std::nullopt;
  return decoded;
}

std::optional<uint64_t> unsigned_of(const json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<uint64_t>();
}

std::optional<int64_t> signed_of(const json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned() &&
      value->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return value->get<int64_t>();
}

// An image's output, when it has one; false when the image is ill-formed.
bool add_output(const json& image, std::vector<recorded_output>& outputs) {
  if (!image.is_object()) return false;
  const std::optional<std::optional<std::string>> path = path_of(image, "output", "output_bytes");
  if (!path) return false;
  if (!*path) return true;
  recorded_output output;
  output.path = std::move(**path);
  if (const json* size = member(image, "output_size"); size != nullptr && !size->is_null()) {
    const std::optional<uint64_t> value = unsigned_of(size);
    if (!value) return false;
    output.size = *value;
  }
  if (const json* digest = member(image, "output_sha256"); digest != nullptr && !digest->is_null()) {
    if (!digest->is_string()) return false;
    output.sha256 = digest->get<std::string>();
  }
  outputs.push_back(std::move(output));
  return true;
}

// Puts the record that `line` holds into `index`; a line that is not one is
// left out.
void take_line(std::string_view line, manifest_index& index) {
  if (line.empty()) return;
  const json record = json::parse(line.begin(), line.end(), nullptr, false);
  if (!record.is_object()) return;  // a discarded parse is not an object either
  std::optional<std::optional<std::string>> file = path_of(record, "file", "file_bytes");
  if (!file || !*file) return;
  manifest_entry entry;
  // An input that was passed by, or could not be opened, has neither.
  const json* size_member = member(record, "size");
  const json* mtime_member = member(record, "mtime");
  const bool no_size = size_member != nullptr && size_member->is_null();
  const bool no_mtime = mtime_member != nullptr && mtime_member->is_null();
  const std::optional<uint64_t> size = unsigned_of(size_member);
  const std::optional<int64_t> mtime = signed_of(mtime_member);
  const json* outcome = member(record, "outcome");
  const json* images = member(record, "images");
  if ((!size && !no_size) || (!mtime && !no_mtime) || outcome == nullptr || !outcome->is_string() ||
      images == nullptr || !images->is_array()) {
    return;
  }
  entry.size = size;
  entry.mtime = mtime;
  entry.outcome = outcome->get<std::string>();
  if (const json* digest = member(record, "sha256"); digest != nullptr && digest->is_string()) {
    entry.sha256 = digest->get<std::string>();
  }
  for (const json& image : *images) {
    if (!add_output(image, entry.outputs)) return;
  }
  index.insert_or_assign(std::move(**file), std::move(entry));
}

}  // namespace

int read_manifest(int fd, manifest_index& index) {
  std::string pending;  // the start of a line whose end is still to come
  std::string block(std::size_t{1} << 16, '\0');
  for (;;) {
    const ssize_t n = read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    pending.append(block.data(), static_cast<std::size_t>(n));
    std::string_view rest = pending;
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
      take_line(rest.substr(0, end), index);
      rest.remove_prefix(end + 1);
    }
    pending.erase(0, pending.size() - rest.size());
  }
  // A last line without its line end: whole if it parses, torn if not.
  take_line(pending, index);
  return 0;
}

manifest_writer::manifest_writer(manifest_writer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), checked_end_(other.checked_end_) {}

manifest_writer& manifest_writer::operator=(manifest_writer&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    checked_end_ = other.checked_end_;
  }
  return *this;
}

manifest_writer::~manifest_writer() { close(); }

int manifest_writer::open(const std::string& path) {
  close();
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  fd_ = fd;
  checked_end_ = false;
  return 0;
}

int manifest_writer::close() {
  if (fd_ < 0) return 0;
  // Not retried on EINTR: Linux closes the descriptor whatever close() says.
  const int status = ::close(std::exchange(fd_, -1));
  return status == 0 ? 0 : errno;
}

int manifest_writer::append(std::string_view line, bool sync) {
  if (fd_ < 0) return EBADF;
  std::string text;
  if (!checked_end_) {
    struct stat status;
    if (fstat(fd_, &status) != 0) return errno;
    if (status.st_size > 0) {
      char last = '\0';
      ssize_t n;
      while ((n = pread(fd_, &last, 1, status.st_size - 1)) < 0 && errno == EINTR) {
      }
      if (n < 0) return errno;
      // Nothing read: the file was cut short since fstat, which leaves no torn line.
      if (n == 1 && last != '\n') text += '\n';
    }
  }
  // The line end of a torn line and the record go in the same write, so that
  // neither is ever in the file without the other.
  text += line;
  checked_end_ = false;
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (sync) {
    while (fdatasync(fd_) != 0) {
      if (errno != EINTR) return errno;
    }
  }
  checked_end_ = true;
  return 0;
}

#include "migrate/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "base64.h"
#include "migrate/names.h"
#include "shown.h"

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

// The deepest a record nests: the record, its images, an image, and an
// image's background or comments.
constexpr std::size_t kRecordDepth = 4;

// Builds a line's value, refusing one nested deeper than a record, so that
// a hostile line of brackets costs neither deep recursion nor memory for
// its nesting: the parse stops there.
class bounded_builder : public json::json_sax_t {
 public:
  json root;
  bool too_deep = false;

  bool null() override { return put(json(nullptr)) != nullptr; }
  bool boolean(bool value) override { return put(json(value)) != nullptr; }
  bool number_integer(number_integer_t value) override { return put(json(value)) != nullptr; }
  bool number_unsigned(number_unsigned_t value) override { return put(json(value)) != nullptr; }
  bool number_float(number_float_t value, const string_t&) override { return put(json(value)) != nullptr; }
  bool string(string_t& value) override { return put(json(std::move(value))) != nullptr; }
  bool binary(binary_t&) override { return false; }  // JSON text has none
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) override { return false; }

 private:
  // Where the value went: the root, the open array's last element, or the
  // open object's member of the last key. An open value is never added to
  // but by its own last element, so the pointers on the stack stay good.
  json* put(json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& member = parent[key_];
    member = std::move(value);
    return &member;
  }
  bool open(json value) {
    if (open_.size() >= kRecordDepth) {
      too_deep = true;
      return false;
    }
    open_.push_back(put(std::move(value)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<json*> open_;
  string_t key_;
};

// A record as one line has it, before it joins the input's earlier ones.
struct line_record {
  std::string file;
  manifest_entry state;  // owned and the whole reading left out
  uint64_t images = 0;
  std::vector<std::string> removed;
};

// Why an output a record names may not be used; none when it may.
std::optional<std::string> misnamed(const std::string& file, const char* key, const std::string& name) {
  if (!is_below(name)) return std::string(key) + " " + shown_name(name) + " is not below the output folder";
  if (!is_output_of(file, name)) {
    return std::string(key) + " " + shown_name(name) + " is not a name of the PNGs of " + shown_name(file);
  }
  return std::nullopt;
}

// An image's output into `outputs`, when it has one. Why the image is
// ill-formed, when it is.
std::optional<std::string> add_output(const std::string& file, const json& image,
                                      std::vector<recorded_output>& outputs) {
  if (!image.is_object()) return "not a record: an image is not an object";
  const std::optional<std::optional<std::string>> path = path_of(image, "output", "output_bytes");
  if (!path) return "not a record: an image's output is not a path";
  if (!*path) return std::nullopt;
  if (std::optional<std::string> why = misnamed(file, "output", **path)) return why;
  recorded_output output;
  output.path = std::move(**path);
  if (const json* size = member(image, "output_size"); size != nullptr && !size->is_null()) {
    const std::optional<uint64_t> value = unsigned_of(size);
    if (!value) return "not a record: an image's output_size is not a size";
    output.size = *value;
  }
  if (const json* digest = member(image, "output_sha256"); digest != nullptr && !digest->is_null()) {
    if (!digest->is_string()) return "not a record: an image's output_sha256 is not a string";
    output.sha256 = digest->get<std::string>();
  }
  outputs.push_back(std::move(output));
  return std::nullopt;
}

// The record `line` holds, or why it holds none.
std::variant<line_record, std::string> record_of(std::string_view line) {
  bounded_builder builder;
  const bool parsed = json::sax_parse(line.begin(), line.end(), &builder);
  if (builder.too_deep) return "nested deeper than a record";
  const json& record = builder.root;
  if (!parsed || !record.is_object()) return "not a JSON object";
  line_record r;
  std::optional<std::optional<std::string>> file = path_of(record, "file", "file_bytes");
  if (!file || !*file) return "not a record: file is not a path";
  r.file = std::move(**file);
  // An input that was passed by, or could not be opened, has neither.
  const json* size = member(record, "size");
  const json* mtime = member(record, "mtime");
  r.state.size = unsigned_of(size);
  r.state.mtime = signed_of(mtime);
  if (!r.state.size && (size == nullptr || !size->is_null())) return "not a record: size is not a size";
  if (!r.state.mtime && (mtime == nullptr || !mtime->is_null())) return "not a record: mtime is not a time";
  const json* outcome = member(record, "outcome");
  if (outcome == nullptr || !outcome->is_string()) return "not a record: outcome is not a string";
  r.state.outcome = outcome->get<std::string>();
  if (const json* digest = member(record, "sha256"); digest != nullptr && !digest->is_null()) {
    if (!digest->is_string()) return "not a record: sha256 is not a string";
    r.state.sha256 = digest->get<std::string>();
  }
  if (const json* permanent = member(record, "permanent"); permanent != nullptr) {
    if (!permanent->is_boolean()) return "not a record: permanent is not true or false";
    r.state.permanent = permanent->get<bool>();
  }
  const json* images = member(record, "images");
  if (images == nullptr || !images->is_array()) return "not a record: images is not an array";
  r.images = images->size();
  for (const json& image : *images) {
    if (std::optional<std::string> why = add_output(r.file, image, r.state.outputs)) return std::move(*why);
  }
  if (const json* removed = member(record, "removed"); removed != nullptr) {
    if (!removed->is_array()) return "not a record: removed is not an array";
    for (const json& output : *removed) {
      const std::optional<std::optional<std::string>> path =
          output.is_object() ? path_of(output, "output", "output_bytes") : std::nullopt;
      if (!path || !*path) return "not a record: a removed output is not a path";
      if (std::optional<std::string> why = misnamed(r.file, "removed", **path)) return std::move(*why);
      r.removed.push_back(std::move(**path));
    }
  }
  return r;
}

// Joins a record to the input's earlier ones.
void join(line_record& r, manifest_index& index) {
  manifest_entry& entry = index[r.file];
  std::map<std::string, recorded_output> owned = std::move(entry.owned);
  std::string whole_sha256 = std::move(entry.whole_sha256);
  uint64_t whole_images = entry.whole_images;
  entry = std::move(r.state);
  for (const std::string& name : r.removed) owned.erase(name);
  for (const recorded_output& output : entry.outputs) owned.insert_or_assign(output.path, output);
  entry.owned = std::move(owned);
  if (entry.outcome == "migrated" && !entry.sha256.empty()) {
    whole_sha256 = entry.sha256;
    whole_images = r.images;
  }
  entry.whole_sha256 = std::move(whole_sha256);
  entry.whole_images = whole_images;
}

// A line too large to hold or to parse in the memory there is.
constexpr const char* kTooLarge = "too large for the memory this process may use";

void take_line(std::string_view line, uint64_t number, manifest_index& index,
               std::vector<manifest_line_problem>* problems) {
  if (line.empty()) return;
  try {
    std::variant<line_record, std::string> record = record_of(line);
    if (line_record* r = std::get_if<line_record>(&record)) {
      join(*r, index);
    } else if (problems != nullptr) {
      problems->push_back({number, std::move(std::get<std::string>(record))});
    }
  } catch (const std::bad_alloc&) {
    if (problems != nullptr) problems->push_back({number, kTooLarge});
  }
}

}  // namespace

void put_name(nlohmann::ordered_json& record, const char* key, const char* bytes_key,
              const std::string& name) {
  if (is_utf8(name)) {
    record[key] = name;
    record[bytes_key] = nullptr;
  } else {
    record[key] = nullptr;
    record[bytes_key] = base64_encode(name);
  }
}

int read_manifest(int fd, manifest_index& index, std::vector<manifest_line_problem>* problems) {
  std::string pending;     // the start of a line whose end is still to come
  std::size_t looked = 0;  // of pending, the bytes known to hold no line end
  uint64_t number = 0;
  bool passing_over = false;  // the line at hand did not fit in memory: on to its end
  std::string block(std::size_t{1} << 16, '\0');
  for (;;) {
    const ssize_t n = read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    std::string_view got(block.data(), static_cast<std::size_t>(n));
    while (!got.empty()) {
      if (passing_over) {
        const std::size_t end = got.find('\n');
        got.remove_prefix(end == std::string_view::npos ? got.size() : end + 1);
        passing_over = end == std::string_view::npos;
        continue;
      }
      try {
        pending.append(got);
      } catch (const std::bad_alloc&) {
        // A hostile line is not to end this run, nor every run after it.
        std::string().swap(pending);
        looked = 0;
        passing_over = true;
        if (problems != nullptr) problems->push_back({++number, kTooLarge});
        continue;
      }
      got = {};
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', std::max(start, looked))) != std::string::npos;) {
        take_line(std::string_view(pending).substr(start, end - start), ++number, index, problems);
        start = end + 1;
      }
      pending.erase(0, start);
      looked = pending.size();
    }
  }
  // A last line without its line end: whole if it parses, torn if not.
  take_line(pending, ++number, index, problems);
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

int manifest_writer::open(const std::string& path, bool follow_link) {
  close();
  const int fd =
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW), 0644);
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

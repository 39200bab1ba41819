#include "migrate/migrate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "anymap/raster.h"
#include "check/base64.h"
#include "check/check.h"
#include "check/inputs.h"
#include "front/memory.h"
#include "migrate/folder.h"
#include "migrate/names.h"
#include "migrate/sha256.h"
#include "png/text.h"
#include "png/writer.h"
#include "rle/header.h"
#include "rle/shown.h"
#include "rle_compressed.h"

namespace {

using json = nlohmann::ordered_json;  // keys in the order they are set

using file_ptr = std::unique_ptr<FILE, int (*)(FILE*)>;

std::string reason(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// The report as one output format writes it.
std::string report_as(input_report& report, output_format format) {
  char* data = nullptr;
  std::size_t size = 0;
  {
    const file_ptr out(open_memstream(&data, &size), &std::fclose);
    if (!out) throw std::bad_alloc();
    report.format = format;
    write_report(report, out.get());
  }
  const std::unique_ptr<char, decltype(&std::free)> owned(data, &std::free);
  return std::string(data, size);
}

// A memory lease for the time an image is converted.
class lease {
 public:
  lease(memory_pool* pool, uint64_t bytes) : pool_(pool), bytes_(bytes) {
    if (pool_ != nullptr) pool_->take(bytes_);
  }
  lease(const lease&) = delete;
  lease& operator=(const lease&) = delete;
  ~lease() {
    if (pool_ != nullptr) pool_->give_back(bytes_);
  }

 private:
  memory_pool* pool_;
  uint64_t bytes_;
};

std::string folder_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

std::string base_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string shown_output(const std::string& output_path, const std::string& name) {
  return shown_name(output_path + (output_path.ends_with('/') ? "" : "/") + name);
}

// Whether the file `name` below `root` holds `size` bytes whose digest is
// `sha256`.
bool holds(int root, const std::string& name, uint64_t size, const std::string& sha256) {
  const unique_fd fd(openat(root, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  struct stat about {};
  if (!fd || fstat(fd.get(), &about) != 0 || !S_ISREG(about.st_mode)) return false;
  if (static_cast<uint64_t>(about.st_size) != size) return false;
  const file_digest digest = digest_of(fd.get());
  return digest.error == 0 && digest.size == size && digest.sha256 == sha256;
}

// Whether the input's latest record says it was done and its outputs are
// there as it recorded them.
bool done_before(const manifest_entry& earlier, uint64_t size, int64_t mtime, int root) {
  if (earlier.size != size || earlier.mtime != mtime) return false;
  if (earlier.outcome != "migrated" && earlier.outcome != "partial" && earlier.outcome != "skipped")
    return false;
  return std::all_of(earlier.outputs.begin(), earlier.outputs.end(),
                     [&](const recorded_output& o) { return holds(root, o.path, o.size, o.sha256); });
}

class converter {
 public:
  converter(input_result& result, const migrate_settings& settings, std::string stem)
      : r_(result), s_(settings), stem_(std::move(stem)) {}

  void run(int fd) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const file_ptr in(copy >= 0 ? fdopen(copy, "rb") : nullptr, &std::fclose);
    if (!in) {
      if (copy >= 0) close(copy);
      r_.problems.push_back({std::nullopt, reason("cannot read it again", errno)});
      return;
    }
    input_ = rle_open_input(fileno(in.get()),
                            decompressor_limits(s_.memory != nullptr ? s_.memory->capacity() : std::nullopt));
    rle_header h = rle_hdr_init(nullptr);
    rle_names(h, "rlemigrate", r_.job.path.c_str(), 0);
    h.input_stream = in.get();
    h.source = input_.source;
    for (int64_t number = 1;; ++number) {
      h.limits = s_.limits;
      if (rle_next_image(h) != rle_status::ok) break;
      convert(h, number);
      const rle_image_end end = rle_end_image(h);
      if (end.damage.found || !end.next_image) break;
    }
  }

 private:
  void say(int64_t number, std::string text) { r_.problems.push_back({number, std::move(text)}); }

  void convert(rle_header& h, int64_t number) {
    image_info info;
    if (!describe_image(h, info)) {
      say(number, "not converted: rleconv does not convert an image of its kind");
      return;
    }
    if (info.width <= 0 || info.height <= 0) {
      say(number, "a PNG cannot hold an image of " + std::to_string(info.width) + "x" +
                      std::to_string(info.height) + " pixels");
      return;
    }
    const png_settings png{info, h.alpha != 0, h.alpha != 0, s_.level};
    const uint64_t needed =
        scanline_store_bytes(h, info.height) + png_buffer_bytes(png, true, false) + kOutputMargin;
    const std::optional<uint64_t> capacity = s_.memory != nullptr ? s_.memory->capacity() : std::nullopt;
    if (capacity && needed > *capacity) {
      say(number, store_refusal(needed, *capacity));
      return;
    }
    const lease memory(s_.memory, needed);
    scanline_allocation rows = allocate_scanlines(h, info.height);
    if (rows.failed != nullptr) {
      say(number, lacking_memory(rows.failed));
      return;
    }
    load_scanlines(h, rows.store);
    // Whether the image is whole shows only at the end of its data.
    rle_skip_image(h);
    const rle_damage& damage = rle_damage_so_far(h);
    if (damage.found && !s_.keep_partial) {
      say(number, "damaged: no PNG written (-partial=skip)");
    } else {
      // Named as rleconv names an image: by number where the input holds several.
      const std::string about =
          shown_name(r_.job.path) + ": " + (r_.images > 1 ? "image " + std::to_string(number) + ": " : "");
      write(number, damage.found, png, rows.store, image_notes(h, about, rle_decompression_failure(input_)));
    }
    release_scanlines(h, rows.store);
  }

  void write(int64_t number, bool partial, const png_settings& png, const scanline_store& store,
             std::span<const png_note> notes) {
    image_output out;
    out.number = number;
    out.partial = partial;
    out.name = output_name(stem_, number, partial);
    if (!r_.folder) {
      opened_folder folder = open_folder_below(s_.output_folder, folder_of(stem_));
      if (!folder.fd) {
        say(number,
            reason(("cannot make the folder " + shown_output(s_.output_path, folder_of(stem_))).c_str(),
                   folder.error));
        return;
      }
      r_.folder = std::move(folder.fd);
    }
    out.temporary = temporary_name((*s_.temporaries)++);
    const int fd = openat(r_.folder.get(), out.temporary.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    const file_ptr file(fd >= 0 ? fdopen(fd, "w+b") : nullptr, &std::fclose);
    if (!file) {
      if (fd >= 0) close(fd);
      say(number,
          reason(("cannot write in " + shown_output(s_.output_path, folder_of(stem_))).c_str(), errno));
      return;
    }
    int error = 0;
    try {
      error = write_image_png(png, store, file.get(), notes);
    } catch (const png_failure& failure) {
      unlinkat(r_.folder.get(), out.temporary.c_str(), 0);
      say(number, std::string("cannot write a PNG: ") + failure.what());
      return;
    }
    if (error == 0 && std::fflush(file.get()) != 0) error = errno;
    if (error == 0 && s_.sync && fsync(fileno(file.get())) != 0) error = errno;
    file_digest digest;
    if (error == 0 && lseek(fileno(file.get()), 0, SEEK_SET) == 0) {
      digest = digest_of(fileno(file.get()));
      error = digest.error;
    }
    if (error != 0) {
      unlinkat(r_.folder.get(), out.temporary.c_str(), 0);
      say(number, reason(("cannot write " + shown_output(s_.output_path, out.name)).c_str(), error));
      return;
    }
    out.size = digest.size;
    out.sha256 = std::move(digest.sha256);
    r_.outputs.push_back(std::move(out));
  }

  input_result& r_;
  const migrate_settings& s_;
  std::string stem_;
  rle_opened_input input_;
};

// Removes the earlier outputs of the input that were not written again.
void remove_superseded(input_result& r, const migrate_settings& settings) {
  for (const recorded_output& old : r.job.earlier->outputs) {
    const bool again = std::any_of(r.outputs.begin(), r.outputs.end(),
                                   [&](const image_output& o) { return o.placed && o.name == old.path; });
    if (again || !holds(settings.output_folder, old.path, old.size, old.sha256)) continue;
    const opened_folder folder = open_folder_below(settings.output_folder, folder_of(old.path), false);
    if (folder.fd && unlinkat(folder.fd.get(), base_of(old.path).c_str(), 0) == 0)
      r.removed.push_back(old.path);
  }
}

}  // namespace

std::string_view outcome_name(outcome o) {
  switch (o) {
    case outcome::migrated:
      return "migrated";
    case outcome::partial:
      return "partial";
    case outcome::failed:
      return "failed";
    case outcome::skipped:
      return "skipped";
    case outcome::done_before:
      return "done before";
  }
  return "failed";
}

void memory_pool::take(uint64_t bytes) {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return !capacity_ || taken_ == 0 || taken_ + bytes <= *capacity_; });
  taken_ += bytes;
}

void memory_pool::give_back(uint64_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    taken_ -= bytes;
  }
  freed_.notify_all();
}

input_result migrate_input(input_job job, const migrate_settings& settings) {
  input_result r;
  r.job = std::move(job);
  const input_job& j = r.job;
  if (!j.skipped.empty()) {
    r.result =
        j.earlier != nullptr && j.earlier->outcome == "skipped" ? outcome::done_before : outcome::skipped;
    return r;
  }
  input_report report;
  report.file = j.path;
  report.format = output_format::json;  // which keeps every image for the record
  std::string problem = j.problem;
  unique_fd fd;
  if (problem.empty()) {
    fd.reset(open(j.path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | (j.named ? 0 : O_NOFOLLOW)));
    struct stat about {};
    if (!fd) {
      if (!j.named && errno == ELOOP) {
        r.job.skipped = not_an_input(S_IFLNK);
        r.result = outcome::skipped;
        return r;
      }
      problem = reason("cannot open", errno);
    } else if (fstat(fd.get(), &about) != 0) {
      problem = reason("cannot examine it", errno);
    } else if (!S_ISREG(about.st_mode)) {
      r.job.skipped = not_an_input(about.st_mode);
      r.result = outcome::skipped;
      return r;
    } else {
      const int flags = fcntl(fd.get(), F_GETFL);
      if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
      r.size = static_cast<uint64_t>(about.st_size);
      r.mtime = static_cast<int64_t>(about.st_mtim.tv_sec) * 1000000000 + about.st_mtim.tv_nsec;
      if (j.earlier != nullptr && done_before(*j.earlier, *r.size, *r.mtime, settings.output_folder)) {
        r.result = outcome::done_before;
        return r;
      }
      const file_digest digest = digest_of(fd.get());
      if (digest.error != 0) {
        problem = reason("cannot read", digest.error);
      } else if (lseek(fd.get(), 0, SEEK_SET) != 0) {
        problem = reason("cannot read it again", errno);
      } else {
        r.sha256 = digest.sha256;
        r.bytes_read = digest.size;
      }
    }
  }
  if (!problem.empty()) {
    add_message(report, {message_id::unreadable, std::nullopt, std::nullopt, problem});
  } else {
    check_input(report, fd.get(), false,
                decompressor_limits(settings.memory != nullptr ? settings.memory->capacity() : std::nullopt));
  }
  r.status = status_of(report);
  r.images = report.images;
  r.record = report_as(report, output_format::json);
  r.text = report_as(report, output_format::text);
  if (r.images == 0) return r;
  const std::optional<std::string> stem = output_stem(j.path);
  if (!stem) {
    r.problems.push_back(
        {std::nullopt, "not migrated: a '..' after the start of its path could lead outside " +
                           shown_name(settings.output_path)});
    return r;
  }
  if (lseek(fd.get(), 0, SEEK_SET) != 0) {
    r.problems.push_back({std::nullopt, reason("cannot read it again", errno)});
    return r;
  }
  converter(r, settings, *stem).run(fd.get());
  return r;
}

void commit_outputs(input_result& r, const migrate_settings& settings, claimed_names& claimed) {
  if (r.result == outcome::skipped || r.result == outcome::done_before) return;
  const auto own = [&](const std::string& name) {
    return r.job.earlier != nullptr &&
           std::any_of(r.job.earlier->outputs.begin(), r.job.earlier->outputs.end(),
                       [&](const recorded_output& o) { return o.path == name; });
  };
  bool placed_any = false;
  for (image_output& o : r.outputs) {
    const int folder = r.folder.get();
    const std::string base = base_of(o.name);
    const std::string shown = shown_output(settings.output_path, o.name);
    const auto refuse = [&](std::string text) {
      unlinkat(folder, o.temporary.c_str(), 0);
      r.problems.push_back({o.number, std::move(text)});
    };
    if (claimed.contains(o.name)) {
      refuse(shown + " is the output of an earlier input: no PNG written");
      continue;
    }
    struct stat about {};
    const bool exists = fstatat(folder, base.c_str(), &about, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
      refuse(reason(("cannot examine " + shown).c_str(), errno));
      continue;
    }
    if (exists && own(o.name)) {
      // Its own earlier output, from an input that has changed since.
      if (renameat(folder, o.temporary.c_str(), folder, base.c_str()) != 0) {
        refuse(reason(("cannot replace " + shown).c_str(), errno));
        continue;
      }
    } else if (linkat(folder, o.temporary.c_str(), folder, base.c_str(), 0) == 0) {
      // A new name never takes the place of a file: a link fails where one is.
      unlinkat(folder, o.temporary.c_str(), 0);
    } else if (errno == EEXIST) {
      // Left by a run stopped between placing the PNG and recording it.
      if (holds(folder, base, o.size, o.sha256)) {
        unlinkat(folder, o.temporary.c_str(), 0);
      } else {
        refuse(shown + " is in the way: it is not this input's output, and is left as it is");
        continue;
      }
    } else {
      refuse(reason(("cannot write " + shown).c_str(), errno));
      continue;
    }
    o.placed = true;
    o.temporary.clear();
    placed_any = true;
    claimed.insert(o.name);
  }
  if (placed_any && settings.sync && fsync(r.folder.get()) != 0) {
    r.problems.push_back({std::nullopt, reason(("cannot flush the folder of " +
                                                shown_output(settings.output_path, r.outputs.front().name))
                                                   .c_str(),
                                               errno)});
  }
  if (placed_any && r.job.earlier != nullptr) remove_superseded(r, settings);
  const auto placed =
      std::count_if(r.outputs.begin(), r.outputs.end(), [](const image_output& o) { return o.placed; });
  const bool whole = std::none_of(r.outputs.begin(), r.outputs.end(),
                                  [](const image_output& o) { return o.placed && o.partial; });
  const bool sound = r.status == input_status::valid || r.status == input_status::well_formed;
  if (placed == 0) {
    r.result = outcome::failed;
  } else if (whole && sound && r.problems.empty() && placed == r.images) {
    r.result = outcome::migrated;
  } else {
    r.result = outcome::partial;
  }
}

namespace {

void put_name(json& j, const char* key, const std::string& bytes_key, const std::string& name) {
  if (is_utf8(name)) {
    j[key] = name;
    j[bytes_key] = nullptr;
  } else {
    j[key] = nullptr;
    j[bytes_key] = base64_encode(name);
  }
}

json problem_json(const problem& p) {
  json j;
  j["image"] = nullptr;
  if (p.image) j["image"] = *p.image;
  j["text"] = as_utf8(p.text);
  return j;
}

}  // namespace

std::string record_line(const input_result& r) {
  const json checked = r.record.empty() ? json::object() : json::parse(r.record);
  json j;
  put_name(j, "file", "file_bytes", r.job.path);
  j["size"] = nullptr;
  if (r.size) j["size"] = *r.size;
  j["compression"] = checked.value("compression", json());
  j["sha256"] = nullptr;
  if (!r.sha256.empty()) j["sha256"] = r.sha256;
  j["mtime"] = nullptr;
  if (r.mtime) j["mtime"] = *r.mtime;
  j["status"] = checked.value("status", json());
  j["outcome"] = outcome_name(r.result);
  j["images"] = json::array();
  for (json image : checked.value("images", json::array())) {
    const int64_t number = image.value("number", int64_t{0});
    const auto out = std::find_if(r.outputs.begin(), r.outputs.end(),
                                  [&](const image_output& o) { return o.number == number && o.placed; });
    if (out == r.outputs.end()) {
      image["output"] = nullptr;
      image["output_bytes"] = nullptr;
      image["output_size"] = nullptr;
      image["output_sha256"] = nullptr;
    } else {
      put_name(image, "output", "output_bytes", out->name);
      image["output_size"] = out->size;
      image["output_sha256"] = out->sha256;
    }
    j["images"].push_back(std::move(image));
  }
  j["messages"] = checked.value("messages", json::array());
  j["problems"] = json::array();
  if (!r.job.skipped.empty()) j["problems"].push_back(problem_json({std::nullopt, r.job.skipped}));
  for (const problem& p : r.problems) j["problems"].push_back(problem_json(p));
  j["removed"] = json::array();
  for (const std::string& name : r.removed) {
    json removed;
    put_name(removed, "output", "output_bytes", name);
    j["removed"].push_back(std::move(removed));
  }
  return j.dump(-1, ' ', false, json::error_handler_t::strict) + "\n";
}

std::string text_lines(const input_result& r, const std::string& output_path) {
  const std::string name = shown_name(r.job.path);
  if (r.result == outcome::skipped) return name + ": skipped: " + r.job.skipped + "\n";
  std::string lines = r.text;
  const std::size_t first_end = lines.find('\n');
  lines.insert(first_end == std::string::npos ? lines.size() : first_end,
               std::string(": ") + std::string(outcome_name(r.result)));
  for (const image_output& o : r.outputs) {
    if (!o.placed) continue;
    lines += name + ": image " + std::to_string(o.number) + ": written to " +
             shown_output(output_path, o.name) + "\n";
  }
  for (const problem& p : r.problems) {
    lines += name + ": " + (p.image ? "image " + std::to_string(*p.image) + ": " : "") + p.text + "\n";
  }
  for (const std::string& old : r.removed) {
    lines +=
        name + ": removed " + shown_output(output_path, old) + ", written by an earlier run and not again\n";
  }
  return lines;
}

/*
 * Takes one input at a time from its path to its PNGs and its record. migrate_input calls
 * migrate_into, which opens the input, passes by one that was done before, copies its bytes, has
 * the copy checked for the report, then rewinds the copy for a converter to write one PNG per
 * image under a temporary name. What happens is gathered in the input_result: problems as text,
 * outputs with size and digest. Inputs converted in parallel share a memory_pool, where each image
 * waits for its estimated room before its rows are allocated.
 */
#include "migrate/migrate.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "base64.h"
#include "check.h"
#include "image.h"
#include "inputs.h"
#include "memory_limits.h"
#include "migrate/folder.h"
#include "migrate/names.h"
#include "migrate/outputs.h"
#include "migrate/sha256.h"
#include "png/rows.h"
#include "png/text.h"
#include "png/writer.h"
#include "rle_compressed.h"
#include "rows/scanlines.h"
#include "shown.h"

namespace {

using file_ptr = std::unique_ptr<FILE, int (*)(FILE*)>;

// A failure of the report ends the input's migration, as migrate_input
// catches it.
void fail_on(const report_outcome& failed) {
  // A report outcome holds a value only on failure. Lack of memory keeps its own exception type,
  // since migrate_input sets short_of_memory for std::bad_alloc alone.
  if (!failed) return;
  if (failed->out_of_memory) throw std::bad_alloc();
  throw std::runtime_error(failed->text);
}

// The report as one output format writes it.
std::string report_as(input_report& report, output_format format) {
  char* data = nullptr;
  std::size_t size = 0;
  {
    // open_memstream settles data and size only at a flush or close, so the stream lives in an
    // inner scope and is closed before they are read.
    const file_ptr out(open_memstream(&data, &size), &std::fclose);
    if (!out) throw std::bad_alloc();
    // The format stays changed in the caller's report. Each call sets its own, so the calls do not
    // depend on one another.
    report.format = format;
    fail_on(write_report(report, out.get()));
  }
  const std::unique_ptr<char, decltype(&std::free)> owned(data, &std::free);
  return std::string(data, size);
}

// A memory lease for the time an image is converted.
class lease {
 public:
  // Blocks until the pool grants the bytes; with no pool there is no limit and nothing to wait
  // for. The destructor gives back the same amount, also when an exception ends the conversion.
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

// Whether the input's latest record says it was done and its outputs are
// there as it recorded them, or that it failed for what its unchanged bytes
// would fail for again.
bool done_before(const manifest_entry& earlier, uint64_t size, int64_t mtime, int root) {
  // Both must match the record. A record without size or mtime equals no value, so such an input
  // is done again.
  if (earlier.size != size || earlier.mtime != mtime) return false;
  if (earlier.outcome == "failed") return earlier.permanent;
  if (earlier.outcome != "migrated" && earlier.outcome != "partial" && earlier.outcome != "skipped")
    return false;
  // With no outputs recorded this is true, so a skipped input or one without images counts as done
  // on size and time alone.
  return std::all_of(earlier.outputs.begin(), earlier.outputs.end(),
                     [&](const recorded_output& o) { return holds(root, o.path, o.size, o.sha256); });
}

// Converts the images of one input, one after another, adding to the result it was given. It keeps
// references to the result and the settings, which must outlive it.
class converter {
 public:
  converter(input_result& result, const migrate_settings& settings, std::string stem)
      : r_(result), s_(settings), stem_(std::move(stem)) {}

  // Converts every image of what `fd` reads, from its start.
  void run(int fd) {
    // The stream gets a descriptor of its own, since fclose closes it and the caller keeps `fd`.
    // Both share one file offset, so the caller has to rewind before the call.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const file_ptr in(copy >= 0 ? fdopen(copy, "rb") : nullptr, &std::fclose);
    if (!in) {
      // Only a failed fdopen leaves the duplicate without an owner; otherwise the stream closes
      // it.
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
      // A damaged image is the last one tried, though convert() has by then written what it holds
      // if partial images are kept.
      if (end.damage.found || !end.next_image) break;
    }
  }

 private:
  // `from_input` is set for refusals that follow from the image itself, its kind or its size, and
  // left false where memory, settings or the output folder stood in the way.
  void say(int64_t number, std::string text, bool from_input = false) {
    r_.problems.push_back({number, std::move(text), from_input});
  }

  // Refusals that need only the header come first, before memory is waited for. Every early return
  // leaves the image's data to rle_end_image in run().
  void convert(rle_header& h, int64_t number) {
    image_info info;
    if (!describe_image(h, info)) {
      say(number, "not converted: " + kind_refusal(h).value_or(""), true);
      return;
    }
    if (const auto refusal = png_size_refusal(info)) {
      say(number, *refusal, true);
      return;
    }
    const png_settings png{info, h.alpha != 0, h.alpha != 0, s_.level};
    // The room covers the stored rows and the PNG writer's buffers together, so that one lease
    // serves the whole conversion and no second wait can come while the first is held.
    const uint64_t needed =
        image_room(scanline_store_bytes(h, info.height) + png_buffer_bytes(png, true, false));
    const std::optional<uint64_t> capacity = s_.memory != nullptr ? s_.memory->capacity() : std::nullopt;
    // Refused here because the pool does not refuse: take() grants any amount once nothing else is
    // taken, even one above the capacity.
    if (capacity && needed > *capacity) {
      say(number, store_refusal(needed, *capacity));
      return;
    }
    // Taken before the rows are allocated and held to the end of the function, after they are
    // released, so the pool does not count room as free while it is in use.
    const lease memory(s_.memory, needed);
    scanline_allocation rows = allocate_scanlines(h, info.height);
    if (rows.failed != nullptr) {
      // The allocation can fail though the pool granted the room. The flag tells the caller that
      // the cause was memory and not the image.
      r_.short_of_memory = true;
      say(number, lacking_memory(rows.failed));
      return;
    }
    load_scanlines(h, rows.store);
    // Whether the image is whole shows only at the end of its data.
    rle_skip_image(h);
    const rle_damage& damage = rle_damage_so_far(h);
    // Reached only after the rows are loaded and the rest of the image is passed over; damage
    // found in either step counts.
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

  // Writes one PNG under a temporary name and lists it in r_.outputs with its final name, size and
  // digest. On a failure that returns, the entry and the file are both removed again, so each
  // output left in the list has a complete file.
  void write(int64_t number, bool partial, const png_settings& png, const scanline_store& store,
             std::span<const png_note> notes) {
    image_output out;
    out.number = number;
    out.partial = partial;
    out.name = output_name(stem_, number, partial);
    // Opened at the first image that gets this far, so an input without any such image makes no
    // folder. After a failure folder_ stays empty and the next image tries again.
    if (!folder_) {
      opened_folder folder = open_folder_below(s_.output_folder, folder_of(stem_));
      if (!folder.fd) {
        say(number,
            reason(("cannot make the folder " + shown_output(s_.output_path, folder_of(stem_))).c_str(),
                   folder.error));
        return;
      }
      folder_ = std::move(folder.fd);
      // Kept in the result for drop_temporaries, which runs when this converter and its descriptor
      // are gone.
      r_.folder = folder_of(stem_);
    }
    out.temporary = temporary_name(*s_.claim, (*s_.temporaries)++);
    // O_EXCL refuses a name already there, a link included, so no existing file is overwritten.
    // Opened for reading too, as the digest is taken from the same descriptor.
    const int fd = openat(folder_.get(), out.temporary.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    const file_ptr file(fd >= 0 ? fdopen(fd, "w+b") : nullptr, &std::fclose);
    if (!file) {
      if (fd >= 0) {
        close(fd);
        unlinkat(folder_.get(), out.temporary.c_str(), 0);
      }
      say(number,
          reason(("cannot write in " + shown_output(s_.output_path, folder_of(stem_))).c_str(), errno));
      return;
    }
    // Named among the outputs from here on, so that any way out removes it.
    r_.outputs.push_back(out);
    image_output& kept = r_.outputs.back();
    const png_result written = write_image_png(png, store, png_file_sink(file.get()), notes);
    // The entry stays in r_.outputs with its temporary name, by which drop_temporaries in
    // migrate_input's handler finds and removes the file.
    if (written.out_of_memory) throw std::bad_alloc();
    if (!written.failure.empty()) {
      r_.outputs.pop_back();
      unlinkat(folder_.get(), out.temporary.c_str(), 0);
      say(number, "cannot write a PNG: " + written.failure);
      return;
    }
    int error = written.write_error;
    // The digest below reads through the descriptor, which does not see bytes still in the
    // stream's buffer, so the flush must come first. Once one step has failed the later ones are
    // passed over, and `error` keeps the first cause.
    if (error == 0 && std::fflush(file.get()) != 0) error = errno;
    if (error == 0 && s_.sync && fsync(fileno(file.get())) != 0) error = errno;
    file_digest digest;
    if (error == 0 && lseek(fileno(file.get()), 0, SEEK_SET) == 0) {
      digest = digest_of(fileno(file.get()));
      error = digest.error;
    }
    if (error != 0) {
      r_.outputs.pop_back();
      unlinkat(folder_.get(), out.temporary.c_str(), 0);
      say(number, reason(("cannot write " + shown_output(s_.output_path, out.name)).c_str(), error));
      return;
    }
    // `kept` refers to the last element of r_.outputs and is good only because nothing is added to
    // the list between the push and here.
    kept.size = digest.size;
    kept.sha256 = std::move(digest.sha256);
  }

  input_result& r_;
  const migrate_settings& s_;
  std::string stem_;
  rle_opened_input input_;
  unique_fd folder_;  // of the outputs, while the input is converted
};

// Whether the input, changed since a record that migrated it whole, now
// reads worse: damaged, not RLE, or with fewer images. Its PNGs of then may
// be the last good copy of its images.
bool reads_worse(const input_result& r) {
  // Without an earlier whole migration or a digest of the bytes now read there is nothing to
  // compare, and equal digests mean equal bytes.
  const manifest_entry* earlier = r.job.earlier;
  if (earlier == nullptr || earlier->whole_sha256.empty() || r.sha256.empty() ||
      r.sha256 == earlier->whole_sha256)
    return false;
  const bool sound = r.status == input_status::valid || r.status == input_status::well_formed;
  // If 3 images were migrated whole, a sound input with 2 reads worse, while one with 3 or 4 does
  // not.
  return !sound || static_cast<uint64_t>(r.images) < earlier->whole_images;
}

}  // namespace

// Waits until the bytes fit. With a capacity of 100 and 60 taken, 40 go through and 50 wait. When
// nothing is taken any amount goes through, since a request above the capacity would otherwise
// wait for ever. The thread that is alone passes without regard to the capacity.
void memory_pool::take(uint64_t bytes) {
  std::unique_lock lock(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  freed_.wait(lock, [&] {
    if (alone_ && alone_owner_ == self) return true;
    // Holding back newcomers while a thread waits to be alone lets the pool drain; a steady flow
    // of small requests could otherwise keep taken_ above 0.
    if (alone_ || waiting_alone_ > 0) return false;
    return !capacity_ || taken_ == 0 || taken_ + bytes <= *capacity_;
  });
  taken_ += bytes;
}

// Waits for all leases to end and for any other thread that is alone. The caller must hold no
// lease itself, or it would wait for its own bytes.
void memory_pool::begin_alone() {
  std::unique_lock lock(mutex_);
  ++waiting_alone_;
  freed_.wait(lock, [&] { return !alone_ && taken_ == 0; });
  --waiting_alone_;
  // Set under the same lock that saw the pool empty, so no other thread can take bytes in between.
  alone_ = true;
  alone_owner_ = std::this_thread::get_id();
}

void memory_pool::end_alone() {
  {
    const std::lock_guard lock(mutex_);
    alone_ = false;
  }
  // Wakes all, because waiters have different conditions: a single one woken might still have to
  // wait while another could go on.
  freed_.notify_all();
}

void memory_pool::give_back(uint64_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    taken_ -= bytes;
  }
  freed_.notify_all();
}

// A named input, or one with no separate folder part, is opened by its whole path, and a link in
// the file's place is followed only for a named one. Otherwise the first named_length bytes are
// opened as a folder and the rest below it: "in/a/b.rle" with a length of 2 opens "in", then
// "a/b.rle".
opened_folder open_input(const input_job& job, int flags) {
  opened_folder result;
  if (job.named || job.named_length == 0 || job.named_length >= job.path.size()) {
    result.fd.reset(open(job.path.c_str(), flags | O_CLOEXEC | (job.named ? 0 : O_NOFOLLOW)));
    if (!result.fd) result.error = errno;
    return result;
  }
  const unique_fd root(
      open(job.path.substr(0, job.named_length).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    result.error = errno;
    return result;
  }
  std::string_view below = std::string_view(job.path).substr(job.named_length);
  while (below.starts_with('/')) below.remove_prefix(1);
  result = open_below(root.get(), below, flags);
  // A link where a folder was says so as the link in the file's place does.
  if (result.error == ENOTDIR) result.error = ELOOP;
  return result;
}

// Removes the temporary files of an input whose migration was cut off by an exception. Names are
// cleared even if the folder cannot be opened, so a second call does nothing.
void drop_temporaries(input_result& r, const migrate_settings& settings) {
  if (std::none_of(r.outputs.begin(), r.outputs.end(),
                   [](const image_output& o) { return !o.temporary.empty(); }))
    return;
  const opened_folder folder = open_folder_below(settings.output_folder, r.folder, false);
  for (image_output& o : r.outputs) {
    if (o.temporary.empty()) continue;
    if (folder.fd) unlinkat(folder.fd.get(), o.temporary.c_str(), 0);
    o.temporary.clear();
  }
}

namespace {

// Inputs larger than this are copied to a file without a name beside the
// outputs rather than into memory.
constexpr uint64_t kCopiedInMemory = uint64_t{64} << 20;

// A nonzero digest.error means the copy is not to be used; `changed` says something only when that
// is 0.
struct input_copy {
  unique_fd fd;  // the copy, at its start
  file_digest digest;
  bool changed = false;  // size or time differ at the end from the start
};

// Reads all of `fd` once into a copy, taking its digest on the way; the
// checker and the converter read the copy, so that all three see the same
// bytes whatever happens to the file meanwhile.
input_copy copy_input(int fd, const struct stat& before, int output_folder) {
  input_copy copy;
  if (static_cast<uint64_t>(before.st_size) > kCopiedInMemory) {
    copy.fd.reset(openat(output_folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  }
  // Serves small inputs, and larger ones too where the output folder's file system cannot make a
  // file without a name.
  if (!copy.fd) copy.fd.reset(memfd_create("rlemigrate-input", MFD_CLOEXEC));
  if (!copy.fd) {
    copy.digest.error = errno;
    return copy;
  }
  sha256 digest;
  std::vector<uint8_t> block(std::size_t{1} << 18);
  for (;;) {
    const ssize_t n = read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copy.digest.error = errno;
      return copy;
    }
    if (n == 0) break;
    const std::span<const uint8_t> got(block.data(), static_cast<std::size_t>(n));
    digest.update(got);
    copy.digest.size += got.size();
    for (std::span<const uint8_t> rest = got; !rest.empty();) {
      const ssize_t w = write(copy.fd.get(), rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        copy.digest.error = w < 0 ? errno : EIO;
        // A full store for the copy counts as lack of memory: migrate_into turns ENOMEM into
        // std::bad_alloc, so the input is not reported as unreadable.
        if (copy.digest.error == ENOSPC) copy.digest.error = ENOMEM;
        return copy;
      }
      rest = rest.subspan(static_cast<std::size_t>(w));
    }
  }
  copy.digest.sha256 = digest.hex();
  struct stat after {};
  if (fstat(fd, &after) != 0) {
    copy.digest.error = errno;
    return copy;
  }
  // The count of bytes read is compared as well, which shows a read that ended early or ran past
  // the size seen at the start.
  copy.changed = after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                 after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
                 copy.digest.size != static_cast<uint64_t>(before.st_size);
  if (lseek(copy.fd.get(), 0, SEEK_SET) != 0) copy.digest.error = errno;
  return copy;
}

// The unit the manifest keeps mtime in: 2 seconds and 5 nanoseconds give 2000000005.
int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Each return leaves `r` filled as far as the input got. Size, mtime and digest are set only once
// a stable copy exists, or, without the digest, when the input was done before.
void migrate_into(input_result& r, const migrate_settings& settings) {
  const input_job& j = r.job;
  if (!j.skipped.empty()) {
    r.result =
        j.earlier != nullptr && j.earlier->outcome == "skipped" ? outcome::done_before : outcome::skipped;
    return;
  }
  input_report report;
  report.file = j.path;
  report.format = output_format::json;  // which keeps every image for the record
  std::string problem = j.problem;
  input_copy copy;
  if (problem.empty()) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; fstat then sorts out whatever is not a regular
    // file.
    const opened_folder opened = open_input(j, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    const unique_fd& fd = opened.fd;
    struct stat about {};
    if (!fd) {
      if (!j.named && opened.error == ELOOP) {
        r.job.skipped = not_an_input(S_IFLNK);
        r.result = outcome::skipped;
        return;
      }
      problem = reason("cannot open", opened.error);
    } else if (fstat(fd.get(), &about) != 0) {
      problem = reason("cannot examine it", errno);
    } else if (!S_ISREG(about.st_mode)) {
      r.job.skipped = not_an_input(about.st_mode);
      r.result = outcome::skipped;
      return;
    } else {
      const int flags = fcntl(fd.get(), F_GETFL);
      if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
      if (j.earlier != nullptr && done_before(*j.earlier, static_cast<uint64_t>(about.st_size),
                                              nanoseconds(about.st_mtim), settings.output_folder)) {
        r.size = static_cast<uint64_t>(about.st_size);
        r.mtime = nanoseconds(about.st_mtim);
        r.result = outcome::done_before;
        return;
      }
      // Changed while it was read: read again, once, from its start.
      for (int attempt = 0; attempt < 2; ++attempt) {
        // The new fstat gives the second copy its own starting point. If rewinding or fstat fails,
        // the first copy stays marked as changed and is reported so below.
        if (attempt > 0 && (lseek(fd.get(), 0, SEEK_SET) != 0 || fstat(fd.get(), &about) != 0)) break;
        copy = copy_input(fd.get(), about, settings.output_folder);
        if (copy.digest.error != 0 || !copy.changed) break;
      }
      if (copy.digest.error == ENOMEM) throw std::bad_alloc();
      if (copy.digest.error != 0) {
        problem = reason("cannot read", copy.digest.error);
      } else if (copy.changed) {
        problem =
            "changed while it was read (its size or modification time differ at the end from the start)";
      } else {
        r.size = static_cast<uint64_t>(about.st_size);
        r.mtime = nanoseconds(about.st_mtim);
        r.sha256 = copy.digest.sha256;
        r.bytes_read = copy.digest.size;
      }
    }
  }
  if (!problem.empty()) {
    // An input that could not be read still gets a report, so its status, record and text are made
    // in the same way as any other's.
    fail_on(add_message(report, {message_id::unreadable, std::nullopt, std::nullopt, problem}));
  } else {
    fail_on(check_input(
        report, copy.fd.get(), false,
        decompressor_limits(settings.memory != nullptr ? settings.memory->capacity() : std::nullopt)));
  }
  r.status = status_of(report);
  r.images = report.images;
  r.record = report_as(report, output_format::json);
  r.text = report_as(report, output_format::text);
  // Tested before the count of images, so that an input which now holds none is still reported as
  // worse than it was.
  if (reads_worse(r)) {
    r.problems.push_back({std::nullopt,
                          "changed for the worse since it was migrated whole (SHA-256 " +
                              j.earlier->whole_sha256 + " then, " + r.sha256 +
                              " now): its PNGs of then are kept, and no PNG is written",
                          true});
    return;
  }
  if (r.images == 0) return;
  const std::optional<std::string> stem = output_stem(j.path);
  if (!stem) {
    r.problems.push_back({std::nullopt,
                          "not migrated: a '..' after the start of its path could lead outside " +
                              shown_name(settings.output_path),
                          true});
    return;
  }
  // The check has read the copy, and the converter starts at the shared offset.
  if (lseek(copy.fd.get(), 0, SEEK_SET) != 0) {
    r.problems.push_back({std::nullopt, reason("cannot read it again", errno)});
    return;
  }
  converter(r, settings, *stem).run(copy.fd.get());
}

}  // namespace

// No standard exception of one input gets out to end the others. `r` stands outside the try, so
// what was found before the failure is still returned. std::bad_alloc is caught first because it
// is itself a std::exception.
input_result migrate_input(input_job job, const migrate_settings& settings) {
  input_result r;
  r.job = std::move(job);
  try {
    migrate_into(r, settings);
  } catch (const std::bad_alloc&) {
    drop_temporaries(r, settings);
    r.short_of_memory = true;
    r.problems.push_back({std::nullopt, lacking_memory("its records")});
  } catch (const std::exception& failure) {
    drop_temporaries(r, settings);
    r.problems.push_back({std::nullopt, failure.what()});
  }
  return r;
}

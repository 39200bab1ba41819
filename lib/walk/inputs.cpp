#include "inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "unique_fd.h"

namespace {

// Directories below the named one whose descriptors stay open: the deepest
// ones, where the walk goes on. A shallower one is opened again, through the
// ".." of the one below it, when the walk comes back to it, so that a tree of
// any depth costs a bounded number of descriptors.
constexpr std::size_t kOpenLevels = 16;

struct dir_closer {
  void operator()(DIR* d) const { closedir(d); }
};

// Entries of the kinds after `unexamined` are not inputs: they are listed
// only when the walk reports them.
enum class entry_kind : uint8_t { file, directory, unexamined, link, pipe, socket, device, other };

entry_kind kind_of(unsigned char type) {
  switch (type) {
    case DT_REG:
      return entry_kind::file;
    case DT_DIR:
      return entry_kind::directory;
    case DT_LNK:
      return entry_kind::link;
    case DT_FIFO:
      return entry_kind::pipe;
    case DT_SOCK:
      return entry_kind::socket;
    case DT_CHR:
    case DT_BLK:
      return entry_kind::device;
    default:
      return entry_kind::other;
  }
}

entry_kind kind_of_mode(mode_t mode) {
  return S_ISREG(mode)                    ? entry_kind::file
         : S_ISDIR(mode)                  ? entry_kind::directory
         : S_ISLNK(mode)                  ? entry_kind::link
         : S_ISFIFO(mode)                 ? entry_kind::pipe
         : S_ISSOCK(mode)                 ? entry_kind::socket
         : S_ISCHR(mode) || S_ISBLK(mode) ? entry_kind::device
                                          : entry_kind::other;
}

// Why an entry of this kind is not an input.
std::string_view not_taken(entry_kind kind) {
  switch (kind) {
    case entry_kind::link:
      return "a symbolic link, not followed";
    case entry_kind::pipe:
      return "a named pipe";
    case entry_kind::socket:
      return "a socket";
    case entry_kind::device:
      return "a device";
    default:
      return "not a regular file";
  }
}

}  // namespace

std::string_view not_an_input(mode_t mode) { return not_taken(kind_of_mode(mode)); }

bool is_among(std::span<const directory_identity> sorted, const directory_identity& id) {
  const auto less = [](const directory_identity& a, const directory_identity& b) {
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
  };
  return std::binary_search(sorted.begin(), sorted.end(), id, less);
}

namespace {

bool is(const std::optional<directory_identity>& id, const struct stat& about) {
  return id && id->device == about.st_dev && id->inode == about.st_ino;
}

struct entry {
  // The name, with a '/' after a directory's (after an unexamined entry's
  // when its directory says it is one): sorted by these keys, the
  // entries come in the byte order of the paths below them, since everything
  // below a directory begins with its name and the '/'.
  std::string key;
  entry_kind kind = entry_kind::file;
  int error = 0;  // why an unexamined entry could not be
};

std::string_view name_of(const entry& e) {
  std::string_view name = e.key;
  if (name.ends_with('/')) name.remove_suffix(1);  // no name holds one
  return name;
}

std::string reason(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

struct level {
  std::vector<entry> to_visit;  // sorted backwards: the next is the last
  std::size_t name_start = 0;   // where the directory's name begins in the walk's path
  std::size_t path_length = 0;  // of the walk's path up to the directory
  dev_t device = 0;
  ino_t inode = 0;
  unique_fd fd;  // open while the level is among the deepest
};

// Reads the directory open at `fd` into `entries`, sorted backwards, with a
// stream of its own that is closed before the walk goes deeper (each holds a
// buffer of tens of KiB); `examine`: each entry is looked at with fstatat;
// `keep_skipped`: the entries that are not inputs are listed too, not only
// counted. Returns 0 or the reason it could not be read.
int list_directory(int fd, bool examine, bool keep_skipped, std::span<const directory_identity> left_out,
                   std::vector<entry>& entries, skipped_entries& skipped) {
  unique_fd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return errno;
  const std::unique_ptr<DIR, dir_closer> stream(fdopendir(copy.get()));
  if (!stream) return errno;
  copy.release();
  rewinddir(stream.get());
  for (;;) {
    errno = 0;
    const dirent* found = readdir(stream.get());
    if (found == nullptr) {
      if (errno != 0) return errno;
      break;
    }
    const std::string_view name = found->d_name;
    if (name == "." || name == "..") continue;
    entry_kind kind = kind_of(found->d_type);
    int error = 0;
    // A count may go by the type the directory gives (if its file system
    // gives one); a walk that checks the files looks at each entry itself, so
    // that an entry it cannot examine is told alike on every file system.
    if (found->d_type == DT_UNKNOWN || examine || !left_out.empty()) {
      struct stat about {};
      if (fstatat(fd, found->d_name, &about, AT_SYMLINK_NOFOLLOW) == 0) {
        kind = kind_of_mode(about.st_mode);
        if (kind == entry_kind::file && !left_out.empty() &&
            is_among(left_out, directory_identity{about.st_dev, about.st_ino})) {
          continue;
        }
      } else if (errno == ENOENT) {
        continue;  // gone since it was listed
      } else {
        error = errno;
      }
    }
    if (error != 0) {
      entries.push_back(
          {std::string(name) + (found->d_type == DT_DIR ? "/" : ""), entry_kind::unexamined, error});
    } else if (kind == entry_kind::directory) {
      entries.push_back({std::string(name) + "/", kind, 0});
    } else if (kind == entry_kind::file) {
      entries.push_back({std::string(name), kind, 0});
    } else {
      ++(kind == entry_kind::link ? skipped.symbolic_links : skipped.others);
      if (keep_skipped) entries.push_back({std::string(name), kind, 0});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.key > b.key; });
  return 0;
}

// The caller's visitor, marked while it runs: an exception met then is the
// visitor's own, which passes through, and any other is the walk's.
struct visitor_call {
  const input_visitor& visit;
  bool running = false;

  void operator()(const found_input& input) {
    running = true;
    visit(input);
    running = false;
  }
};

class walker {
 public:
  walker(visitor_call& visit, const walk_options& options) : visit_(visit), options_(options) {}

  skipped_entries walk(const std::string& path, unique_fd root, const struct stat& about) {
    path_ = path;
    level top;
    top.path_length = path_.size();
    top.device = about.st_dev;
    top.inode = about.st_ino;
    if (const int error = list(root.get(), top.to_visit); error != 0) {
      problem(reason("cannot read the directory", error));
      return skipped_;
    }
    top.fd = std::move(root);
    levels_.push_back(std::move(top));
    while (!levels_.empty()) {
      level& current = levels_.back();
      if (current.to_visit.empty()) {
        leave();
        continue;
      }
      const entry next = std::move(current.to_visit.back());
      current.to_visit.pop_back();
      path_.resize(current.path_length);
      if (path_.empty() || path_.back() != '/') path_ += '/';
      const std::size_t name_start = path_.size();
      path_ += name_of(next);
      switch (next.kind) {
        case entry_kind::unexamined:
          problem(reason("cannot examine it", next.error));
          break;
        case entry_kind::file:
          file(current.fd.get(), name_start);
          break;
        case entry_kind::directory:
          enter(name_start);
          break;
        default:
          pass_over(next.kind, true);
          break;
      }
    }
    return skipped_;
  }

 private:
  void problem(const std::string& text) { visit_({.path = path_, .problem = text}); }

  int list(int fd, std::vector<entry>& entries) {
    return list_directory(fd, options_.open_files, options_.report_skipped, options_.excluded_files, entries,
                          skipped_);
  }

  // An entry that is not an input: counted when its directory was listed, or
  // here when it has taken a file's place since.
  void pass_over(entry_kind kind, bool counted) {
    if (!counted) ++(kind == entry_kind::link ? skipped_.symbolic_links : skipped_.others);
    if (options_.report_skipped) visit_({.path = path_, .skipped = not_taken(kind)});
  }

  const char* name_from(std::size_t start) const { return path_.c_str() + start; }

  void file(int directory, std::size_t name_start) {
    if (!options_.open_files) {
      visit_({.path = path_});
      return;
    }
    // Not blocking: a pipe put in the file's place waits for no writer.
    unique_fd fd(
        openat(directory, name_from(name_start), O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      if (errno == ENOENT) return;
      if (errno == ELOOP) {  // a symbolic link put in its place
        pass_over(entry_kind::link, false);
        return;
      }
      problem(reason("cannot open", errno));
      return;
    }
    struct stat about {};
    if (fstat(fd.get(), &about) != 0) {
      problem(reason("cannot examine it", errno));
      return;
    }
    if (!S_ISREG(about.st_mode)) {
      pass_over(kind_of_mode(about.st_mode), false);
      return;
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    visit_({.path = path_, .fd = fd.get()});
  }

  void enter(std::size_t name_start) {
    level& parent = levels_.back();
    unique_fd fd(openat(parent.fd.get(), name_from(name_start),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat about {};
    if (!fd) {
      const int error = errno;
      // The excluded directory is left out even where it cannot be read.
      const bool left_out =
          fstatat(parent.fd.get(), name_from(name_start), &about, AT_SYMLINK_NOFOLLOW) == 0 &&
          is(options_.excluded, about);
      if (error != ENOENT && !left_out) problem(reason("cannot read the directory", error));
      return;
    }
    if (fstat(fd.get(), &about) != 0) {
      problem(reason("cannot examine it", errno));
      return;
    }
    if (is(options_.excluded, about)) return;
    // A directory mounted below itself would lead the walk round forever.
    for (const level& above : levels_) {
      if (above.device == about.st_dev && above.inode == about.st_ino) {
        problem("not entered: it is a directory above it (a file system loop)");
        return;
      }
    }
    level below;
    if (const int error = list(fd.get(), below.to_visit); error != 0) {
      problem(reason("cannot read the directory", error));
      return;
    }
    below.name_start = name_start;
    below.path_length = path_.size();
    below.device = about.st_dev;
    below.inode = about.st_ino;
    below.fd = std::move(fd);
    levels_.push_back(std::move(below));
    if (levels_.size() - first_open_ > kOpenLevels) levels_[first_open_++].fd.reset();
  }

  // Done with the deepest level: back to the one above, whose descriptor is
  // opened again if it was closed.
  void leave() {
    unique_fd below = std::move(levels_.back().fd);
    levels_.pop_back();
    while (!levels_.empty()) {
      const std::size_t i = levels_.size() - 1;
      if (levels_[i].fd) break;
      if (reopen(i, below)) {
        first_open_ = i;
        break;
      }
      path_.resize(levels_[i].path_length);
      problem("cannot go back to the directory: it was moved or replaced during the walk");
      below.reset();
      levels_.pop_back();
    }
    first_open_ = std::min(first_open_, std::max<std::size_t>(levels_.size(), 1));
  }

  bool same(const level& l, int fd) const {
    struct stat about {};
    return fstat(fd, &about) == 0 && about.st_dev == l.device && about.st_ino == l.inode;
  }

  // Opens level i's directory again: the parent of the one below it, or,
  // when that is not the same directory any more (it was moved), name by
  // name from the named directory, each checked to be the one walked.
  bool reopen(std::size_t i, const unique_fd& below) {
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (below) {
      unique_fd up(openat(below.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (up && same(levels_[i], up.get())) {
        levels_[i].fd = std::move(up);
        return true;
      }
    }
    unique_fd at;
    for (std::size_t k = 1; k <= i; ++k) {
      const level& l = levels_[k];
      const std::string name = path_.substr(l.name_start, l.path_length - l.name_start);
      unique_fd next(openat(k == 1 ? levels_[0].fd.get() : at.get(), name.c_str(), kFlags));
      if (!next || !same(l, next.get())) return false;
      at = std::move(next);
    }
    levels_[i].fd = std::move(at);
    return true;
  }

  visitor_call& visit_;
  const walk_options& options_;
  skipped_entries skipped_;
  std::string path_;  // of the entry at hand, or of the deepest directory
  std::vector<level> levels_;
  std::size_t first_open_ = 1;  // levels from here down keep their descriptor, and the first
};

// for_each_input, which may throw std::bad_alloc.
skipped_entries walk_from(const std::string& path, visitor_call& visit, const walk_options& options) {
  if (path == "-") {
    visit({.path = path, .fd = STDIN_FILENO, .standard_input = true});
    return {};
  }
  struct stat about {};
  if (stat(path.c_str(), &about) != 0) {
    visit({.path = path, .problem = reason("cannot open", errno)});
    return {};
  }
  if (S_ISDIR(about.st_mode) && is(options.excluded, about)) return {};
  if (S_ISREG(about.st_mode) &&
      is_among(options.excluded_files, directory_identity{about.st_dev, about.st_ino}))
    return {};
  if (!S_ISDIR(about.st_mode)) {
    if (!options.open_files) {
      visit({.path = path});
      return {};
    }
    const unique_fd fd(open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
      visit({.path = path, .problem = reason("cannot open", errno)});
    } else {
      visit({.path = path, .fd = fd.get()});
    }
    return {};
  }
  unique_fd root(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
  if (!root) {
    visit({.path = path, .problem = reason("cannot read the directory", errno)});
    return {};
  }
  if (fstat(root.get(), &about) != 0) {
    visit({.path = path, .problem = reason("cannot examine it", errno)});
    return {};
  }
  if (is(options.excluded, about)) return {};
  walker w(visit, options);
  return w.walk(path, std::move(root), about);
}

}  // namespace

walk_result for_each_input(const std::string& path, const input_visitor& visit, const walk_options& options) {
  visitor_call call{visit};
  try {
    return {walk_from(path, call, options)};
  } catch (const std::bad_alloc&) {
    if (call.running) throw;
    return {{}, true};
  }
}

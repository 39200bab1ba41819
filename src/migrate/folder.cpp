#include "migrate/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "migrate/names.h"
#include "migrate/walk.h"

namespace {

constexpr std::string_view kPrefix = ".rlemigrate.";
constexpr std::string_view kSuffix = ".tmp";
constexpr std::string_view kLockSuffix = ".lock";

// The host's name as earlier versions put it in temporary names: characters
// that are not letters, digits, '-' or '.' become '_'.
std::string host_name() {
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return "unknown";
  std::string host = name.data();
  for (char& c : host) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!plain) c = '_';
  }
  return host.empty() ? "unknown" : host;
}

// Takes a run of digits and the '.' after it off the front of `rest`.
std::optional<uint64_t> take_number(std::string_view& rest) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '.') {
    return std::nullopt;
  }
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
  return value;
}

bool is_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Who a temporary belongs to: a claim's id, or an earlier version's pid and
// host.
struct temporary_owner {
  std::string_view id;
  pid_t pid = 0;
  std::string_view host;
};

std::optional<temporary_owner> owner_of(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (const std::size_t dot = rest.find('.'); dot != std::string_view::npos && is_id(rest.substr(0, dot))) {
    std::string_view count = rest.substr(dot + 1);
    uint64_t n = 0;
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), n);
    if (error != std::errc() || end != count.data() + count.size() || count.empty()) return std::nullopt;
    return temporary_owner{rest.substr(0, dot), 0, {}};
  }
  const std::optional<uint64_t> pid = take_number(rest);
  if (!pid || *pid == 0 || !take_number(rest) || rest.empty()) return std::nullopt;
  return temporary_owner{{}, static_cast<pid_t>(*pid), rest};
}

std::string lock_name(std::string_view id) {
  return std::string(kPrefix) + std::string(id) + std::string(kLockSuffix);
}

// Whether the run of claim `id` is gone: nobody holds its lock, or its lock
// file is gone. Its lock file is removed while the lock is held here.
bool claim_gone(int root, std::string_view id) {
  const std::string name = lock_name(id);
  const unique_fd lock(openat(root, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!lock) return errno == ENOENT;
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
  unlinkat(root, name.c_str(), 0);
  return true;
}

// Whether the run of claim `id`, whose temporary is in the folder open at
// `folder`, is gone. Its lock file is at the root of its own output folder,
// which need not be this run's: another run may migrate into a folder
// below this one's, or into one above it. So the nearest lock file of that
// name, from the temporary's folder up, says; only looked at here, not
// removed, as it may be outside this run's folder.
bool claim_gone_from(int folder, std::string_view id) {
  const std::string name = lock_name(id);
  unique_fd at(fcntl(folder, F_DUPFD_CLOEXEC, 0));
  struct stat here {};
  if (!at || fstat(at.get(), &here) != 0) return false;
  for (;;) {
    const unique_fd lock(openat(at.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (lock) return flock(lock.get(), LOCK_SH | LOCK_NB) == 0;
    if (errno != ENOENT) return false;
    unique_fd up(openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!up || fstat(up.get(), &above) != 0) return true;
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return true;  // the root of all
    at = std::move(up);
    here = above;
  }
}

}  // namespace

opened_folder open_folder_below(int root, std::string_view relative, bool make) {
  opened_folder result;
  result.fd = unique_fd(fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!result.fd) {
    result.error = errno;
    return result;
  }
  std::size_t at = 0;
  while (at < relative.size()) {
    std::size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    const std::string name(relative.substr(at, end - at));
    at = end + 1;
    if (make && mkdirat(result.fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      result.error = errno;
      result.fd.reset();
      return result;
    }
    // A link where a folder should be leads out of the output folder.
    unique_fd next(openat(result.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      result.error = errno == ELOOP ? ENOTDIR : errno;
      result.fd.reset();
      return result;
    }
    result.fd = std::move(next);
  }
  return result;
}

unique_fd open_beneath_by_walk(int root, std::string_view relative, int flags) {
  if (!is_below(relative)) {
    errno = EINVAL;
    return unique_fd();
  }
  unique_fd folder;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = relative.find('/', at);
    const std::string name(relative.substr(at, end == std::string_view::npos ? end : end - at));
    const int from = folder ? folder.get() : root;
    if (end == std::string_view::npos)
      return unique_fd(openat(from, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    unique_fd next(openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // A link where a folder should be says ENOTDIR here; openat2 says ELOOP.
      struct stat about {};
      if (errno == ENOTDIR && fstatat(from, name.c_str(), &about, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(about.st_mode)) {
        errno = ELOOP;
      }
      return next;
    }
    folder = std::move(next);
    at = end + 1;
  }
}

unique_fd open_beneath(int root, std::string_view relative, int flags) {
  if (!is_below(relative)) {
    errno = EINVAL;
    return unique_fd();
  }
#ifdef SYS_openat2
  const std::string path(relative);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  while ((fd = syscall(SYS_openat2, root, path.c_str(), &how, sizeof how)) < 0 && errno == EINTR) {
  }
  // A path longer than PATH_MAX is still reached, a name at a time.
  if (fd >= 0 || (errno != ENOSYS && errno != ENAMETOOLONG)) return unique_fd(static_cast<int>(fd));
#endif
  return open_beneath_by_walk(root, relative, flags);
}

opened_folder open_below(int root, std::string_view relative, int flags) {
  opened_folder result;
  result.fd = open_beneath(root, relative, flags);
  if (!result.fd) result.error = errno;
  return result;
}

int make_run_claim(int root, run_claim& claim) {
  int error = EEXIST;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<uint8_t, 16> random{};
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) return errno;
    std::string id;
    for (const uint8_t byte : random) {
      std::array<char, 3> hex{};
      std::snprintf(hex.data(), hex.size(), "%02x", byte);
      id += hex.data();
    }
    // Named even without its lock file, which is then missing.
    claim.id = id;
    const std::string name = lock_name(id);
    unique_fd lock(openat(root, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!lock) {
      error = errno;
      if (errno == EEXIST) continue;
      return errno;
    }
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      // Another run took it for a stale claim between the two steps.
      unlinkat(root, name.c_str(), 0);
      continue;
    }
    // ... or took it and removed it: the lock is then on a file nobody finds.
    struct stat held {
    }, named{};
    if (fstat(lock.get(), &held) != 0 || fstatat(root, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      continue;
    }
    claim.lock = std::move(lock);
    return 0;
  }
  return error;
}

void drop_run_claim(int root, run_claim& claim) {
  if (!claim.lock) return;
  unlinkat(root, lock_name(claim.id).c_str(), 0);
  claim.lock.reset();
}

std::string temporary_name(const run_claim& claim, uint64_t n) {
  return std::string(kPrefix) + claim.id + "." + std::to_string(n) + std::string(kSuffix);
}

uint64_t remove_stale_temporaries(const std::string& root_path, int root, const run_claim& own) {
  const std::string host = host_name();
  std::vector<std::string> stale;
  walk_inputs_of(root_path,
                 [&](const found_input& found) {
                   if (!found.problem.empty()) return;
                   const std::size_t slash = found.path.rfind('/');
                   const std::string_view name =
                       slash == std::string_view::npos ? found.path : found.path.substr(slash + 1);
                   const std::optional<temporary_owner> owner = owner_of(name);
                   if (!owner) return;
                   if (!owner->id.empty()) {
                     if (owner->id == own.id) return;
                   } else {
                     if (owner->host != host || owner->pid == getpid()) return;
                     if (kill(owner->pid, 0) == 0 || errno != ESRCH) return;
                   }
                   std::string_view relative = found.path.substr(root_path.size());
                   while (relative.starts_with('/')) relative.remove_prefix(1);
                   stale.emplace_back(relative);
                 },
                 {.open_files = false});
  uint64_t removed = 0;
  std::map<std::string, bool, std::less<>> gone;  // by claim id
  for (const std::string& relative : stale) {
    const std::size_t slash = relative.rfind('/');
    const opened_folder folder = open_folder_below(
        root, slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash),
        false);
    if (!folder.fd) continue;
    const std::string_view base =
        std::string_view(relative).substr(slash == std::string::npos ? 0 : slash + 1);
    if (const std::optional<temporary_owner> owner = owner_of(base); owner && !owner->id.empty()) {
      auto known = gone.find(owner->id);
      if (known == gone.end())
        known = gone.emplace(std::string(owner->id), claim_gone_from(folder.fd.get(), owner->id)).first;
      if (!known->second) continue;
    }
    if (unlinkat(folder.fd.get(), relative.c_str() + (slash == std::string::npos ? 0 : slash + 1), 0) == 0)
      ++removed;
  }
  // Lock files, at the root, of runs that are gone and left no temporary.
  const int copy = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = copy >= 0 ? fdopendir(copy) : nullptr;
  if (listing == nullptr && copy >= 0) close(copy);
  std::vector<std::string> ids;
  if (listing != nullptr) {
    while (const dirent* entry = readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (!name.starts_with(kPrefix) || !name.ends_with(kLockSuffix)) continue;
      const std::string_view id =
          name.substr(kPrefix.size(), name.size() - kPrefix.size() - kLockSuffix.size());
      if (is_id(id) && id != own.id) ids.emplace_back(id);
    }
    closedir(listing);
  }
  for (const std::string& id : ids) claim_gone(root, id);
  return removed;
}

int lock_manifest(int fd, pid_t& holder) {
  holder = 0;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  const int error = errno;
  if (error != EWOULDBLOCK) return error;
  // The system's list of locks names the process that took each, as
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF".
  struct stat about {};
  FILE* locks = fstat(fd, &about) == 0 ? std::fopen("/proc/locks", "re") : nullptr;
  if (locks == nullptr) return error;
  std::array<char, 512> line{};
  while (std::fgets(line.data(), static_cast<int>(line.size()), locks) != nullptr) {
    std::array<char, 16> kind{};
    long pid = 0;
    unsigned major_number = 0, minor_number = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.data(), "%*[^:]: %15s %*s %*s %ld %x:%x:%lu", kind.data(), &pid, &major_number,
                    &minor_number, &inode) == 5 &&
        std::string_view(kind.data()) == "FLOCK" && inode == about.st_ino &&
        major_number == major(about.st_dev) && minor_number == minor(about.st_dev) && pid > 0) {
      holder = static_cast<pid_t>(pid);
      break;
    }
  }
  std::fclose(locks);
  return error;
}

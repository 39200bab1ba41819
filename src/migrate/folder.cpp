#include "migrate/folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>

#include "check/inputs.h"
#include "migrate/names.h"

namespace {

constexpr std::string_view kPrefix = ".rlemigrate.";
constexpr std::string_view kSuffix = ".tmp";

// The host's name as it stands in temporary names: characters that are not
// letters, digits, '-' or '.' become '_'.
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

struct temporary_owner {
  pid_t pid = 0;
  std::string_view host;
};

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

std::optional<temporary_owner> owner_of(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const std::optional<uint64_t> pid = take_number(rest);
  if (!pid || *pid == 0 || !take_number(rest) || rest.empty()) return std::nullopt;
  return temporary_owner{static_cast<pid_t>(*pid), rest};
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
  if (fd >= 0 || errno != ENOSYS) return unique_fd(static_cast<int>(fd));
#endif
  return open_beneath_by_walk(root, relative, flags);
}

std::string temporary_name(uint64_t n) {
  static const std::string host = host_name();
  return std::string(kPrefix) + std::to_string(getpid()) + "." + std::to_string(n) + "." + host +
         std::string(kSuffix);
}

uint64_t remove_stale_temporaries(const std::string& root_path) {
  const std::string host = host_name();
  uint64_t removed = 0;
  const unique_fd root(open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return 0;
  const std::size_t below = root_path.size() + (root_path.ends_with('/') ? 0 : 1);
  for_each_input(root_path,
                 [&](const found_input& found) {
                   if (!found.problem.empty()) return;
                   const std::size_t slash = found.path.rfind('/');
                   const std::string_view name =
                       slash == std::string_view::npos ? found.path : found.path.substr(slash + 1);
                   const std::optional<temporary_owner> owner = owner_of(name);
                   if (!owner || owner->host != host || owner->pid == getpid()) return;
                   if (kill(owner->pid, 0) == 0 || errno != ESRCH) return;
                   // Removed from its folder as the walk found it, whatever link
                   // has been planted on the way since.
                   const std::string_view folder =
                       slash > below ? found.path.substr(below, slash - below) : std::string_view();
                   const opened_folder at = open_folder_below(root.get(), folder, false);
                   if (at.fd && unlinkat(at.fd.get(), std::string(name).c_str(), 0) == 0) ++removed;
                 },
                 {.open_files = false});
  return removed;
}

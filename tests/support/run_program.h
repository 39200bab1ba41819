// Runs a program the way a shell would, for end-to-end tests: bytes on its
// standard input, its standard output and error captured, its exit status.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runprog {

struct options {
  std::optional<std::string> stdout_path;  // send standard output to this file instead
  std::optional<std::string> working_directory;
  std::optional<std::size_t> address_space_limit;  // RLIMIT_AS in bytes
  std::optional<std::size_t> open_files_limit;     // RLIMIT_NOFILE
  // Run as this user (and group of the same number), e.g. 65534 for a test
  // that needs an unprivileged one; only the superuser can.
  std::optional<uid_t> user;
  // Called in the child just before the program starts, e.g. to mount a
  // file system in a namespace of its own; false ends the child (status 126).
  std::function<bool()> before_start;
  int timeout_seconds = 60;  // killed with SIGKILL after this
};

struct result {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;      // the signal that ended it, or 0
  bool timed_out = false;
  std::string out;
  std::string err;
};

// argv[0] is the program's path.
result run(const std::vector<std::string>& argv, std::string_view input = {}, const options& opts = {});

}  // namespace runprog

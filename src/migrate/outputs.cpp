/*
 * Splits and shows the names of outputs, and compares a file with its recorded size and digest,
 * hashing it only when the size already agrees.
 */
#include "migrate/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "migrate/folder.h"
#include "migrate/sha256.h"
#include "shown.h"

std::string reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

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

bool holds(int root, const std::string& name, uint64_t size, const std::string& sha256) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; fstat then refuses
  // whatever is not a regular file.
  const unique_fd fd = open_beneath(root, name, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  struct stat about {};
  if (!fd || fstat(fd.get(), &about) != 0 || !S_ISREG(about.st_mode)) return false;
  if (static_cast<uint64_t>(about.st_size) != size) return false;
  const file_digest digest = digest_of(fd.get());
  // The size is compared again, now with the bytes read, since the file may have changed after
  // fstat.
  return digest.error == 0 && digest.size == size && digest.sha256 == sha256;
}

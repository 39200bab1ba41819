#include "check/inputs.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using visitor = std::function<void(const std::string&, const std::optional<std::string>&)>;

struct entry {
  // The name, with a '/' after a directory's: sorted by these keys, the
  // entries come in the byte order of the paths below them, since everything
  // below a directory begins with its name and the '/'.
  std::string key;
  fs::path path;
  bool directory = false;
};

void walk(const fs::path& directory, const visitor& visit) {
  std::error_code error;
  fs::directory_iterator it(directory, error);
  std::vector<entry> entries;
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code ignored;  // an entry gone since it was listed is no input
    const fs::file_type type = it->symlink_status(ignored).type();
    const std::string name = it->path().filename().string();
    if (type == fs::file_type::directory) {
      entries.push_back({name + "/", it->path(), true});
    } else if (type == fs::file_type::regular) {
      entries.push_back({name, it->path(), false});
    }
  }
  if (error) {
    visit(directory.string(), "cannot read the directory: " + error.message());
    return;
  }
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.key < b.key; });
  for (const entry& e : entries) {
    if (e.directory) {
      walk(e.path, visit);
    } else {
      visit(e.path.string(), std::nullopt);
    }
  }
}

}  // namespace

void for_each_input(const std::string& path, const visitor& visit) {
  std::error_code error;
  if (path != "-" && fs::is_directory(path, error)) {
    walk(path, visit);
  } else {
    visit(path, std::nullopt);
  }
}

#include "front/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "anymap.h"
#include "anymap/raster.h"

namespace {

std::optional<uint64_t> physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

std::optional<uint64_t> address_space_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

// The contents of a small file; empty when it cannot be read.
std::string text_of(const std::string& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

void keep_smaller(std::optional<uint64_t>& smallest, std::optional<uint64_t> limit) {
  if (limit) smallest = smallest ? std::min(*smallest, *limit) : *limit;
}

// The limit a control group file sets: a byte count alone on its line.
// Version 1 writes "no limit" as a count near 2^63 and version 2 as "max";
// neither, nor anything else that is not a count below 2^62, limits anything.
std::optional<uint64_t> limit_in(const std::string& path) {
  std::string text = text_of(path);
  if (text.ends_with('\n')) text.pop_back();
  uint64_t bytes = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, bytes);
  if (text.empty() || error != std::errc() || stop != end || bytes >= uint64_t{1} << 62) return std::nullopt;
  return bytes;
}

// Whether `wanted` is one of the parts of `list` between the separators.
bool has_part(std::string_view list, char separator, std::string_view wanted) {
  for (;;) {
    const std::size_t end = list.find(separator);
    if (list.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) return false;
    list.remove_prefix(end + 1);
  }
}

// The smallest limit that `file` sets in the groups from `group` up to the
// root of the hierarchy mounted at `mount`, the root included. Walking up
// also finds the limit of a container whose own group is mounted as the
// root, where the path names a group outside the mount.
std::optional<uint64_t> smallest_on_path(const std::string& mount, std::string_view group,
                                         std::string_view file) {
  // A group above the root (a process outside this control group
  // namespace) has no limit that can be seen from here.
  if (has_part(group, '/', "..")) return std::nullopt;
  std::optional<uint64_t> smallest;
  for (;;) {
    while (group.ends_with('/')) group.remove_suffix(1);
    keep_smaller(smallest, limit_in(mount + std::string(group) + "/" + std::string(file)));
    if (group.empty()) return smallest;
    const std::size_t slash = group.rfind('/');
    group = group.substr(0, slash == std::string_view::npos ? 0 : slash);
  }
}

// One line of /proc/self/cgroup: "ID:CONTROLLERS:PATH".
struct group_line {
  std::string_view id;
  std::string_view controllers;
  std::string_view path;
};

std::optional<group_line> parse_group_line(std::string_view line) {
  const std::size_t first = line.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return group_line{line.substr(0, first), line.substr(first + 1, second - first - 1),
                    line.substr(second + 1)};
}

std::optional<uint64_t> control_group_limit(const std::string& root, std::string_view self_cgroup) {
  std::vector<group_line> groups;
  for (std::string_view rest = self_cgroup; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    if (const auto group = parse_group_line(rest.substr(0, end))) groups.push_back(*group);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  // Where version 1 hierarchies are mounted too, version 2 has a directory
  // of its own beside them.
  const bool hybrid =
      std::any_of(groups.begin(), groups.end(), [](const group_line& g) { return g.id != "0"; });
  std::optional<uint64_t> smallest;
  for (const group_line& group : groups) {
    if (group.id == "0" && group.controllers.empty()) {
      keep_smaller(smallest, smallest_on_path(hybrid ? root + "/unified" : root, group.path, "memory.max"));
    } else if (has_part(group.controllers, ',', "memory")) {
      keep_smaller(smallest, smallest_on_path(root + "/memory", group.path, "memory.limit_in_bytes"));
    }
  }
  return smallest;
}

// `bytes` as a person reads it, "16.0 GiB", "300.5 MiB", with `decimals`
// digits after the point. A figure that rounds to 1024 of a unit is shown in
// the next one, so that two equal figures always read the same.
std::string readable(uint64_t bytes, int decimals) {
  constexpr const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  char text[64];
  for (std::size_t unit = 0;; ++unit) {
    std::snprintf(text, sizeof text, "%.*f %s", unit == 0 ? 0 : decimals, value, units[unit]);
    if (unit + 1 == std::size(units) || std::strtod(text, nullptr) < 1024) return text;
    value /= 1024;
  }
}

}  // namespace

std::optional<uint64_t> memory_limit(const memory_bounds& bounds) {
  std::optional<uint64_t> smallest;
  keep_smaller(smallest, bounds.physical);
  keep_smaller(smallest, bounds.address_space);
  keep_smaller(smallest, control_group_limit(bounds.cgroup_root, bounds.self_cgroup));
  return smallest;
}

std::optional<uint64_t> read_memory_limit() {
  return memory_limit(
      {physical_memory(), address_space_limit(), "/sys/fs/cgroup", text_of("/proc/self/cgroup")});
}

std::string store_refusal(uint64_t needed, uint64_t limit) {
  // A byte apart takes 12 digits in TiB; the exact counts beside the
  // figures tell apart what no number of digits of a double can.
  constexpr int kMostDecimals = 16;
  int decimals = 1;
  while (decimals < kMostDecimals && readable(needed, decimals) == readable(limit, decimals)) ++decimals;
  return "the image needs " + readable(needed, decimals) + " (" + std::to_string(needed) +
         " bytes) of memory, more than the " + readable(limit, decimals) + " (" + std::to_string(limit) +
         " bytes) this process may use";
}

bool store_fits_memory(std::optional<uint64_t> limit, const std::string& about) {
  const uint64_t needed = scanline_store_bytes();
  if (!limit || needed <= *limit) return true;
  pm_message("%s%s", about.c_str(), store_refusal(needed, *limit).c_str());
  return false;
}

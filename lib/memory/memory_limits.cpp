#include "memory_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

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

// A byte count alone on its line (its newline may be missing).
std::optional<uint64_t> count_in(std::string text) {
  if (text.ends_with('\n')) text.pop_back();
  uint64_t bytes = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, bytes);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return bytes;
}

// The limit a control group file sets: a byte count alone on its line.
// Version 1 writes "no limit" as a count near 2^63 and version 2 as "max";
// neither, nor anything else that is not a count below 2^62, limits anything.
std::optional<uint64_t> limit_in(const std::string& path) {
  const std::optional<uint64_t> bytes = count_in(text_of(path));
  if (!bytes || *bytes >= uint64_t{1} << 62) return std::nullopt;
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

// The limits that `file` sets in the groups from `group` up to the root of
// the hierarchy mounted at `mount`, the root included, each with the
// group's memory.stat beside it. Walking up also finds the limit of a
// container whose own group is mounted as the root, where the path names a
// group outside the mount.
void caps_on_path(const std::string& mount, std::string_view group, std::string_view file,
                  std::vector<memory_cap>& caps) {
  // A group above the root (a process outside this control group
  // namespace) has no limit that can be seen from here.
  if (has_part(group, '/', "..")) return;
  for (;;) {
    while (group.ends_with('/')) group.remove_suffix(1);
    const std::string directory = mount + std::string(group) + "/";
    if (const auto limit = limit_in(directory + std::string(file))) {
      caps.push_back({*limit, memory_use::group, directory + "memory.stat"});
    }
    if (group.empty()) return;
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

void control_group_caps(const std::string& root, std::string_view self_cgroup,
                        std::vector<memory_cap>& caps) {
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
  for (const group_line& group : groups) {
    if (group.id == "0" && group.controllers.empty()) {
      caps_on_path(hybrid ? root + "/unified" : root, group.path, "memory.max", caps);
    } else if (has_part(group.controllers, ',', "memory")) {
      caps_on_path(root + "/memory", group.path, "memory.limit_in_bytes", caps);
    }
  }
}

// The value of `key` in a memory.stat file's text, whose lines are "KEY
// VALUE".
std::optional<uint64_t> stat_value(std::string_view text, std::string_view key) {
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      return count_in(std::string(line.substr(key.size() + 1)));
    }
  }
  return std::nullopt;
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

std::vector<memory_cap> memory_caps(const memory_bounds& bounds) {
  std::vector<memory_cap> caps;
  if (bounds.physical) caps.push_back({*bounds.physical, memory_use::resident, {}});
  if (bounds.address_space) caps.push_back({*bounds.address_space, memory_use::address_space, {}});
  control_group_caps(bounds.cgroup_root, bounds.self_cgroup, caps);
  return caps;
}

std::optional<uint64_t> memory_limit(const memory_bounds& bounds) {
  std::optional<uint64_t> smallest;
  for (const memory_cap& cap : memory_caps(bounds))
    smallest = std::min(smallest.value_or(cap.limit), cap.limit);
  return smallest;
}

std::vector<memory_cap> read_memory_caps() {
  std::vector<memory_cap> caps =
      memory_caps({physical_memory(), address_space_limit(), "/sys/fs/cgroup", text_of("/proc/self/cgroup")});
  read_memory_in_use(caps, "/proc/self/statm");
  return caps;
}

process_memory read_process_memory(const std::string& statm_path) {
  const std::string text = text_of(statm_path);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  uint64_t pages[2] = {0, 0};
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  for (uint64_t& count : pages) {
    while (at != end && *at == ' ') ++at;
    const auto [stop, error] = std::from_chars(at, end, count);
    if (error != std::errc()) return {};
    at = stop;
  }
  const auto page = static_cast<uint64_t>(std::max(page_size, 1L));
  return {pages[0] * page, pages[1] * page};
}

uint64_t memory_in_use(const memory_cap& cap, const process_memory& self) {
  switch (cap.counted) {
    case memory_use::nothing:
      return 0;
    case memory_use::resident:
      return self.resident;
    case memory_use::address_space:
      return self.address_space;
    case memory_use::group:
      break;
  }
  // Page cache and the like the kernel takes back when the group needs
  // room; anonymous memory it cannot, without swap. Version 1's rss is the
  // group's own, total_rss that of its whole subtree, which its limit bounds.
  const std::string text = text_of(cap.group_stat);
  for (const std::string_view key : {"anon", "total_rss", "rss"}) {
    if (const auto bytes = stat_value(text, key)) return *bytes;
  }
  return 0;
}

std::string lacking_memory(const char* what) { return std::string("out of memory: cannot allocate ") + what; }

namespace {

// "WHO needs N of memory, more than the L this process may use".
std::string refusal(const char* who, uint64_t needed, uint64_t limit) {
  // A byte apart takes 12 digits in TiB; the exact counts beside the
  // figures tell apart what no number of digits of a double can.
  constexpr int kMostDecimals = 16;
  int decimals = 1;
  while (decimals < kMostDecimals && readable(needed, decimals) == readable(limit, decimals)) ++decimals;
  return std::string(who) + " needs " + readable(needed, decimals) + " (" + std::to_string(needed) +
         " bytes) of memory, more than the " + readable(limit, decimals) + " (" + std::to_string(limit) +
         " bytes) this process may use";
}

}  // namespace

std::string store_refusal(uint64_t needed, uint64_t limit) { return refusal("the image", needed, limit); }

std::string decompressor_refusal(uint64_t needed, uint64_t limit) {
  return refusal("decompressing its xz data", needed, limit);
}

rle_input_limits decompressor_limits(std::optional<uint64_t> room) { return {room, decompressor_refusal}; }

void read_memory_in_use(std::span<memory_cap> caps, const std::string& statm_path) {
  const bool counts_self = std::any_of(caps.begin(), caps.end(), [](const memory_cap& cap) {
    return cap.counted == memory_use::resident || cap.counted == memory_use::address_space;
  });
  const process_memory self = counts_self ? read_process_memory(statm_path) : process_memory{};
  for (memory_cap& cap : caps) cap.in_use = memory_in_use(cap, self);
}

namespace {

// What can be taken on top of what is in use under `cap`; nothing when what
// is in use passes it already, and not even nothing fits.
std::optional<uint64_t> room_under(const memory_cap& cap) {
  if (cap.in_use > cap.limit) return std::nullopt;
  return cap.limit - cap.in_use;
}

}  // namespace

std::optional<std::string> memory_refusal(uint64_t more, std::span<const memory_cap> caps) {
  const memory_cap* worst = nullptr;
  uint64_t worst_needed = 0;
  uint64_t worst_excess = 0;
  for (const memory_cap& cap : caps) {
    const std::optional<uint64_t> room = room_under(cap);
    if (room && more <= *room) continue;
    const uint64_t needed = more > UINT64_MAX - cap.in_use ? UINT64_MAX : cap.in_use + more;
    if (worst != nullptr && needed - cap.limit <= worst_excess) continue;
    worst = &cap;
    worst_needed = needed;
    worst_excess = needed - cap.limit;
  }
  if (worst == nullptr) return std::nullopt;
  return store_refusal(worst_needed, worst->limit);
}

std::optional<uint64_t> memory_room(std::span<const memory_cap> caps) {
  std::optional<uint64_t> smallest;
  for (const memory_cap& cap : caps)
    smallest = std::min(smallest.value_or(UINT64_MAX), room_under(cap).value_or(0));
  return smallest;
}

rle_limits header_limits(std::span<const memory_cap> caps) {
  // The colormap grows by doubling as its words arrive, the old block beside
  // the new: three times its two bytes an entry at the most. The comments
  // are gathered the same way and then split into their texts: four times
  // their bytes.
  constexpr uint64_t kColormapBytesPerEntry = 6;
  constexpr uint64_t kCommentCopies = 4;
  rle_limits limits;
  const std::optional<uint64_t> room = memory_room(caps);
  if (!room) return limits;
  // 0 would be no limit at all.
  limits.colormap_entries = std::max<uint64_t>(*room / kColormapBytesPerEntry, 1);
  limits.comment_bytes = std::max<uint64_t>(*room / kCommentCopies, 1);
  return limits;
}

std::optional<std::string> header_refusal(const rle_header& header, rle_status status) {
  if (status != rle_status::over_limit) return std::nullopt;
  switch (rle_exceeded_limit(header)) {
    case rle_limit::colormap_entries:
      return lacking_memory("memory for the colormap");
    case rle_limit::comment_bytes:
      return lacking_memory("memory for the comments");
    case rle_limit::pixels:
    case rle_limit::image_bytes:
    case rle_limit::none:
      break;
  }
  return std::nullopt;
}

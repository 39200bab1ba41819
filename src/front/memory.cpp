#include "front/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <utility>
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

// The lines of a small text file, without their line breaks.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return lines;
  char line[4096];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(std::move(text));
  }
  std::fclose(file);
  return lines;
}

// memory.max of the unified (version 2) control group this process is in;
// "max" means no limit.
std::optional<uint64_t> control_group_limit() {
  for (const std::string& group : lines_of("/proc/self/cgroup")) {
    if (!group.starts_with("0::")) continue;
    const std::vector<std::string> value = lines_of("/sys/fs/cgroup" + group.substr(3) + "/memory.max");
    if (value.empty()) return std::nullopt;
    uint64_t bytes = 0;
    const char* const end = value[0].data() + value[0].size();
    const auto [stop, error] = std::from_chars(value[0].data(), end, bytes);
    if (error != std::errc() || stop != end) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

// "16 GiB", "300 MiB": sizes as a person reads them.
std::string readable(uint64_t bytes) {
  constexpr const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace

std::optional<uint64_t> memory_available() {
  std::optional<uint64_t> smallest;
  for (const std::optional<uint64_t> limit :
       {physical_memory(), address_space_limit(), control_group_limit()}) {
    if (limit) smallest = smallest ? std::min(*smallest, *limit) : *limit;
  }
  return smallest;
}

bool store_fits_memory(const std::string& about) {
  const uint64_t needed = scanline_store_bytes();
  const std::optional<uint64_t> available = memory_available();
  if (!available || needed <= *available) return true;
  pm_message(
      "%sthe image needs %s (%llu bytes) of memory, more than the %s (%llu bytes) this process may use",
      about.c_str(), readable(needed).c_str(), static_cast<unsigned long long>(needed),
      readable(*available).c_str(), static_cast<unsigned long long>(*available));
  return false;
}

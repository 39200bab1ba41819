#include "front/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>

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

// memory.max of the unified (version 2) control group this process is in;
// "max" means no limit.
std::optional<uint64_t> control_group_limit() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    if (!line.starts_with("0::")) continue;
    std::ifstream max_file("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
    std::string value;
    if (!(max_file >> value)) return std::nullopt;
    uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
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
  for (const std::optional<uint64_t> limit : {physical_memory(), address_space_limit(), control_group_limit()}) {
    if (limit) smallest = smallest ? std::min(*smallest, *limit) : *limit;
  }
  return smallest;
}

void refuse_store_beyond_memory() {
  const uint64_t needed = scanline_store_bytes();
  const std::optional<uint64_t> available = memory_available();
  if (!available || needed <= *available) return;
  pm_error("the image needs %s (%llu bytes) of memory, more than the %s (%llu bytes) this process may use",
           readable(needed).c_str(), static_cast<unsigned long long>(needed), readable(*available).c_str(),
           static_cast<unsigned long long>(*available));
}

// The converter's side of the memory guard: what the image of the run takes.
#include "front/image_memory.h"

#include "anymap.h"
#include "anymap/raster.h"

uint64_t image_memory_bytes() { return image_room(scanline_store_bytes() + output_rows_bytes()); }

bool store_fits_memory(std::span<memory_cap> caps, const std::string& about) {
  if (caps.empty()) return true;
  if (scanline_store_bytes() + output_rows_bytes() >= kFreshReading)
    read_memory_in_use(caps, "/proc/self/statm");
  const std::optional<std::string> refusal = memory_refusal(image_memory_bytes(), caps);
  if (!refusal) return true;
  pm_message("%s%s", about.c_str(), refusal->c_str());
  return false;
}

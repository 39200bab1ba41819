#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What bounds the memory this process may have.
struct memory_bounds {
  std::optional<uint64_t> physical;       // the machine's physical memory
  std::optional<uint64_t> address_space;  // the address-space limit (RLIMIT_AS); none: unlimited
  std::string cgroup_root;                // where the control group hierarchies are mounted
  std::string self_cgroup;                // the text of /proc/self/cgroup
};

// The most memory this process may have: the smallest of the physical
// memory, the address-space limit and the memory limits of the control
// groups from the process's own up to the root (version 2 memory.max, and
// version 1 memory.limit_in_bytes where the memory controller is there).
// Nothing when none is known. A control group file that cannot be read or
// makes no sense sets no limit.
std::optional<uint64_t> memory_limit(const memory_bounds& bounds);

// memory_limit() of this process, from the system's own figures. Read once
// per run: it costs several system calls.
std::optional<uint64_t> read_memory_limit();

// Why a scanline store of `needed` bytes cannot be had under `limit`, with
// enough digits to tell the two sizes apart.
std::string store_refusal(uint64_t needed, uint64_t limit);

// Whether the scanline store of the image in run.image fits under `limit`,
// from read_memory_limit(); when it does not, says so in a message that
// begins with `about`. A store that large would otherwise be touched page by
// page until the system kills the process without a word.
bool store_fits_memory(std::optional<uint64_t> limit, const std::string& about);

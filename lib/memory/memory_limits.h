// The limits on this process's memory, read from the system's own figures,
// and the room an image may take under them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rle.h"
#include "rle_compressed.h"

// What already counts against a limit on the process's memory, besides
// what converting an image is about to take.
enum class memory_use {
  nothing,
  resident,       // the process's resident memory
  address_space,  // the process's address space
  group,          // what a control group holds that the kernel cannot reclaim
};

// One limit on the memory the process may have.
struct memory_cap {
  uint64_t limit = 0;
  memory_use counted = memory_use::nothing;
  std::string group_stat;  // the group's memory.stat, for memory_use::group
  uint64_t in_use = 0;     // what counted against it when last read
};

// What bounds the memory this process may have.
struct memory_bounds {
  std::optional<uint64_t> physical;       // the machine's physical memory
  std::optional<uint64_t> address_space;  // the address-space limit (RLIMIT_AS); none: unlimited
  std::string cgroup_root;                // where the control group hierarchies are mounted
  std::string self_cgroup;                // the text of /proc/self/cgroup
};

// Every limit on this process's memory, each with what counts against it:
// the physical memory (the process's resident memory), the address-space
// limit (its address space) and the memory limit of each control group from
// the process's own up to the root (the group's memory that the kernel
// cannot reclaim: anon in its memory.stat under version 2, total_rss, or rss
// where that is missing, under version 1). A control group file that cannot
// be read or makes no sense sets no limit.
std::vector<memory_cap> memory_caps(const memory_bounds& bounds);

// The smallest limit of memory_caps(); nothing when none is known.
std::optional<uint64_t> memory_limit(const memory_bounds& bounds);

// memory_caps() of this process, from the system's own figures, with what
// counts against each now. Read once per run: it costs several system calls.
std::vector<memory_cap> read_memory_caps();

// What this process holds, in bytes; 0 where it cannot be read.
struct process_memory {
  uint64_t address_space = 0;
  uint64_t resident = 0;
};

// process_memory from a file laid out as /proc/self/statm: sizes in pages,
// the address space first, then the resident memory.
process_memory read_process_memory(const std::string& statm_path);

// What already counts against `cap` now: a figure of `self`, or the
// group's figure read from its memory.stat (0 when that cannot be read).
uint64_t memory_in_use(const memory_cap& cap, const process_memory& self);

// Sets memory_cap::in_use of every one of `caps` to what counts against it
// now, the process's own figures read from `statm_path`.
void read_memory_in_use(std::span<memory_cap> caps, const std::string& statm_path);

// Why the run stops for want of `what`: "out of memory: cannot allocate
// WHAT".
std::string lacking_memory(const char* what);

// Why `needed` bytes cannot be had under `limit`, with enough digits to tell
// the two sizes apart.
std::string store_refusal(uint64_t needed, uint64_t limit);

// The same for the xz decompressor of a compressed input
// (rle_input_limits::memory_refusal).
std::string decompressor_refusal(uint64_t needed, uint64_t limit);

// What a compressed input's decompressor may take: `room` (memory_room of
// the caps; none: no limit), refused in the words of the other refusals for
// memory.
rle_input_limits decompressor_limits(std::optional<uint64_t> room);

// Why taking `more` bytes on top of what is in use (memory_cap::in_use)
// would pass one of `caps`: the refusal of the cap passed furthest, with
// what is in use counted in what is needed. Nothing when it fits under
// every one.
std::optional<std::string> memory_refusal(uint64_t more, std::span<const memory_cap> caps);

// The most that can be taken on top of what is in use under every one of
// `caps`: 0 when what is in use already fills one; nothing when none limits
// the process.
std::optional<uint64_t> memory_room(std::span<const memory_cap> caps);

// The reader's limits for the next header, from memory_room(caps): what the
// header has the reader allocate, its colormap and its comments, is refused
// (rle_status::over_limit) before it is allocated when it cannot fit. The
// image's store is had later, once the header has been reported on, and is
// checked then, by the program, with everything else the image takes.
rle_limits header_limits(std::span<const memory_cap> caps);

// The refusal of a header that header_limits turned down, worded as the
// lack of memory it stands for; nothing for any other failure.
std::optional<std::string> header_refusal(const rle_header& header, rle_status status);

// What is had for the output besides the rows, whatever the image: the
// alpha file's buffer, the pieces of rows on the stack, the allocator's
// rounding.
inline constexpr uint64_t kOutputMargin = uint64_t{1} << 20;

// The memory an image takes when `held` bytes of it (its store, its rows,
// its output's buffers) are held at once: those, kOutputMargin, and the
// kernel's page tables for all of it, 8 bytes a page, which a control
// group's limit counts as well. Every program, the module and the page
// weigh an image by this one rule.
inline constexpr uint64_t image_room(uint64_t held) {
  const uint64_t taken = held + kOutputMargin;
  return taken + taken / 512;
}

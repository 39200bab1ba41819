// Migrating one input: the checker's record of it, and each of its images
// converted into a PNG under a temporary name in its folder below the output
// folder. Nothing here takes a final name: the caller does that in input
// order (commit_outputs), so that what is written never depends on which
// thread finished first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "migrate/folder.h"
#include "migrate/manifest.h"
#include "report.h"
#include "rle.h"
#include "unique_fd.h"

// Memory shared by the images in flight: one that does not fit beside the
// others waits for them to finish. What the pool counts is not all a process
// takes (the allocator's arenas, the threads' stacks, the checker's records):
// an input that ran short of memory beside others runs again alone.
class memory_pool {
 public:
  explicit memory_pool(std::optional<uint64_t> capacity) : capacity_(capacity) {}
  std::optional<uint64_t> capacity() const { return capacity_; }
  // Waits until `bytes` fit beside what is taken (or nothing is taken), and
  // while another thread has the pool alone or waits for it.
  void take(uint64_t bytes);
  void give_back(uint64_t bytes);
  // Waits until nothing is taken, then keeps every other thread's take()
  // waiting until end_alone().
  void begin_alone();
  void end_alone();

 private:
  std::optional<uint64_t> capacity_;
  uint64_t taken_ = 0;
  std::size_t waiting_alone_ = 0;
  bool alone_ = false;
  std::thread::id alone_owner_;
  std::mutex mutex_;
  std::condition_variable freed_;
};

struct migrate_settings {
  int output_folder = -1;    // open
  std::string output_path;   // as given, for messages
  bool keep_partial = true;  // write damaged images as .partial.png
  int level = 6;             // deflate level
  bool sync = false;         // flush each file and folder to disk
  rle_limits limits;         // for every header
  memory_pool* memory = nullptr;
  const run_claim* claim = nullptr;              // whose temporaries these are
  std::atomic<uint64_t>* temporaries = nullptr;  // how many have been named
};

// One input as the walk found it.
struct input_job {
  std::string path;
  bool named = false;  // on the command line or in the list of files: a link there is followed
  std::size_t named_length =
      0;                // of the named folder's path at the start of `path`, below which it was found
  std::string problem;  // why the walk could not take it
  std::string skipped;  // why the walk passed it by: not an input
  const manifest_entry* earlier = nullptr;  // its latest record, if any
};

enum class outcome { migrated, partial, failed, skipped, done_before };

std::string_view outcome_name(outcome o);

struct image_output {
  int64_t number = 0;
  std::string name;       // below the output folder: the final name
  std::string temporary;  // in the final name's folder; empty once placed or dropped
  bool partial = false;
  uint64_t size = 0;
  std::string sha256;
  bool placed = false;  // under its final name
};

struct problem {
  std::optional<int64_t> image;
  std::string text;
  bool from_input = false;  // the input's own bytes or path call for it: a rerun would say it again
};

struct input_result {
  input_job job;
  outcome result = outcome::failed;
  std::optional<uint64_t> size;
  std::optional<int64_t> mtime;  // nanoseconds since the epoch
  std::string sha256;
  std::string record;  // the checker's JSON object, or empty
  std::string text;    // the checker's text report
  input_status status = input_status::unreadable;
  int64_t images = 0;
  uint64_t bytes_read = 0;
  std::vector<image_output> outputs;
  std::vector<problem> problems;
  std::vector<std::string> removed;  // earlier outputs of the input that this run does not write
  bool permanent = false;            // failed for what its unchanged bytes would fail for again
  std::string folder;                // of the outputs, below the output folder
  bool short_of_memory = false;      // an allocation failed: alone it might not
};

// Opens the input as the walk reached it: a path named on the command line
// or in the list of files by that name (a link there followed), an entry
// below a named folder through a descriptor of each folder on the way, none a
// link, so that its path may be longer than PATH_MAX.
opened_folder open_input(const input_job& job, int flags);

// Checks and converts the input, leaving its PNGs under temporary names. Its
// bytes are read once, into a copy that the digest, the checker and the
// converter all read; an input whose size or modification time changes while
// it is read is read again, once, and then fails as changed. Any failure,
// an exception included, is the input's: its temporaries are removed.
input_result migrate_input(input_job job, const migrate_settings& settings);

// Removes the temporaries of a result that will not be committed.
void drop_temporaries(input_result& result, const migrate_settings& settings);

// What one run has given final names to: a later input's output that meets
// one of them is refused.
using claimed_names = std::unordered_set<std::string>;

// Gives the result's PNGs their final names, refusing any in the way of a
// file that is not the input's own earlier output as it was recorded, or of
// an earlier input's output in this run; then sets the outcome. Temporaries
// not placed are removed, and so are the input's earlier outputs that this
// run, which wrote some, does not write again (a .partial.png once the file
// is repaired), where they still hold what was recorded.
void commit_outputs(input_result& result, const migrate_settings& settings, claimed_names& claimed);

// The manifest's line for the result (and -json's), ending in '\n'.
std::string record_line(const input_result& result);

// The manifest's line for an input whose whole record does not fit in
// memory: failed for `why`, its images left out.
std::string short_record_line(const input_result& result, const std::string& why);

// The text lines for the result; only those of its removals when
// `removals_only` (an input migrated whole, under -quiet).
std::string text_lines(const input_result& result, const std::string& output_path,
                       bool removals_only = false);

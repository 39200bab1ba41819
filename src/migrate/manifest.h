// rlemigrate's manifest: a JSON Lines file below the output directory, one
// record per input, appended when the input is done. It is read back at the
// start of a run, so that inputs already migrated, whose outputs are still
// as recorded, can be skipped.
//
// Appending is the only change ever made to it, so a run that is killed
// leaves at most a torn last line: the reader ignores any line that is not a
// whole record, and the writer starts its first record on a line of its own.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct recorded_output {
  std::string path;  // relative to the output directory, raw bytes
  // Null in the record: a size of 0, or an empty sha256, which no file's
  // digest matches.
  uint64_t size = 0;
  std::string sha256;
};

// What an input's records say of it, the latest record counting for its
// state, all of them for what it owns.
struct manifest_entry {
  std::optional<uint64_t> size;  // none for an input passed by or not opened
  std::optional<int64_t> mtime;  // nanoseconds since the epoch
  std::string outcome;
  std::string sha256;                    // the input's digest; empty when not read
  bool permanent = false;                // a failure its unchanged bytes would repeat
  std::vector<recorded_output> outputs;  // the images that have an output, in order
  // Every output a record of the input names and no later one removed, as
  // the latest record naming it has it: the input's own, to replace or
  // remove, though a failed run in between named none.
  std::map<std::string, recorded_output> owned;
  // The digest and images of the latest record that migrated the input
  // whole; empty when none did.
  std::string whole_sha256;
  uint64_t whole_images = 0;
};

// Keyed by the input's path, raw bytes.
using manifest_index = std::unordered_map<std::string, manifest_entry>;

// A line that is not used, and why.
struct manifest_line_problem {
  uint64_t line = 0;  // counted from 1
  std::string text;
};

// Sets a path in a record as the reader takes it back: `key` the path where
// it is UTF-8, else null with `bytes_key` its bytes in base64.
void put_name(nlohmann::ordered_json& record, const char* key, const char* bytes_key,
              const std::string& name);

// Reads every record from the current position of `fd` to its end into
// `index`, in time linear in its size: a later record for a path replaces
// an earlier one's state, and adds to and takes from what the input owns.
// Each line is a JSON object:
//   file          string, or null with file_bytes the path's bytes in
//                 base64
//   size          unsigned integer or null
//   sha256        string or null (absent: null)
//   mtime         integer or null
//   outcome       string
//   permanent     boolean (absent: false)
//   images        array of objects, each with
//     output         string, or null with output_bytes the path's bytes in
//                    base64 (absent or null: the image has no output)
//     output_size    unsigned integer or null
//     output_sha256  string or null
//   removed       array of objects with output and output_bytes as above
//                 (absent: none)
// Other keys are ignored. A line of any other shape (a torn line, a line
// of some other program, one nested deeper than a record), and a record
// naming an output that is not a name of its input's PNGs (is_output_of),
// is skipped and said in `problems` with its line number, when given, as is
// a line too large for the memory there is; an empty line is nothing. The last line needs no line end.
// Returns 0, or the errno of a failed read.
int read_manifest(int fd, manifest_index& index, std::vector<manifest_line_problem>* problems = nullptr);

// Appends whole lines to a manifest, creating it when there is none.
class manifest_writer {
 public:
  manifest_writer() = default;
  manifest_writer(const manifest_writer&) = delete;
  manifest_writer& operator=(const manifest_writer&) = delete;
  manifest_writer(manifest_writer&& other) noexcept;
  manifest_writer& operator=(manifest_writer&& other) noexcept;
  ~manifest_writer();

  // Returns 0 or errno. The file is opened for reading too, to see whether
  // it ends in a torn line; a symbolic link at `path` is followed only when
  // `follow_link` (ELOOP otherwise).
  int open(const std::string& path, bool follow_link = true);

  // Appends `line`, which ends with '\n', in one write() (more only after a
  // short one), so that another process appending to the file cannot put
  // its bytes inside the record. A line end goes first when the file ends
  // in a torn line; that is looked at before the first append, and again
  // after a failed one, which may have torn a line itself.
  // With `sync`, the data reach the disk before it returns. 0 or errno.
  int append(std::string_view line, bool sync);

  // The manifest's descriptor, open for reading and appending; -1 when none.
  int descriptor() const { return fd_; }

  // Returns 0, or the errno of a close() that failed (the data written may
  // then be lost); the destructor closes too, ignoring that.
  int close();

 private:
  int fd_ = -1;
  bool checked_end_ = false;  // whether the file is known to end in a line end
};

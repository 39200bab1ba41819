// The inputs that the command line's paths name. Directories are walked from
// open descriptors, one name at a time, so that neither their depth nor the
// length of the paths below them limits the walk, and its memory grows only
// with the names still to visit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One input: where it is, and either a descriptor open for reading or why
// there is none.
struct found_input {
  std::string_view path;        // as named, or the named directory's path and the names below it
  int fd = -1;                  // open for reading; the walk closes it after the visit (not standard input)
  std::string_view problem{};   // why it could not be examined or opened; empty when it could
  bool standard_input = false;  // "-": fd is 0
  std::string_view skipped{};   // why an entry below a directory is not an input (fd is -1); empty for one
};

// Entries below a directory that are not inputs, by kind, whether they are
// visited (walk_options::report_skipped) or not.
struct skipped_entries {
  uint64_t symbolic_links = 0;
  uint64_t others = 0;  // pipes, sockets and devices
};

// A directory as the file system knows it, whatever path leads to it.
struct directory_identity {
  dev_t device = 0;
  ino_t inode = 0;
};

struct walk_options {
  // When false, files are found without being opened (fd is -1 without a
  // problem), e.g. to count them.
  bool open_files = true;
  // When true, an entry below a directory that is not an input (a symbolic
  // link, a pipe, a socket, a device) is visited too, in its place, with
  // `skipped` saying what it is; otherwise it is only counted.
  bool report_skipped = false;
  // A directory neither entered nor visited wherever the walk meets it, nor
  // counted: e.g. where a program that walks an archive writes its output.
  std::optional<directory_identity> excluded{};
  // Regular files neither visited nor counted wherever the walk meets them,
  // sorted by device and inode (e.g. a migration's manifest and outputs).
  // Each entry is looked at with fstatat when there are any.
  std::vector<directory_identity> excluded_files{};
};

// Whether `id` is one of `sorted` (by device, then inode).
bool is_among(std::span<const directory_identity> sorted, const directory_identity& id);

// Why an entry of this file type (a stat mode) is not an input, as
// found_input::skipped says it: "a symbolic link, not followed", "a named
// pipe", "a socket", "a device", "not a regular file".
std::string_view not_an_input(mode_t mode);

// What a walk found besides its inputs.
struct walk_result {
  skipped_entries skipped;
  // The walk stopped where memory for its own paths and lists ran short:
  // inputs from there on were not visited.
  bool out_of_memory = false;
};

using input_visitor = std::function<void(const found_input&)>;

// Calls `visit` for each input that `path` names: standard input for "-",
// every regular file below a directory, recursively, in byte order of their
// paths (symbolic links met inside are not followed; a link named here is),
// and anything else as it is. Every entry that cannot be examined or opened,
// and every directory that cannot be read or entered, is visited with the
// system's reason as `problem`; only an entry that is gone between its
// directory's listing and its turn, and the excluded directory, are left out.
// The walk's own failure is returned; an exception that `visit` throws
// passes through, the walk stopping there.
[[nodiscard]] walk_result for_each_input(const std::string& path, const input_visitor& visit,
                                         const walk_options& options = {});

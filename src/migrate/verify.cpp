/*
 * Compares files on disk with what the manifest recorded of them. verify_input opens the input and
 * then each output its record owns, and check_file settles the state of each from the open
 * descriptor. The resulting checked_file entries carry both the found and the recorded values,
 * from which verify_lines makes text or JSON without touching the disk again.
 */
#include "migrate/verify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base64.h"
#include "inputs.h"
#include "migrate/folder.h"
#include "migrate/names.h"
#include "migrate/sha256.h"
#include "report.h"
#include "shown.h"

namespace {

using json = nlohmann::ordered_json;

// Reads the file open at `fd` (or says why there is none) against what was
// recorded.
void check_file(checked_file& file, const opened_folder& opened, uint64_t& bytes_read) {
  if (!opened.fd) {
    // Only ENOENT counts as missing, and it leaves `problem` empty; any other failure to open may
    // hide a file that is still there.
    file.state = opened.error == ENOENT ? fixity::missing : fixity::unreadable;
    if (opened.error != ENOENT) {
      file.problem = std::string("cannot open: ") +
                     (opened.error == ELOOP ? "a symbolic link, not followed" : std::strerror(opened.error));
    }
    return;
  }
  struct stat about {};
  if (fstat(opened.fd.get(), &about) != 0) {
    file.state = fixity::unreadable;
    file.problem = std::string("cannot examine it: ") + std::strerror(errno);
    return;
  }
  // Tested before any reading, since a FIFO or a device might never come to an end. Something else
  // now stands under the recorded name, hence changed and not unreadable.
  if (!S_ISREG(about.st_mode)) {
    file.state = fixity::changed;
    file.problem = std::string(not_an_input(about.st_mode));
    return;
  }
  // O_NONBLOCK was needed only for the open; the reads are to wait for their data as usual.
  const int flags = fcntl(opened.fd.get(), F_GETFL);
  if (flags >= 0) fcntl(opened.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  const file_digest digest = digest_of(opened.fd.get());
  // Added before the error is looked at, so that the bytes of a read that failed partway count
  // too.
  bytes_read += digest.size;
  if (digest.error != 0) {
    file.state = fixity::unreadable;
    file.problem = std::string("cannot read: ") + std::strerror(digest.error);
    return;
  }
  // Set only after a complete read, so a partial size or digest is never reported as found.
  file.size = digest.size;
  file.sha256 = digest.sha256;
  file.state = file.recorded_size == file.size && file.recorded_sha256 == file.sha256 ? fixity::as_recorded
                                                                                      : fixity::changed;
}

// check_file sets either the size or the problem, so the first two parts do not run together. A
// shortened file gives "now 90 bytes, SHA-256 ...; recorded 100 bytes, SHA-256 ...".
std::string about_sizes(const checked_file& f) {
  std::string text;
  if (f.size) text += "now " + std::to_string(*f.size) + " bytes, SHA-256 " + f.sha256;
  if (!f.problem.empty()) text += f.problem;
  if (f.recorded_size) {
    text += "; recorded " + std::to_string(*f.recorded_size) + " bytes, SHA-256 " + f.recorded_sha256;
  }
  return text;
}

}  // namespace

std::string_view fixity_name(fixity state) {
  switch (state) {
    case fixity::as_recorded:
      return "as recorded";
    case fixity::changed:
      return "changed";
    case fixity::missing:
      return "missing";
    case fixity::unreadable:
      return "unreadable";
    case fixity::not_recorded:
      return "not recorded";
  }
  return "unreadable";
}

verified_input verify_input(input_job job, int output_folder) {
  verified_input v;
  v.job = std::move(job);
  const manifest_entry* record = v.job.earlier;
  checked_file input;
  // A problem the job already carries comes first, even when there is a record; the outputs of
  // that record are still checked below.
  if (!v.job.problem.empty()) {
    input.state = fixity::unreadable;
    input.problem = v.job.problem;
  } else if (record == nullptr) {
    input.state = fixity::not_recorded;
    input.problem = "no record of it in the manifest: not migrated yet";
  } else {
    input.recorded_size = record->size;
    input.recorded_sha256 = record->sha256;
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    check_file(input, open_input(v.job, O_RDONLY | O_NOCTTY | O_NONBLOCK), v.bytes_read);
  }
  v.files.push_back(std::move(input));
  if (record == nullptr) return v;
  // Every output still the input's own: a record of an input that changed
  // for the worse names none, yet its earlier PNGs are kept.
  for (const auto& [name, o] : record->owned) {
    checked_file output;
    output.output = true;
    output.name = o.path;
    output.recorded_size = o.size;
    output.recorded_sha256 = o.sha256;
    if (!is_below(o.path)) {
      output.state = fixity::unreadable;
      output.problem = "not read: its recorded name could lead outside the output folder";
    } else {
      check_file(output, open_below(output_folder, o.path, O_RDONLY | O_NOCTTY | O_NONBLOCK), v.bytes_read);
    }
    v.files.push_back(std::move(output));
  }
  return v;
}

std::string verify_lines(const verified_input& v, const std::string& output_path, bool quiet, bool as_json) {
  std::string lines;
  const std::string input_name = shown_name(v.job.path);
  for (const checked_file& f : v.files) {
    if (quiet && f.state == fixity::as_recorded) continue;
    if (as_json) {
      json j;
      put_name(j, "file", "file_bytes", v.job.path);
      // ordered_json keeps keys in the order they were first set, so these nulls hold the same
      // place for an input as for an output.
      j["output"] = nullptr;
      j["output_bytes"] = nullptr;
      if (f.output) put_name(j, "output", "output_bytes", f.name);
      j["state"] = fixity_name(f.state);
      j["size"] = f.size ? json(*f.size) : json();
      j["sha256"] = f.sha256.empty() ? json() : json(f.sha256);
      j["recorded_size"] = f.recorded_size ? json(*f.recorded_size) : json();
      j["recorded_sha256"] = f.recorded_sha256.empty() ? json() : json(f.recorded_sha256);
      j["problem"] = f.problem.empty() ? json() : json(as_utf8(f.problem));
      // An indent of -1 keeps each object on one line; with `replace`, invalid UTF-8 becomes a
      // replacement character where dump would otherwise throw.
      lines += j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
      continue;
    }
    std::string line =
        f.output ? shown_name(output_path + (output_path.ends_with('/') ? "" : "/") + f.name) : input_name;
    line += ": ";
    line += fixity_name(f.state);
    // A missing file gets its state alone, without the recorded size and digest; the JSON form
    // does give them.
    if (f.state == fixity::changed || f.state == fixity::unreadable) {
      line += ": " + about_sizes(f);
    } else if (f.state == fixity::not_recorded) {
      line += ": " + f.problem;
    }
    if (f.output) line += " (image output of " + input_name + ")";
    lines += line + "\n";
  }
  return lines;
}

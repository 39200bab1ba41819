// The fixity check: whether each input and each PNG that the manifest's
// latest records name is still there with the recorded size and SHA-256.
// Decay seldom changes a file's size or time, so every byte is read.
// Nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "migrate/migrate.h"

enum class fixity { as_recorded, changed, missing, unreadable, not_recorded };

std::string_view fixity_name(fixity state);

struct checked_file {
  bool output = false;  // else the input itself
  std::string name;     // an output's path below the output folder
  fixity state = fixity::as_recorded;
  std::optional<uint64_t> size;  // as found
  std::string sha256;
  std::optional<uint64_t> recorded_size;
  std::string recorded_sha256;
  std::string problem;  // why it could not be read
};

struct verified_input {
  input_job job;
  std::vector<checked_file> files;  // the input first, then its outputs in order
  uint64_t bytes_read = 0;
};

// Checks the input as the walk found it (or its record names it: `earlier`)
// and every output its record names, below the folder open at
// `output_folder`.
verified_input verify_input(input_job job, int output_folder);

// The lines of the report: one a file, those as recorded left out when
// `quiet`; as JSON objects with `json`.
std::string verify_lines(const verified_input& v, const std::string& output_path, bool quiet, bool json);

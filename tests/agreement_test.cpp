// The property rlecheck rests on: for every input, rleconv -image=all
// converts every image with status 0 and no message exactly when rlecheck
// says valid or well-formed, and where rleconv refuses an input or reports
// damage, rlecheck's first error says the same, for the same image, at the
// same byte. The one difference: rleconv stops at an image of a kind it does
// not convert (status 255), where rlecheck goes on.
//
// Inputs: the fuzz regression inputs, the fuzz seed corpora, and a table of
// truncations: every small seed cut at every byte (so at every instruction
// boundary), the larger ones at a sample of offsets, near both ends and at a
// stride in between.
//
// The runs, thousands of them, are dealt round to shards, each a test of
// its own, so that ctest spreads them over every core.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "run_rlecheck.h"
#include "run_rleconv.h"
#include "test_files.h"

#ifndef __has_feature
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

namespace {

using bytes = std::vector<uint8_t>;
using json = nlohmann::json;
namespace fs = std::filesystem;
using testfiles::lines_of;

struct input {
  std::string name;
  bytes content;
};

bytes read_bytes(const fs::path& path) {
  const std::string text = testfiles::read_file(path.string());
  return bytes(text.begin(), text.end());
}

std::vector<input> files_in(const std::string& folder) {
  std::vector<input> found;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(RLECONV_SOURCE_DIR) / folder)) {
    if (entry.is_regular_file()) {
      found.push_back({folder + "/" + entry.path().filename().string(), read_bytes(entry.path())});
    }
  }
  std::sort(found.begin(), found.end(), [](const input& a, const input& b) { return a.name < b.name; });
  return found;
}

// Small files at every byte; larger ones at every byte of their first and
// last 64 and every 13th in between.
std::vector<std::size_t> cuts_of(std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t k = 0; k < size; ++k) {
    if (size <= 400 || k < 64 || k + 64 >= size || k % 13 == 0) cuts.push_back(k);
  }
  return cuts;
}

std::vector<input> all_inputs() {
  std::vector<input> inputs = files_in("fuzz/regressions");
  const std::vector<input> seeds = files_in("fuzz/corpus");
  inputs.insert(inputs.end(), seeds.begin(), seeds.end());
  for (const input& seed : files_in("fuzz/corpus/reader")) {
    for (const std::size_t cut : cuts_of(seed.content.size())) {
      // A sanitized converter takes a tenth of a second to start: a sample.
      if (kAddressSanitizer && cut % 5 != 0) continue;
      inputs.push_back(
          {seed.name + " cut at " + std::to_string(cut),
           bytes(seed.content.begin(), seed.content.begin() + static_cast<std::ptrdiff_t>(cut))});
    }
  }
  return inputs;
}

// What rleconv must print on standard error, given rlecheck's report on the
// input at `path`; an empty text where it must print nothing.
std::string expected_rleconv_error(const json& report, const std::string& path) {
  const json* error = nullptr;
  for (const json& m : report["messages"]) {
    if (m["severity"] == "error") {
      error = &m;
      break;
    }
  }
  if (error == nullptr) return "";
  const json& e = *error;
  const std::string id = e["id"];
  const int64_t image = e["image"].is_null() ? 1 : e["image"].get<int64_t>();
  if (id == "unsupported-kind") {
    const json& about = report["images"][static_cast<std::size_t>(image - 1)];
    const int ncmap = about["colormap"].is_null() ? 0 : about["colormap"]["channels"].get<int>();
    return "ncolors = " + std::to_string(about["channels"].get<int>()) +
           ", ncmap = " + std::to_string(ncmap) + ", I don't know how to handle this!\n";
  }
  const std::string prefix = "rleconv: " + path + ": image " + std::to_string(image) + ": ";
  const std::string text = e["text"];
  if (id == "empty") return prefix + "input is empty, not an RLE image\n";
  if (id == "not-rle")
    return prefix + "input is not an RLE image (bad magic number)";  // compared as a prefix
  if (id == "header-cut" || id == "pixelbits" || id == "map-length") return prefix + text + "\n";
  if (id == "data-cut" || id == "unknown-opcode" || id == "no-end-mark") {
    const std::size_t split = text.find("; ");
    return prefix + "damaged image data at input byte " + std::to_string(e["offset"].get<uint64_t>()) + " (" +
           text.substr(0, split) + "): " + text.substr(split + 2) + "\n";
  }
  return "an error that a file cannot give: " + id;
}

constexpr std::size_t kShards = 8;
// Of all the inputs, at most 8 may be too large to convert: one a shard.
constexpr std::size_t kTooLargeInAShard = 8 / kShards;

class Agreement : public testing::TestWithParam<std::size_t> {};

TEST_P(Agreement, RlecheckSaysWhatRleconvDoes) {
  const std::vector<input> all = all_inputs();
  ASSERT_GT(all.size(), kAddressSanitizer ? 300u : 1000u);
  // Every kShards-th input, so that each shard holds some of every kind.
  std::vector<input> inputs;
  for (std::size_t i = GetParam(); i < all.size(); i += kShards) inputs.push_back(all[i]);
  const testfiles::temp_dir dir;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%06zu", i);  // checked in this order
    paths.push_back(dir.file(name));
    testfiles::write_file(paths.back(), inputs[i].content);
  }

  const runprog::result checked = runprog::rlecheck({"-json", dir.path().string()});
  const std::vector<std::string> reports = lines_of(checked.out);
  ASSERT_EQ(reports.size(), inputs.size());

  // A declared size beyond the limit is refused by the converter for its
  // memory, which the checker does not need. A sanitized converter cannot
  // start under the limit (its shadow memory), and its leak check at every
  // exit would only slow the thousands of runs; the fuzzers look for leaks.
  runprog::options opts;
  opts.stdout_path = "/dev/null";
  if (kAddressSanitizer) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
  } else {
    opts.address_space_limit = std::size_t{1} << 30;
  }
  std::size_t too_large = 0;
  std::size_t failures = 0;
  for (std::size_t i = 0; i < inputs.size() && failures < 10; ++i) {
    const json report = json::parse(reports[i]);
    ASSERT_EQ(report["file"], paths[i]);
    const runprog::result converted = runprog::rleconv({"-image=all", paths[i]}, {}, opts);
    if (converted.exit_code == 1 && converted.err.find("of memory, more than the") != std::string::npos) {
      ++too_large;
      continue;
    }
    const std::string status = report["status"];
    const std::string expected = expected_rleconv_error(report, paths[i]);
    const int expected_exit = expected.empty() ? 0 : expected.starts_with("ncolors") ? 255 : 1;
    const bool agrees =
        converted.exit_code == expected_exit &&
        (expected.ends_with("\n") ? converted.err == expected : converted.err.starts_with(expected)) &&
        (converted.exit_code == 0) == (status == "valid" || status == "well-formed");
    if (!agrees) {
      ++failures;
      ADD_FAILURE() << inputs[i].name << ":\nrlecheck: " << reports[i] << "\nrleconv (status "
                    << converted.exit_code << "): " << converted.err;
    }
  }
  EXPECT_LE(too_large, kTooLargeInAShard);
}

INSTANTIATE_TEST_SUITE_P(Shards, Agreement, testing::Range(std::size_t{0}, kShards));

}  // namespace

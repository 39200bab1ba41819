// rlemigrate end to end: a made archive of every kind of input migrated, its
// PNGs read back with a decoder other than the encoder and compared with
// rleconv's; refusals that keep every file as it was; runs stopped at any
// moment and started again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "compress_fixture.h"
#include "on_terminal.h"
#include "png_check.h"
#include "rle_build.h"
#include "run_rleconv.h"
#include "run_rlemigrate.h"
#include "sanitizer.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;
using json = nlohmann::json;
using runprog::rleconv;
using runprog::rlemigrate;
using testfiles::read_file;
using testfiles::temp_dir;

bytes image(int width, int height, int ncolors, bool alpha, uint8_t seed, rlefix::header_spec spec = {}) {
  rlefix::planar_image img{width, height, ncolors, alpha, {}};
  for (int c = 0; c < ncolors + (alpha ? 1 : 0); ++c) {
    bytes samples(static_cast<std::size_t>(width * height));
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<uint8_t>(seed + 37 * c + 11 * i);
    img.channels.push_back(samples);
  }
  return rlefix::encode(spec, img);
}

bytes mapped_image(int ncolors) {
  rlefix::header_spec spec;
  spec.ncmap = 3;
  spec.cmaplen = 3;
  for (int k = 0; k < 3 * 8; ++k) spec.colormap.push_back(static_cast<uint16_t>(k * 2500));
  return image(5, 4, ncolors, false, 2, spec);
}

void put(const fs::path& path, std::span<const uint8_t> content) {
  fs::create_directories(path.parent_path());
  testfiles::write_file(path.string(), content);
}

void put(const fs::path& path, std::string_view content) { put(path, testfiles::as_bytes(content)); }

// The made archive: every kind, alpha, several images, damage, every
// compression, names that differ in case only, spaces, non-ASCII, nesting,
// a link loop and a FIFO.
void make_archive(const fs::path& root) {
  const bytes rgb = image(6, 5, 3, false, 1);
  const bytes cut(rgb.begin(), rgb.end() - 9);
  rlefix::header_spec commented;
  commented.comments = {"Title=Frame one", "made by hand"};
  put(root / "gray.rle", image(4, 3, 1, false, 7));
  put(root / "rgb.rle", rgb);
  put(root / "frame.rle", image(3, 3, 3, true, 9, commented));
  put(root / "frame.RLE", image(3, 3, 1, true, 5));
  put(root / "mapped.rle", mapped_image(1));
  put(root / "rgb-mapped.rle", mapped_image(3));
  put(root / "two images.rle", rlefix::join({image(2, 2, 1, false, 3), image(3, 2, 3, true, 4)}));
  put(root / "nested/deeper/cut.rle", cut);
  put(root / "nested/header-cut.rle", bytes(rgb.begin(), rgb.begin() + 8));
  put(root / "nested/second-cut.rle", rlefix::join({image(2, 2, 1, false, 3), cut}));
  put(root / "nested/unsupported.rle", image(2, 2, 2, false, 1));
  put(root / "not an image.txt", "hello\n");
  put(root / "empty.rle", std::string_view());
  rlefix::header_spec none;
  none.xsize = 0;
  none.ysize = 0;
  put(root / "zero.rle", rlefix::builder(none).eof().bytes());
  put(root / "caf\xc3\xa9.rle", image(2, 3, 3, false, 8));
  const std::pair<const char*, int (*)(archive*)> filters[] = {
      {"frame.rle.gz", archive_write_add_filter_gzip},
      {"frame.rle.Z", archive_write_add_filter_compress},
      {"frame.rle.bz2", archive_write_add_filter_bzip2},
      {"frame.rle.xz", archive_write_add_filter_xz},
      {"frame.rle.zst", archive_write_add_filter_zstd}};
  for (const auto& [name, filter] : filters) put(root / "packed" / name, rlefix::compressed(filter, rgb));
  fs::create_directory_symlink("..", root / "nested/loop");
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0644), 0);
}

// Every file below `root` but the manifest, by path relative to it.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().filename() == "rlemigrate.jsonl") continue;
    files[fs::relative(entry.path(), root).string()] = read_file(entry.path().string());
  }
  return files;
}

// "f3.rle" and the like, built up piece by piece: g++ 12 at -O3 warns
// falsely (-Wrestrict) of a short literal joined to a temporary string.
std::string numbered(std::string name, int k, std::string_view end) {
  name += std::to_string(k);
  name += end;
  return name;
}

// The latest record of each input in a manifest, by its path.
std::map<std::string, json> latest_records(const std::string& manifest) {
  std::map<std::string, json> records;
  std::istringstream lines(read_file(manifest));
  for (std::string line; std::getline(lines, line);) {
    const json record = json::parse(line, nullptr, false);
    if (record.is_discarded()) continue;
    records[record["file"].is_string() ? record["file"].get<std::string>()
                                       : record["file_bytes"].get<std::string>()] = record;
  }
  return records;
}

// Runs with `dir` as the working directory.
runprog::options in(const temp_dir& dir) {
  runprog::options opts;
  opts.working_directory = dir.path().string();
  return opts;
}

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

bytes noise(int width, int height, uint32_t seed);

class Migrate : public ::testing::Test {
 protected:
  temp_dir dir;
  fs::path source = dir.path() / "archive";
  fs::path out = dir.path() / "out";
  std::string manifest = (dir.path() / "out" / "rlemigrate.jsonl").string();
};

TEST_F(Migrate, ArchiveOfEveryKindGoesWhereItsNameSays) {
  make_archive(source);
  const auto run = rlemigrate({"-o", out.string(), "-json", "-j", "2", "archive"}, {}, in(dir));
  EXPECT_EQ(run.exit_code, 1) << run.err;  // damaged, unsupported and not-RLE inputs
  const std::vector<json> records = json_lines(run.out);

  // Outcome and written names of every entry, in byte order of paths.
  struct expected {
    std::string file;
    std::string outcome;
    std::vector<std::string> outputs;
  };
  const std::vector<expected> want = {
      {"archive/caf\xc3\xa9.rle", "migrated", {"archive/caf\xc3\xa9.rle.png"}},
      {"archive/empty.rle", "failed", {}},
      {"archive/frame.RLE", "migrated", {"archive/frame.RLE.png"}},
      {"archive/frame.rle", "migrated", {"archive/frame.rle.png"}},
      {"archive/gray.rle", "migrated", {"archive/gray.rle.png"}},
      {"archive/mapped.rle", "migrated", {"archive/mapped.rle.png"}},
      {"archive/nested/deeper/cut.rle", "partial", {"archive/nested/deeper/cut.rle.partial.png"}},
      {"archive/nested/header-cut.rle", "failed", {}},
      {"archive/nested/loop", "skipped", {}},
      {"archive/nested/second-cut.rle",
       "partial",
       {"archive/nested/second-cut.rle.png", "archive/nested/second-cut.rle.2.partial.png"}},
      {"archive/nested/unsupported.rle", "failed", {}},
      {"archive/not an image.txt", "failed", {}},
      {"archive/packed/frame.rle.Z", "migrated", {"archive/packed/frame.rle.Z.png"}},
      {"archive/packed/frame.rle.bz2", "migrated", {"archive/packed/frame.rle.bz2.png"}},
      {"archive/packed/frame.rle.gz", "migrated", {"archive/packed/frame.rle.gz.png"}},
      {"archive/packed/frame.rle.xz", "migrated", {"archive/packed/frame.rle.xz.png"}},
      {"archive/packed/frame.rle.zst", "migrated", {"archive/packed/frame.rle.zst.png"}},
      {"archive/pipe", "skipped", {}},
      {"archive/rgb-mapped.rle", "migrated", {"archive/rgb-mapped.rle.png"}},
      {"archive/rgb.rle", "migrated", {"archive/rgb.rle.png"}},
      {"archive/two images.rle", "migrated", {"archive/two images.rle.png", "archive/two images.rle.2.png"}},
      {"archive/zero.rle", "failed", {}},
  };
  ASSERT_EQ(records.size(), want.size()) << run.out;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const json& record = records[i];
    SCOPED_TRACE(record.dump());
    EXPECT_EQ(record["file"], want[i].file);
    EXPECT_EQ(record["outcome"], want[i].outcome);
    std::vector<std::string> outputs;
    for (const json& image : record["images"]) {
      if (image["output"].is_null()) continue;
      const std::string name = image["output"];
      outputs.push_back(name);
      const std::string png = read_file((out / name).string());
      EXPECT_EQ(image["output_size"], png.size());
      // Read back by another decoder, and the very bytes rleconv writes.
      EXPECT_TRUE(pngcheck::parse(testfiles::as_bytes(png)).has_value()) << name;
      const auto conv = rleconv(
          {"-format=png", "-image=" + std::to_string(image["number"].get<int>()), want[i].file}, {}, in(dir));
      EXPECT_EQ(conv.out, png) << name << ": " << conv.err;
    }
    EXPECT_EQ(outputs, want[i].outputs);
    if (want[i].outcome != "skipped") {
      EXPECT_EQ(record["sha256"].get<std::string>().size(), 64u);
      EXPECT_EQ(record["size"], fs::file_size(dir.path() / want[i].file));
    }
  }
  EXPECT_EQ(records[16]["compression"], "zstd");
  EXPECT_EQ(records[8]["problems"][0]["text"], "a symbolic link, not followed");
  EXPECT_EQ(records[17]["problems"][0]["text"], "a named pipe");
  // Text chunks as rleconv writes them: the damage said in the partial PNG.
  const auto partial = pngcheck::parse(
      testfiles::as_bytes(read_file((out / "archive/nested/deeper/cut.rle.partial.png").string())));
  ASSERT_TRUE(partial.has_value());
  ASSERT_FALSE(partial->texts.empty());
  EXPECT_EQ(partial->texts.back().keyword, "Warning");
  // An image after the first is named by its number there, as on standard error.
  const auto second = pngcheck::parse(
      testfiles::as_bytes(read_file((out / "archive/nested/second-cut.rle.2.partial.png").string())));
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->texts.empty());
  EXPECT_TRUE(
      second->texts.back().text.starts_with("archive/nested/second-cut.rle: image 2: damaged image data"))
      << second->texts.back().text;
  // The manifest holds the same lines.
  EXPECT_EQ(read_file(manifest), run.out);
  EXPECT_NE(run.err.find("22 inputs: 13 migrated, 2 partial, 5 failed, 2 skipped, 0 already done; "
                         "17 images written, 2 of them partial"),
            std::string::npos)
      << run.err;

  // Started again: what was done is not done again, and neither are the
  // failures that the inputs' own bytes call for; the archive is still not
  // whole.
  const auto tree_before = tree(out);
  const std::string manifest_before = read_file(manifest);
  const auto again = rlemigrate({"-o", out.string(), "-json", "archive"}, {}, in(dir));
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(
      again.err.find("22 inputs: 0 migrated, 0 partial, 0 failed, 0 skipped, 22 already done (5 failed); "
                     "0 images written"),
      std::string::npos)
      << again.err;
  EXPECT_EQ(json_lines(again.out).size(), 0u);
  EXPECT_EQ(tree(out), tree_before);
  EXPECT_EQ(read_file(manifest), manifest_before);
}

TEST_F(Migrate, SameTreeForEveryNumberOfJobs) {
  make_archive(source);
  std::map<std::string, std::string> trees[2];
  std::map<std::string, json> records[2];
  for (int jobs : {1, 2}) {
    const fs::path to = dir.path() / ("out" + std::to_string(jobs));
    const auto run =
        rlemigrate({"-o", to.string(), "-j", std::to_string(jobs), "-quiet", "archive"}, {}, in(dir));
    EXPECT_EQ(run.exit_code, 1) << run.err;
    trees[jobs - 1] = tree(to);
    records[jobs - 1] = latest_records((to / "rlemigrate.jsonl").string());
  }
  EXPECT_EQ(trees[0], trees[1]);
  EXPECT_EQ(records[0], records[1]);
}

// A run killed at any moment, then started again, ends as one never stopped.
TEST_F(Migrate, KilledAtAnyMomentThenStartedAgainEndsTheSame) {
  for (int k = 0; k < 40; ++k)
    put(source / numbered("f", k, ".rle"), image(160, 120, 3, k % 2 == 0, static_cast<uint8_t>(k)));
  const bytes damaged = image(20, 20, 3, false, 1);
  put(source / "damaged.rle", std::span(damaged).first(damaged.size() - 30));
  const fs::path whole = dir.path() / "whole";
  const std::vector<std::string> args = {"-j", "2", "-quiet", "archive"};
  const auto reference = [&](const fs::path& to) {
    std::vector<std::string> a = {"-o", to.string()};
    a.insert(a.end(), args.begin(), args.end());
    return rlemigrate(a, {}, in(dir));
  };
  ASSERT_EQ(reference(whole).exit_code, 1);
  const auto want_tree = tree(whole);
  const auto want_records = latest_records((whole / "rlemigrate.jsonl").string());
  ASSERT_EQ(want_records.size(), 41u);

  for (const int delay_ms : {0, 3, 10, 25, 60, 120}) {
    SCOPED_TRACE("killed after " + std::to_string(delay_ms) + " ms");
    const fs::path to = dir.path() / ("killed" + std::to_string(delay_ms));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      const std::string o = to.string();
      execl(RLEMIGRATE_BINARY, RLEMIGRATE_BINARY, "-o", o.c_str(), "-j", "2", "-quiet", "archive", nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // A torn last line, as a kill in the middle of a write would leave.
    if (delay_ms == 60 && fs::exists(to / "rlemigrate.jsonl")) {
      std::ofstream torn(to / "rlemigrate.jsonl", std::ios::app);
      torn << "{\"file\":\"archive/f1";
    }
    const auto rest = reference(to);
    EXPECT_EQ(rest.exit_code, 1) << rest.err;
    EXPECT_EQ(tree(to), want_tree);
    EXPECT_EQ(latest_records((to / "rlemigrate.jsonl").string()), want_records);
    for (const auto& entry : fs::recursive_directory_iterator(to)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".rlemigrate.")) << entry.path();
    }
  }
}

// A run stopped between placing a PNG and recording it leaves the very file
// the next run would write: it is taken as written, not refused.
TEST_F(Migrate, FileWithTheSameBytesIsTakenAsWritten) {
  put(source / "a.rle", image(4, 4, 3, false, 1));
  const fs::path first = dir.path() / "first";
  ASSERT_EQ(rlemigrate({"-o", first.string(), "archive"}, {}, in(dir)).exit_code, 0);
  put(out / "archive/a.rle.png", read_file((first / "archive/a.rle.png").string()));
  const auto run = rlemigrate({"-o", out.string(), "-json", "archive"}, {}, in(dir));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(json_lines(run.out).at(0)["outcome"], "migrated");
}

// Refusals: one line naming the input, the file in the way left as it was.
TEST_F(Migrate, NothingIsOverwritten) {
  put(source / "a.rle", image(4, 4, 3, false, 1));
  put(source / "x", rlefix::join({image(2, 2, 1, false, 3), image(2, 2, 1, false, 4)}));
  put(source / "x.2", image(2, 2, 1, false, 5));
  put(out / "archive/a.rle.png", "mine, not yours\n");
  const auto run = rlemigrate({"-o", out.string(), "archive", "archive/../archive/a.rle"}, {}, in(dir));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read_file((out / "archive/a.rle.png").string()), "mine, not yours\n");
  EXPECT_NE(
      run.out.find("archive/a.rle: image 1: " + out.string() +
                   "/archive/a.rle.png is in the way: it is not this input's output, and is left as it is"),
      std::string::npos)
      << run.out;
  // x's second image and x.2's first image meet: the input first in order keeps it.
  EXPECT_EQ(read_file((out / "archive/x.2.png").string()),
            rleconv({"-format=png", "-image=2", "archive/x"}, {}, in(dir)).out);
  EXPECT_NE(run.out.find("archive/x.2: image 1: " + out.string() +
                         "/archive/x.2.png is the output of an earlier input: no PNG written"),
            std::string::npos)
      << run.out;
  EXPECT_NE(
      run.out.find("archive/../archive/a.rle: not migrated: a '..' after the start of its path could lead "
                   "outside " +
                   out.string()),
      std::string::npos)
      << run.out;
  EXPECT_FALSE(fs::exists(out / "archive/a.rle.partial.png"));
}

// An input that changed is migrated anew, its own earlier output replaced.
TEST_F(Migrate, ChangedInputReplacesItsOwnOutput) {
  put(source / "a.rle", image(4, 4, 3, false, 1));
  ASSERT_EQ(rlemigrate({"-o", out.string(), "archive"}, {}, in(dir)).exit_code, 0);
  put(source / "a.rle", image(5, 4, 3, false, 2));
  const auto run = rlemigrate({"-o", out.string(), "-json", "archive"}, {}, in(dir));
  EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
  EXPECT_EQ(read_file((out / "archive/a.rle.png").string()),
            rleconv({"-format=png", "archive/a.rle"}, {}, in(dir)).out);
  // Deleted output: done again.
  fs::remove(out / "archive/a.rle.png");
  const auto after = rlemigrate({"-o", out.string(), "-json", "archive"}, {}, in(dir));
  EXPECT_EQ(json_lines(after.out).size(), 1u);
  EXPECT_TRUE(fs::exists(out / "archive/a.rle.png"));
}

// A repaired file's .partial.png goes once its whole PNG is written, unless
// someone changed it since.
TEST_F(Migrate, RepairedFileLeavesNoPartialPng) {
  const bytes whole = image(6, 6, 1, false, 1);
  const bytes cut(whole.begin(), whole.end() - 5);
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited" : "as written");
    fs::remove_all(out);
    put(source / "x.rle", cut);
    ASSERT_EQ(rlemigrate({"-o", "out", "archive"}, {}, in(dir)).exit_code, 1);
    if (edited) put(out / "archive/x.rle.partial.png", "touched up by hand\n");
    put(source / "x.rle", whole);
    const auto run = rlemigrate({"-o", "out", "-json", "archive"}, {}, in(dir));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(fs::exists(out / "archive/x.rle.png"));
    EXPECT_EQ(fs::exists(out / "archive/x.rle.partial.png"), edited);
    const json record = json_lines(run.out).at(0);
    EXPECT_EQ(record["removed"].size(), edited ? 0u : 1u) << record.dump();
    if (!edited) {
      EXPECT_EQ(record["removed"][0]["output"], "archive/x.rle.partial.png");
    }
  }
}

TEST_F(Migrate, PartialImagesCanBeLeftOut) {
  const bytes whole = image(6, 6, 1, false, 1);
  put(source / "cut.rle", bytes(whole.begin(), whole.end() - 5));
  const auto run = rlemigrate({"-o", out.string(), "-partial=skip", "archive"}, {}, in(dir));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_FALSE(fs::exists(out / "archive/cut.rle.partial.png"));
  EXPECT_NE(run.out.find("archive/cut.rle: image 1: damaged: no PNG written (-partial=skip)"),
            std::string::npos)
      << run.out;
}

TEST_F(Migrate, TextReportAndQuiet) {
  put(source / "a.rle", image(4, 3, 3, false, 1));
  const bytes whole = image(6, 6, 1, false, 1);
  put(source / "b.rle", bytes(whole.begin(), whole.end() - 5));
  const auto run = rlemigrate({"-o", "out", "archive"}, {}, in(dir));
  EXPECT_EQ(run.out.substr(0, run.out.find("archive/b.rle")),
            "archive/a.rle: valid: 1 image, 4x3 rgb: migrated\n"
            "archive/a.rle: image 1: written to out/archive/a.rle.png\n");
  fs::remove_all(out);
  const auto quiet = rlemigrate({"-o", "out", "-quiet", "archive"}, {}, in(dir));
  EXPECT_TRUE(quiet.out.starts_with("archive/b.rle: damaged: 1 image, 6x6 gray: partial\n")) << quiet.out;
}

TEST_F(Migrate, FilesFromAList) {
  put(source / "a.rle", image(4, 3, 3, false, 1));
  put(source / "b c.rle", image(4, 3, 1, false, 1));
  for (const bool null : {false, true}) {
    const std::string list =
        null ? std::string("archive/a.rle\0archive/b c.rle\0", 30) : "archive/a.rle\narchive/b c.rle\n";
    const fs::path to = dir.path() / (null ? "nul" : "lines");
    std::vector<std::string> args = {"-o", to.string(), "-files-from=-"};
    if (null) args.push_back("-null");
    const auto run = rlemigrate(args, list, in(dir));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(fs::exists(to / "archive/b c.rle.png"));
    EXPECT_TRUE(fs::exists(to / "archive/a.rle.png"));
  }
}

TEST_F(Migrate, StaleTemporariesOfThisHostAreRemoved) {
  put(source / "a.rle", image(4, 3, 3, false, 1));
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const fs::path gone = out / "archive" / (".rlemigrate.999999999.0." + std::string(host) + ".tmp");
  const fs::path elsewhere = out / "archive" / ".rlemigrate.999999999.0.another-host.tmp";
  put(gone, "half a PNG");
  put(elsewhere, "half a PNG");
  ASSERT_EQ(rlemigrate({"-o", out.string(), "archive"}, {}, in(dir)).exit_code, 0);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(elsewhere));
}

// The output folder inside the archive is not walked; a link named on the
// command line is followed; -sync changes nothing that is written.
TEST_F(Migrate, OutputFolderInsideTheArchiveAndNamedLinks) {
  put(source / "a.rle", image(4, 3, 3, false, 1));
  fs::create_symlink("archive/a.rle", dir.path() / "link.rle");
  for (int pass = 0; pass < 2; ++pass) {
    const auto run = rlemigrate({"-o", "archive/out", "-json", "-sync", "archive", "link.rle"}, {}, in(dir));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    if (pass == 0) {
      const std::vector<json> records = json_lines(run.out);
      ASSERT_EQ(records.size(), 2u) << run.out;
      EXPECT_EQ(records[1]["images"][0]["output"], "link.rle.png");
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find("2 inputs: 0 migrated, 0 partial, 0 failed, 0 skipped, 2 already done"),
                std::string::npos)
          << run.err;
    }
  }
  EXPECT_EQ(read_file((source / "out/archive/a.rle.png").string()),
            read_file((source / "out/link.rle.png").string()));
}

// A name that is not UTF-8 is kept as its bytes, and recorded in base64.
TEST_F(Migrate, NamesThatAreNotUtf8) {
  put(source / "caf\xe9.rle", image(4, 3, 3, false, 1));
  const auto run = rlemigrate({"-o", "out", "-json", "archive"}, {}, in(dir));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const json record = json_lines(run.out).at(0);
  EXPECT_TRUE(record["file"].is_null());
  EXPECT_EQ(record["file_bytes"], "YXJjaGl2ZS9jYWbpLnJsZQ==");
  EXPECT_TRUE(record["images"][0]["output"].is_null());
  EXPECT_EQ(record["images"][0]["output_bytes"], "YXJjaGl2ZS9jYWbpLnJsZS5wbmc=");
  EXPECT_TRUE(fs::exists(out / "archive/caf\xe9.rle.png"));
  // And found again by that name.
  const auto again = rlemigrate({"-o", "out", "-json", "archive"}, {}, in(dir));
  EXPECT_EQ(again.out, "");
}

// A folder it may not write in: one line naming what could not be written.
TEST_F(Migrate, ReadOnlyOutputFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another user needs the superuser";
  put(source / "a.rle", image(4, 3, 3, false, 1));
  fs::create_directories(out);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  runprog::options opts = in(dir);
  opts.user = 65534;
  const auto run = rlemigrate({"-o", "out", "archive"}, {}, opts);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "rlemigrate: cannot write the manifest out/rlemigrate.jsonl: Permission denied\n");
  EXPECT_TRUE(fs::is_empty(out));
  // With a manifest it may write, each input says why.
  testfiles::write_file(dir.file("manifest.jsonl"), {});
  fs::permissions(dir.file("manifest.jsonl"), fs::perms::all);
  const auto second = rlemigrate({"-o", "out", "-manifest=manifest.jsonl", "archive"}, {}, opts);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.out.find("archive/a.rle: image 1: cannot make the folder out/archive: Permission denied"),
            std::string::npos)
      << second.out;
  EXPECT_TRUE(fs::is_empty(out));
}

// On a terminal, one progress line, erased before the summary.
TEST_F(Migrate, ProgressLineOnATerminal) {
  for (int k = 0; k < 3; ++k) put(source / numbered("f", k, ".rle"), image(4, 3, 3, false, 1));
  const std::string shown = runprog::on_terminal(RLEMIGRATE_BINARY, {"-o", "out", "archive"},
                                                 dir.file("stdout"), dir.path().string());
  // Drawn again after each input's lines.
  EXPECT_NE(shown.find("\r\033[Krlemigrate: 1 of 3 inputs, 1 image, 0.0 MB read"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\r\033[Krlemigrate: 3 of 3 inputs, 3 images, 0.0 MB read"), std::string::npos)
      << shown;
  EXPECT_NE(
      shown.find("\r\033[Krlemigrate: 3 inputs: 3 migrated, 0 partial, 0 failed, 0 skipped, 0 already done; "
                 "3 images written, 0 of them partial; "),
      std::string::npos)
      << shown;
  EXPECT_EQ(read_file(dir.file("stdout")).substr(0, 50),
            "archive/f0.rle: valid: 1 image, 4x3 rgb: migrated\n");
}

// An image that cannot fit in the memory the process may have is refused
// with rleconv's words; the others are migrated.
TEST_F(Migrate, ImageLargerThanTheMemoryIsRefused) {
  if (kShadowMemory)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
  put(source / "a.rle", image(4, 3, 3, false, 1));
  rlefix::header_spec huge;
  huge.xsize = 16000;
  huge.ysize = 16000;
  huge.ncolors = 3;
  huge.flags = rlefix::NO_BACKGROUND;
  put(source / "huge.rle", rlefix::builder(huge).eof().bytes());
  put(source / "z.rle", image(4, 3, 1, false, 1));
  runprog::options opts = in(dir);
  opts.address_space_limit = std::size_t{512} << 20;
  const auto run = rlemigrate({"-o", "out", "-j", "2", "-json", "archive"}, {}, opts);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const std::vector<json> records = json_lines(run.out);
  ASSERT_EQ(records.size(), 3u) << run.out << run.err;
  EXPECT_EQ(records[0]["outcome"], "migrated");
  EXPECT_EQ(records[1]["outcome"], "failed");
  const std::string why = records[1]["problems"][0]["text"];
  EXPECT_NE(why.find("of memory, more than the"), std::string::npos) << why;
  EXPECT_NE(why.find("this process may use"), std::string::npos) << why;
  EXPECT_EQ(records[2]["outcome"], "migrated");
}

// Images that each fit in memory alone, but not two at once, wait for one
// another: every number of workers migrates them all, with the same files,
// report and manifest.
TEST_F(Migrate, ImagesWaitForMemory) {
  if (kShadowMemory)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
  // 81 MB of samples each, and as much again for its PNG's buffer: about
  // 170 MB, two of which pass the room a 512 MiB address space leaves.
  rlefix::header_spec gray;
  gray.xsize = 9000;
  gray.ysize = 9000;
  for (int k = 0; k < 3; ++k) {
    rlefix::builder file(gray);
    file.set_color(0).run_data(9000, static_cast<uint8_t>(40 + 80 * k)).eof();
    put(source / numbered("g", k, ".rle"), file.bytes());
  }
  runprog::options opts = in(dir);
  opts.address_space_limit = std::size_t{512} << 20;
  // The summary's last figure is the time taken.
  const auto timeless = [](std::string err) { return err.substr(0, err.rfind("; ")); };
  std::string report[2], err[2], manifests[2];
  std::map<std::string, std::string> trees[2];
  for (int jobs : {1, 2}) {
    SCOPED_TRACE(numbered("-j ", jobs, ""));
    // Into the same folder each time, as the report names it; the first
    // run's moved out of the way.
    if (jobs == 2) fs::rename(out, dir.path() / "out1");
    const auto run = rlemigrate({"-o", "out", "-j", std::to_string(jobs), "archive"}, {}, opts);
    EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
    EXPECT_NE(run.err.find("3 inputs: 3 migrated, 0 partial, 0 failed, 0 skipped, 0 already done; "
                           "3 images written"),
              std::string::npos)
        << run.err;
    report[jobs - 1] = run.out;
    err[jobs - 1] = timeless(run.err);
    trees[jobs - 1] = tree(out);
    manifests[jobs - 1] = read_file(manifest);
  }
  EXPECT_EQ(trees[0].size(), 3u);
  EXPECT_EQ(trees[0], trees[1]);
  EXPECT_EQ(report[0], report[1]);
  EXPECT_EQ(err[0], err[1]);
  EXPECT_EQ(manifests[0], manifests[1]);
}

// A record too large for memory fails its input, in a whole line and a
// whole record, and the run goes on to the inputs after it. Its parts were
// dropped, while memory was short, by a destructor that needed memory.
TEST(MigrateInMemory, RecordLargerThanTheMemoryFailsItsInputAlone) {
  if (kShadowMemory)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
  // 100,000 PNGs are written and removed: in memory, where the system has a
  // file system there, as that takes a disk's file system a third longer.
  const fs::path shm = "/dev/shm";
  const temp_dir dir(fs::is_directory(shm) && access(shm.c_str(), W_OK) == 0 ? shm
                                                                             : fs::temp_directory_path());
  const fs::path source = dir.path() / "archive";
  const std::string manifest = (dir.path() / "out" / "rlemigrate.jsonl").string();
  put(source / "a.rle", image(2, 2, 1, false, 1));
  bytes many;
  for (int k = 0; k < 100000; ++k) {
    const bytes one = image(1, 1, 1, false, static_cast<uint8_t>(k));
    many.insert(many.end(), one.begin(), one.end());
  }
  put(source / "many.rle", many);
  put(source / "z.rle", image(2, 2, 1, false, 2));
  runprog::options opts = in(dir);
  opts.address_space_limit = std::size_t{512} << 20;
  const auto run = rlemigrate({"-o", "out", "-j", "2", "-json", "archive"}, {}, opts);
  EXPECT_EQ(run.signal, 0) << run.err;
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const std::vector<json> records = json_lines(run.out);
  ASSERT_EQ(records.size(), 3u) << run.err;
  EXPECT_EQ(records[0]["outcome"], "migrated");
  EXPECT_EQ(records[1]["file"], "archive/many.rle");
  EXPECT_EQ(records[1]["outcome"], "failed");
  ASSERT_EQ(records[1]["problems"].size(), 1u) << records[1].dump();
  EXPECT_TRUE(records[1]["problems"][0]["text"].get<std::string>().starts_with(
      "out of memory: cannot allocate its record"))
      << records[1].dump();
  EXPECT_EQ(records[2]["outcome"], "migrated");
  EXPECT_EQ(read_file(manifest), run.out);
  EXPECT_NE(run.err.find("3 inputs: 2 migrated, 0 partial, 1 failed"), std::string::npos) << run.err;
}

// ---- what is not its own --------------------------------------------------

// Every regular file below `root`, by path, links not followed; a folder
// link shows as the link's target.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) {
      files[fs::relative(entry.path(), root).string()] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = read_file(entry.path().string());
    }
  }
  return files;
}

// A record of the shape rlemigrate writes, naming whatever it is told to.
struct forged_output {
  std::string name;
  json size;
  json sha256;
};

std::string forged(const json& of, json size, const std::vector<forged_output>& outputs,
                   const std::vector<std::string>& removed = {}) {
  json record = {{"file", of["file"]},     {"file_bytes", nullptr}, {"size", size},
                 {"sha256", of["sha256"]}, {"mtime", of["mtime"]},  {"outcome", "migrated"},
                 {"images", json::array()}};
  for (const forged_output& o : outputs) {
    record["images"].push_back({{"output", o.name},
                                {"output_bytes", nullptr},
                                {"output_size", o.size},
                                {"output_sha256", o.sha256}});
  }
  record["removed"] = json::array();
  for (const std::string& name : removed)
    record["removed"].push_back({{"output", name}, {"output_bytes", nullptr}});
  return record.dump() + "\n";
}

// A manifest is input from elsewhere, and the output folder a place others
// write in too: whatever a record names and whatever link is planted below
// the folder, no file that is not the run's own changes, and each bad record
// is said with its line. The archive is migrated once, then each case plants
// its records or links and runs again.
TEST(MigrateHostile, ManifestsAndLinksTouchNothingThatIsNotTheirs) {
  struct hostile {
    std::string name;
    // Given the scratch folder and the first run's records of a and b.
    std::function<void(const fs::path&, const json&, const json&)> plant;
    std::vector<std::string> said;  // in the second run's messages or report
  };
  const auto append = [](const fs::path& root, const std::string& line) {
    std::ofstream(root / "out/rlemigrate.jsonl", std::ios::app) << line;
  };
  const auto output_of = [](const json& record, const std::string& name) {
    return forged_output{name, record["images"][0]["output_size"], record["images"][0]["output_sha256"]};
  };
  const hostile cases[] = {
      {"a '..' to a file outside",
       [&](const fs::path& root, const json& a, const json&) {
         append(root, forged(a, 0, {output_of(a, "../victim.png")}));
       },
       {"rlemigrate: out/rlemigrate.jsonl: line 3: output ../victim.png is not below the output folder: not "
        "used\n"}},
      {"an absolute path",
       [&](const fs::path& root, const json& a, const json&) {
         append(root, forged(a, 0, {output_of(a, (root / "victim.png").string())}));
       },
       {"line 3: output /", "/victim.png is not below the output folder: not used\n"}},
      {"an input",
       [&](const fs::path& root, const json& a, const json& b) {
         append(root, forged(a, 0, {{"../archive/b.rle", b["size"], b["sha256"]}}));
       },
       {"line 3: output ../archive/b.rle is not below the output folder: not used\n"}},
      {"the file of another record",
       [&](const fs::path& root, const json& a, const json& b) {
         append(root, forged(a, 0, {output_of(b, "archive/b.rle.png")}));
       },
       {"line 3: output archive/b.rle.png is not a name of the PNGs of archive/a.rle: not used\n"}},
      {"the manifest",
       [&](const fs::path& root, const json& a, const json&) {
         append(root, forged(a, 0, {{"rlemigrate.jsonl", 1, std::string(64, '0')}}));
       },
       {"line 3: output rlemigrate.jsonl is not a name of the PNGs of archive/a.rle: not used\n"}},
      {"a removal outside",
       [&](const fs::path& root, const json& a, const json&) {
         append(root, forged(a, 0, {}, {"../victim.png"}));
       },
       {"line 3: removed ../victim.png is not below the output folder: not used\n"}},
      {"a folder link to a folder outside",
       [](const fs::path& root, const json&, const json&) {
         fs::rename(root / "out/archive", root / "elsewhere");
         fs::create_directory_symlink("../elsewhere", root / "out/archive");
       },
       {"archive/a.rle: image 1: cannot make the folder out/archive: Not a directory\n"}},
      {"a link in the PNG's place to the manifest",
       [](const fs::path& root, const json&, const json&) {
         fs::remove(root / "out/archive/a.rle.png");
         fs::create_symlink("../rlemigrate.jsonl", root / "out/archive/a.rle.png");
         put(root / "archive/a.rle", image(5, 4, 3, false, 9));
       },
       {"archive/a.rle: image 1: out/archive/a.rle.png is in the way: it was changed since an earlier run "
        "wrote it, and is left as it is\n"}},
      {"a link in the PNG's place to an input",
       [](const fs::path& root, const json&, const json&) {
         fs::remove(root / "out/archive/a.rle.png");
         fs::create_symlink(root / "archive/b.rle", root / "out/archive/a.rle.png");
         put(root / "archive/a.rle", image(5, 4, 3, false, 9));
       },
       {"out/archive/a.rle.png is in the way: it was changed since an earlier run wrote it"}},
  };
  for (const hostile& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const fs::path root = dir.path();
    put(root / "archive/a.rle", image(4, 4, 3, false, 1));
    put(root / "archive/b.rle", image(3, 3, 1, false, 2));
    ASSERT_EQ(rlemigrate({"-o", "out", "archive"}, {}, in(dir)).exit_code, 0);
    const std::map<std::string, json> first = latest_records((root / "out/rlemigrate.jsonl").string());
    put(root / "victim.png", read_file((root / "out/archive/a.rle.png").string()));
    c.plant(root, first.at("archive/a.rle"), first.at("archive/b.rle"));
    const std::string manifest = read_file((root / "out/rlemigrate.jsonl").string());
    std::map<std::string, std::string> kept = files_below(root);
    std::erase_if(kept, [](const auto& file) {
      return file.first.starts_with("out/") && file.first != "out/archive/b.rle.png" &&
             file.first != "out/archive/a.rle.png";
    });

    const auto run = rlemigrate({"-o", "out", "-j", "2", "archive"}, {}, in(dir));
    for (const std::string& text : c.said)
      EXPECT_NE((run.err + run.out).find(text), std::string::npos) << text;
    std::map<std::string, std::string> now = files_below(root);
    for (const auto& [name, bytes] : kept) EXPECT_EQ(now[name], bytes) << name << "\n" << run.out << run.err;
    EXPECT_TRUE(read_file((root / "out/rlemigrate.jsonl").string()).starts_with(manifest));
  }
}

// Its own earlier PNG is replaced only while it holds what was recorded: one
// edited by a person since, or replaced, is in the way and kept.
TEST_F(Migrate, EditedOwnOutputIsKept) {
  put(source / "a.rle", image(4, 4, 3, false, 1));
  ASSERT_EQ(rlemigrate({"-o", "out", "archive"}, {}, in(dir)).exit_code, 0);
  put(out / "archive/a.rle.png", "touched up by hand\n");
  put(source / "a.rle", image(5, 4, 3, false, 2));
  const auto run = rlemigrate({"-o", "out", "archive"}, {}, in(dir));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read_file((out / "archive/a.rle.png").string()), "touched up by hand\n");
  EXPECT_NE(
      run.out.find("archive/a.rle: image 1: out/archive/a.rle.png is in the way: it was changed since an "
                   "earlier run wrote it, and is left as it is\n"),
      std::string::npos)
      << run.out;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".rlemigrate.")) << entry.path();
  }
}

// An input migrated whole that has since decayed keeps its good PNG, which
// may be the last good copy of the image; it is said with both digests, and
// the archive is not whole. Later runs find it failed before; once the input
// reads whole again, it is migrated anew over its own PNG.
TEST_F(Migrate, BitRotKeepsTheGoodPng) {
  const bytes good = image(6, 6, 3, false, 1);
  const bytes two_images = rlefix::join({good, image(2, 2, 1, false, 5)});
  const struct {
    std::string name;
    bytes decayed;
  } cases[] = {
      {"cut short", bytes(good.begin(), good.end() - 9)},
      {"no longer RLE", bytes(good.size(), 0)},
      {"fewer images", good},  // the second image gone
  };
  put(source / "a.rle", two_images);
  const auto two = rlemigrate({"-o", "out", "-json", "archive"}, {}, in(dir));
  ASSERT_EQ(two.exit_code, 0) << two.err;
  const std::string two_sha = json_lines(two.out).at(0)["sha256"];
  const std::map<std::string, std::string> pngs = tree(out);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(source / "a.rle", c.decayed);
    const auto run = rlemigrate({"-o", "out", "-json", "archive"}, {}, in(dir));
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(tree(out), pngs);
    const json record = json_lines(run.out).at(0);
    EXPECT_EQ(record["outcome"], "failed");
    EXPECT_EQ(record["removed"], json::array());
    ASSERT_FALSE(record["problems"].empty()) << run.out;
    const std::string why = record["problems"].back()["text"];
    EXPECT_EQ(why, "changed for the worse since it was migrated whole (SHA-256 " + two_sha + " then, " +
                       record["sha256"].get<std::string>() +
                       " now): its PNGs of then are kept, and no PNG is written");
    // Not again: its bytes would only fail again.
    const auto again = rlemigrate({"-o", "out", "-json", "archive"}, {}, in(dir));
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_NE(
        again.err.find("1 input: 0 migrated, 0 partial, 0 failed, 0 skipped, 1 already done (1 failed)"),
        std::string::npos)
        << again.err;
  }
  // Whole again: migrated anew, its own PNGs, kept through the failed runs,
  // replaced.
  put(source / "a.rle", two_images);
  const auto restored = rlemigrate({"-o", "out", "-json", "archive"}, {}, in(dir));
  EXPECT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  EXPECT_EQ(json_lines(restored.out).at(0)["outcome"], "migrated") << restored.out;
  EXPECT_EQ(tree(out), pngs);
}

// An input caught while it is rewritten (empty for a moment) fails; its
// record names no PNG, but its earlier PNG stays its own, and is replaced
// when it is whole again.
TEST_F(Migrate, FailedRunDoesNotDisownOutputs) {
  put(source / "a.rle", image(4, 4, 3, false, 1));
  ASSERT_EQ(rlemigrate({"-o", "out", "archive"}, {}, in(dir)).exit_code, 0);
  put(source / "a.rle", std::string_view());
  EXPECT_EQ(rlemigrate({"-o", "out", "archive"}, {}, in(dir)).exit_code, 1);
  put(source / "a.rle", image(5, 4, 3, false, 2));
  const auto run = rlemigrate({"-o", "out", "archive"}, {}, in(dir));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(read_file((out / "archive/a.rle.png").string()),
            rleconv({"-format=png", "archive/a.rle"}, {}, in(dir)).out);
}

// Inputs that fail for their own bytes are done, failed, until they change;
// a failure of what is around them (here a file in the way) is tried again.
TEST_F(Migrate, PermanentFailuresAreNotRecordedAgain) {
  put(source / "notes.txt", "notes\n");
  put(source / "two.rle", image(2, 2, 2, false, 1));  // two colour channels: not converted
  put(source / "x.rle", image(4, 3, 3, false, 1));
  put(out / "archive/x.rle.png", "mine\n");
  const auto first = rlemigrate({"-o", "out", "-json", "archive"}, {}, in(dir));
  EXPECT_EQ(first.exit_code, 1);
  const std::vector<json> records = json_lines(first.out);
  ASSERT_EQ(records.size(), 3u) << first.out;
  EXPECT_EQ(records[0]["permanent"], true);
  EXPECT_EQ(records[1]["permanent"], true);
  EXPECT_EQ(records[2]["permanent"], false);

  const auto again = rlemigrate({"-o", "out", "-json", "archive"}, {}, in(dir));
  EXPECT_EQ(again.exit_code, 1);
  const std::vector<json> retried = json_lines(again.out);
  ASSERT_EQ(retried.size(), 1u) << again.out;
  EXPECT_EQ(retried[0]["file"], "archive/x.rle");
  EXPECT_NE(
      again.err.find("3 inputs: 0 migrated, 0 partial, 1 failed, 0 skipped, 2 already done (2 failed); "),
      std::string::npos)
      << again.err;
  // Changed, it is tried again.
  put(source / "notes.txt", "more notes\n");
  const auto changed = rlemigrate({"-o", "out", "-json", "-quiet", "archive"}, {}, in(dir));
  EXPECT_EQ(json_lines(changed.out).size(), 2u) << changed.out;
}

// A PNG taken away is said even under -quiet, which leaves out the inputs
// migrated whole.
TEST_F(Migrate, RemovalsAreSaidUnderQuiet) {
  const bytes whole = image(6, 6, 1, false, 1);
  put(source / "x.rle", bytes(whole.begin(), whole.end() - 5));
  ASSERT_EQ(rlemigrate({"-o", "out", "archive"}, {}, in(dir)).exit_code, 1);
  put(source / "x.rle", whole);
  const auto run = rlemigrate({"-o", "out", "-quiet", "archive"}, {}, in(dir));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(
      run.out,
      "archive/x.rle: removed out/archive/x.rle.partial.png, written by an earlier run and not again\n");
}

// The manifest in the output folder is the program's own: a link there is
// not followed, where -manifest names a file as the user chose.
TEST_F(Migrate, ManifestLinkIsNotFollowed) {
  put(source / "a.rle", image(4, 4, 3, false, 1));
  put(dir.path() / "elsewhere.txt", "not a manifest\n");
  fs::create_directories(out);
  fs::create_symlink("../elsewhere.txt", out / "rlemigrate.jsonl");
  const auto run = rlemigrate({"-o", "out", "archive"}, {}, in(dir));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "rlemigrate: cannot write the manifest out/rlemigrate.jsonl: a symbolic link, not followed\n");
  EXPECT_EQ(read_file(dir.file("elsewhere.txt")), "not a manifest\n");
  EXPECT_FALSE(fs::exists(out / "archive"));

  const auto named = rlemigrate({"-o", "out", "-manifest=out/rlemigrate.jsonl", "archive"}, {}, in(dir));
  EXPECT_EQ(named.exit_code, 0) << named.err;
  EXPECT_TRUE(
      read_file(dir.file("elsewhere.txt")).starts_with("not a manifest\n{\"file\":\"archive/a.rle\""));
}

// Nor is a named pipe in its place, which a run and -verify waited on for
// ever: both refuse it at once and leave it as it is.
TEST_F(Migrate, ManifestPipeIsRefused) {
  put(source / "a.rle", image(4, 4, 3, false, 1));
  fs::create_directories(out);
  ASSERT_EQ(mkfifo(manifest.c_str(), 0644), 0);
  const struct {
    std::vector<std::string> args;
    const char* doing;
  } runs[] = {{{"-o", "out", "archive"}, "write"}, {{"-verify", "-o", "out"}, "read"}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.doing);
    runprog::options opts = in(dir);
    opts.timeout_seconds = 20;  // a wait on the pipe, cut short
    const auto run = rlemigrate(r.args, {}, opts);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, std::string("rlemigrate: cannot ") + r.doing +
                           " the manifest out/rlemigrate.jsonl: a named pipe, not a regular file\n");
    EXPECT_TRUE(fs::is_fifo(manifest));
    EXPECT_FALSE(fs::exists(out / "archive"));
  }
}

// A manifest line larger than the memory the process may use (here holes
// with no line end, as a torn or hostile file may hold) is said and passed
// over, by a run and by -verify; the records after it still count.
TEST_F(Migrate, ManifestLineLargerThanTheMemoryIsPassedOver) {
  if (kShadowMemory)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
  put(source / "a.rle", image(4, 3, 3, false, 1));
  ASSERT_EQ(rlemigrate({"-o", "out", "archive"}, {}, in(dir)).exit_code, 0);
  const std::string record = read_file(manifest);
  fs::resize_file(manifest, record.size() + (std::size_t{256} << 20));
  std::ofstream(manifest, std::ios::app) << "\n" << record;
  runprog::options opts = in(dir);
  opts.address_space_limit = std::size_t{128} << 20;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-o", "out", "archive"}, std::vector<std::string>{"-verify", "-o", "out"}}) {
    SCOPED_TRACE(args[0]);
    const auto run = rlemigrate(args, {}, opts);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("rlemigrate: out/rlemigrate.jsonl: line 2: too large for the memory this process "
                           "may use: not used\n"),
              std::string::npos)
        << run.err;
  }
  EXPECT_NE(rlemigrate({"-o", "out", "archive"}, {}, opts).err.find("1 already done"), std::string::npos);
}

// Any number of folders and workers within a small open-files limit: no
// waiting result holds a folder open. (500 inputs in 50 folders; the
// workers are as many as the limit leaves room for.)
TEST_F(Migrate, ManyFoldersUnderASmallOpenFilesLimit) {
  const bytes one = image(2, 2, 1, false, 1);
  for (int f = 0; f < 50; ++f) {
    for (int k = 0; k < 10; ++k) put(source / numbered("d", f, "") / numbered("f", k, ".rle"), one);
  }
  runprog::options opts = in(dir);
  opts.open_files_limit = 64;
  const auto run = rlemigrate({"-o", "out", "-jobs=16", "-quiet", "archive"}, {}, opts);
  EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
  EXPECT_NE(run.err.find("500 inputs: 500 migrated"), std::string::npos) << run.err;
  EXPECT_EQ(latest_records(manifest).size(), 500u);
}

// SIGTERM (and SIGINT, SIGHUP) stop taking inputs: those in hand are
// finished and recorded, the summary said, no temporary left; the same
// command then does the rest, and the tree is that of a run never stopped.
TEST_F(Migrate, StoppedBySignalThenStartedAgain) {
  for (int k = 0; k < 60; ++k)
    put(source / numbered("f", k, ".rle"), image(200, 150, 3, k % 2 == 0, static_cast<uint8_t>(k)));
  const fs::path whole = dir.path() / "whole";
  ASSERT_EQ(rlemigrate({"-o", whole.string(), "-j", "2", "-quiet", "archive"}, {}, in(dir)).exit_code, 0);
  for (const auto& [signal, status] :
       {std::pair{SIGTERM, 143}, std::pair{SIGINT, 130}, std::pair{SIGHUP, 129}}) {
    SCOPED_TRACE(signal);
    fs::remove_all(out);
    const int err = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(err, 2);
      execl(RLEMIGRATE_BINARY, RLEMIGRATE_BINARY, "-o", "out", "-j", "2", "-quiet", "archive", nullptr);
      _exit(127);
    }
    close(err);
    // Stopped once it has recorded something.
    while (!fs::exists(manifest) || fs::file_size(manifest) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(child, signal);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), status);
    const std::string said = read_file(dir.file("err"));
    EXPECT_NE(said.find("rlemigrate: stopped by SIG"), std::string::npos) << said;
    EXPECT_NE(said.find(" inputs: "), std::string::npos) << said;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".rlemigrate.")) << entry.path();
    }
    const std::size_t recorded = latest_records(manifest).size();
    EXPECT_LT(recorded, 60u);
    const auto rest = rlemigrate({"-o", "out", "-j", "2", "-quiet", "archive"}, {}, in(dir));
    EXPECT_EQ(rest.exit_code, 0) << rest.err;
    EXPECT_NE(rest.err.find(std::to_string(recorded) + " already done"), std::string::npos) << rest.err;
    EXPECT_EQ(tree(out), tree(whole));
  }
}

// One run at a time writes a manifest: a second one on the same output
// folder is refused, naming the folder and the process; with a manifest of
// its own (the recipe for several machines) it goes ahead.
TEST_F(Migrate, SecondRunOnTheSameManifestIsRefused) {
  put(source / "a.rle", image(4, 3, 3, false, 1));
  fs::create_directories(out);
  const int held = open(manifest.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const auto refused = rlemigrate({"-o", "out", "archive"}, {}, in(dir));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "rlemigrate: the output folder out is in use: process " + std::to_string(getpid()) +
                " is migrating into it with the manifest out/rlemigrate.jsonl; let it finish, or "
                "give this run a manifest of its own (-manifest=FILE)\n");
  EXPECT_FALSE(fs::exists(out / "archive"));
  const auto own = rlemigrate({"-o", "out", "-manifest=out/rlemigrate.here.jsonl", "archive"}, {}, in(dir));
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_TRUE(fs::exists(out / "archive/a.rle.png"));
  close(held);
  // Free again once the holder has gone; the other manifest's PNG is taken as written.
  const auto after = rlemigrate({"-o", "out", "archive"}, {}, in(dir));
  EXPECT_EQ(after.exit_code, 0) << after.err;
}

// A temporary is stale when the run that made it is gone, whatever its
// host: a live run's lock keeps its temporaries.
TEST_F(Migrate, TemporariesOfALiveRunAreKept) {
  put(source / "a.rle", image(4, 3, 3, false, 1));
  const std::string live = "0123456789abcdef0123456789abcdef";
  const std::string gone = "fedcba9876543210fedcba9876543210";
  put(out / (".rlemigrate." + live + ".lock"), "");
  put(out / (".rlemigrate." + gone + ".lock"), "");
  put(out / "archive" / (".rlemigrate." + live + ".0.tmp"), "half a PNG");
  put(out / "archive" / (".rlemigrate." + gone + ".0.tmp"), "half a PNG");
  const int held = open((out / (".rlemigrate." + live + ".lock")).c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ASSERT_EQ(rlemigrate({"-o", "out", "archive"}, {}, in(dir)).exit_code, 0);
  EXPECT_TRUE(fs::exists(out / "archive" / (".rlemigrate." + live + ".0.tmp")));
  EXPECT_FALSE(fs::exists(out / "archive" / (".rlemigrate." + gone + ".0.tmp")));
  EXPECT_FALSE(fs::exists(out / (".rlemigrate." + gone + ".lock")));
  close(held);
  // No claim of the run left behind.
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(!name.starts_with(".rlemigrate.") || name.find(live) != std::string::npos) << name;
  }
}

// Runs may migrate into a folder below or above another's: the temporaries
// of either, while it lives, are the other's to leave alone, though their
// lock is not at its root.
TEST_F(Migrate, TemporariesOfARunInANestedFolderAreKept) {
  put(source / "a.rle", image(4, 3, 3, false, 1));
  const std::string below = "0123456789abcdef0123456789abcdef";
  const std::string above = "00112233445566778899aabbccddeeff";
  const std::string gone = "fedcba9876543210fedcba9876543210";
  put(out / "inner" / (".rlemigrate." + below + ".lock"), "");
  put(dir.path() / (".rlemigrate." + above + ".lock"), "");
  put(out / "inner" / (".rlemigrate." + gone + ".lock"), "");
  const std::vector<fs::path> live = {out / "inner/x" / (".rlemigrate." + below + ".0.tmp"),
                                      out / (".rlemigrate." + above + ".0.tmp")};
  for (const fs::path& temporary : live) put(temporary, "half a PNG");
  put(out / "inner/x" / (".rlemigrate." + gone + ".0.tmp"), "half a PNG");
  std::vector<int> held;
  for (const fs::path& lock : {out / "inner" / (".rlemigrate." + below + ".lock"),
                               dir.path() / (".rlemigrate." + above + ".lock")}) {
    held.push_back(open(lock.c_str(), O_RDONLY));
    ASSERT_EQ(flock(held.back(), LOCK_EX), 0);
  }
  ASSERT_EQ(rlemigrate({"-o", "out", "archive"}, {}, in(dir)).exit_code, 0);
  for (const fs::path& temporary : live) EXPECT_TRUE(fs::exists(temporary)) << temporary;
  EXPECT_FALSE(fs::exists(out / "inner/x" / (".rlemigrate." + gone + ".0.tmp")));
  // Only looked at: the lock files of the other runs stay.
  EXPECT_TRUE(fs::exists(out / "inner" / (".rlemigrate." + gone + ".lock")));
  for (const int fd : held) close(fd);
}

// An input that changes while it is read is read again, once, then fails
// as changed: it is never recorded with a digest of other bytes than those
// converted. Here it grows all the time, as a file being copied in does.
TEST_F(Migrate, InputChangedWhileItIsRead) {
  const bytes content = noise(1000, 1000, 1);
  put(source / "a.rle", content);
  std::atomic<bool> done{false};
  std::atomic<int> appended{0};
  std::thread writer([&] {
    const int fd = open((source / "a.rle").c_str(), O_WRONLY | O_APPEND);
    while (!done) {
      if (write(fd, "+", 1) != 1) break;
      ++appended;
    }
    close(fd);
  });
  while (appended < 100) std::this_thread::yield();
  const auto run = rlemigrate({"-o", "out", "-json", "archive"}, {}, in(dir));
  done = true;
  writer.join();
  const json record = json_lines(run.out).at(0);
  SCOPED_TRACE(record.dump());
  if (record["sha256"].is_null()) {
    EXPECT_EQ(record["outcome"], "failed");
    EXPECT_EQ(record["problems"].size(), 0u);
    EXPECT_NE(
        record["messages"].dump().find("changed while it was read (its size or modification time differ "
                                       "at the end from the start)"),
        std::string::npos);
    EXPECT_FALSE(fs::exists(out / "archive/a.rle.png"));
    EXPECT_TRUE(record["size"].is_null());
  } else {
    // Read whole between two appends: the digest is of the bytes it
    // recorded the size of.
    const std::string grown = read_file((source / "a.rle").string());
    put(dir.path() / "prefix.rle", std::string_view(grown).substr(0, record["size"].get<std::size_t>()));
    const auto sum = runprog::run({"/usr/bin/sha256sum", dir.file("prefix.rle")});
    EXPECT_EQ(sum.out.substr(0, 64), record["sha256"]);
  }
}

// The digest and the PNGs come from one reading: an input rewritten in place
// while the run reads it is either recorded with the digest of the bytes its
// PNG shows, or fails as changed. Each input flips one sample back and forth,
// a byte at a time, so every reading is of one of two whole files; a program
// that reads for the digest and again for the PNG sees both of them.
TEST_F(Migrate, InputRewrittenWhileItIsReadGivesThePngOfItsDigest) {
  constexpr int kInputs = 10;
  struct input {
    bytes content[2];
    std::size_t flipped = 0;  // the one byte in which the two differ
    std::string sha256[2], png[2];
  };
  std::vector<input> inputs(kInputs);
  for (int k = 0; k < kInputs; ++k) {
    input& in_k = inputs[k];
    for (int side : {0, 1}) {
      rlefix::planar_image img{700, 700, 3, false, {}};
      uint32_t seed = static_cast<uint32_t>(k + 1);
      for (int c = 0; c < 3; ++c) {
        bytes samples(700 * 700);
        for (uint8_t& s : samples) {
          seed = seed * 1664525u + 1013904223u;
          s = static_cast<uint8_t>(seed >> 24);
        }
        img.channels.push_back(samples);
      }
      // A sample amid the noise: the two files differ in its byte alone.
      uint8_t& sample = img.channels[1][350 * 700 + 350];
      sample = static_cast<uint8_t>(side == 0 ? 0x55 : 0xaa);
      in_k.content[side] = rlefix::encode({}, img);
      const fs::path whole = dir.path() / numbered(side == 0 ? "a" : "b", k, ".rle");
      put(whole, in_k.content[side]);
      in_k.sha256[side] = runprog::run({"/usr/bin/sha256sum", whole.string()}).out.substr(0, 64);
      in_k.png[side] = rleconv({"-format=png", whole.string()}).out;
    }
    ASSERT_EQ(in_k.content[0].size(), in_k.content[1].size());
    const auto [at, ignored] =
        std::mismatch(in_k.content[0].begin(), in_k.content[0].end(), in_k.content[1].begin());
    in_k.flipped = static_cast<std::size_t>(at - in_k.content[0].begin());
    ASSERT_TRUE(std::equal(at + 1, in_k.content[0].end(), in_k.content[1].begin() + in_k.flipped + 1));
    put(source / numbered("f", k, ".rle"), in_k.content[0]);
  }
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<int> fds;
    for (int k = 0; k < kInputs; ++k)
      fds.push_back(open((source / numbered("f", k, ".rle")).c_str(), O_WRONLY));
    // Bounded, should the run never end; flips more often than one
    // reading for the digest is followed by another for the PNG.
    for (int round = 1; round <= 30000 && !done; ++round) {
      for (int k = 0; k < kInputs; ++k) {
        const uint8_t value = inputs[k].content[round % 2][inputs[k].flipped];
        if (pwrite(fds[k], &value, 1, static_cast<off_t>(inputs[k].flipped)) != 1) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int fd : fds) close(fd);
  });
  const auto run = rlemigrate({"-o", "out", "-j", "1", "-json", "archive"}, {}, in(dir));
  done = true;
  writer.join();
  const std::vector<json> records = json_lines(run.out);
  ASSERT_EQ(records.size(), std::size_t{kInputs}) << run.err;
  for (int k = 0; k < kInputs; ++k) {
    const json& record = records[k];
    SCOPED_TRACE(record.dump().substr(0, 400));
    const fs::path png = out / numbered("archive/f", k, ".rle.png");
    if (record["outcome"] == "failed") {
      EXPECT_NE(record["messages"].dump().find("changed while it was read"), std::string::npos);
      EXPECT_FALSE(fs::exists(png));
      continue;
    }
    EXPECT_EQ(record["outcome"], "migrated");
    const int side = record["sha256"] == inputs[k].sha256[0] ? 0 : 1;
    EXPECT_EQ(record["sha256"], inputs[k].sha256[side]);
    EXPECT_TRUE(read_file(png.string()) == inputs[k].png[side])
        << "the PNG is not of the bytes whose digest is recorded";
  }
}

// A path longer than PATH_MAX, below a named folder, is migrated, and found
// done by the next run though its PNG's path is longer still.
TEST_F(Migrate, InputPathLongerThanPathMax) {
  const std::string part(200, 'd');
  fs::create_directories(source);
  int at = open(source.c_str(), O_RDONLY | O_DIRECTORY);
  std::string relative = "archive";
  for (int k = 0; k < 22; ++k) {
    ASSERT_EQ(mkdirat(at, part.c_str(), 0755), 0);
    const int next = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY);
    close(at);
    at = next;
    relative += "/" + part;
  }
  ASSERT_GT(relative.size(), std::size_t{PATH_MAX});
  const bytes content = image(4, 3, 3, false, 1);
  const int file = openat(at, "a.rle", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(file);
  close(at);
  const auto run = rlemigrate({"-o", "out", "-json", "archive"}, {}, in(dir));
  EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
  EXPECT_EQ(json_lines(run.out).at(0)["outcome"], "migrated") << run.out;
  const auto again = rlemigrate({"-o", "out", "archive"}, {}, in(dir));
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("1 input: 0 migrated, 0 partial, 0 failed, 0 skipped, 1 already done"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(again.out, "");
}

// The fixity check reads every input and PNG and says which changed or went.
TEST_F(Migrate, VerifyTellsChangedAndMissingFiles) {
  for (int k = 0; k < 300; ++k)
    put(source / numbered("d", k / 30, "") / numbered("f", k, ".rle"),
        image(3, 2, 1, false, static_cast<uint8_t>(k)));
  ASSERT_EQ(rlemigrate({"-o", "out", "-quiet", "archive"}, {}, in(dir)).exit_code, 0);
  const auto clean = rlemigrate({"-verify", "-o", "out", "-j", "2", "archive"}, {}, in(dir));
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_NE(clean.err.find("300 inputs and 300 outputs verified: 600 as recorded, 0 changed, 0 missing"),
            std::string::npos)
      << clean.err;
  EXPECT_EQ(testfiles::lines_of(clean.out).size(), 600u);
  // Decay keeps size and time: one byte of an input, one of a PNG.
  const auto flip = [](const fs::path& path) {
    const auto time = fs::last_write_time(path);
    std::string content = read_file(path.string());
    content[content.size() - 3] ^= 0x01;
    put(path, content);
    fs::last_write_time(path, time);
  };
  flip(source / "d1/f40.rle");
  flip(out / "archive/d2/f70.rle.png");
  fs::remove(out / "archive/d9/f299.rle.png");
  const std::string tree_before = read_file(manifest);
  for (const std::vector<std::string>& named :
       {std::vector<std::string>{"archive"}, std::vector<std::string>{}}) {
    std::vector<std::string> args = {"-verify", "-o", "out", "-quiet", "-j", "2"};
    args.insert(args.end(), named.begin(), named.end());
    const auto run = rlemigrate(args, {}, in(dir));
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const std::vector<std::string> lines = testfiles::lines_of(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_TRUE(lines[0].starts_with("archive/d1/f40.rle: changed: now ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("out/archive/d2/f70.rle.png: changed: now ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" (image output of archive/d2/f70.rle)")) << lines[1];
    EXPECT_EQ(lines[2], "out/archive/d9/f299.rle.png: missing (image output of archive/d9/f299.rle)");
    EXPECT_NE(run.err.find("300 inputs and 300 outputs verified: 597 as recorded, 2 changed, 1 missing, "
                           "0 unreadable, 0 not recorded"),
              std::string::npos)
        << run.err;
  }
  // Nothing written.
  EXPECT_EQ(read_file(manifest), tree_before);
  EXPECT_FALSE(fs::exists(out / "archive/d9/f299.rle.png"));
  const auto as_json = rlemigrate({"-verify", "-o", "out", "-quiet", "-json", "archive/d9"}, {}, in(dir));
  const json missing = json_lines(as_json.out).at(0);
  EXPECT_EQ(missing["state"], "missing");
  EXPECT_EQ(missing["output"], "archive/d9/f299.rle.png");
  EXPECT_EQ(missing["file"], "archive/d9/f299.rle");
}

// Output and input folders that overlap: the same folder is refused; an
// output folder above the inputs leaves its PNGs and manifest out of every
// later walk.
TEST_F(Migrate, OutputFolderAndArchiveOverlap) {
  put(source / "a.rle", image(4, 3, 3, false, 1));
  const auto same = rlemigrate({"-o", "archive", "archive"}, {}, in(dir));
  EXPECT_EQ(same.exit_code, 2);
  EXPECT_EQ(
      same.err,
      "rlemigrate: the output folder archive is the input folder archive: the PNGs would land among the "
      "inputs; name another output folder (see 'rlemigrate --help')\n");
  EXPECT_FALSE(fs::exists(source / "rlemigrate.jsonl"));
  const auto first = rlemigrate({"-o", ".", "archive"}, {}, in(dir));
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_TRUE(fs::exists(source / "a.rle.png"));
  const auto again = rlemigrate({"-o", ".", "archive"}, {}, in(dir));
  EXPECT_EQ(again.exit_code, 0) << again.err << again.out;
  EXPECT_NE(again.err.find("1 input: 0 migrated, 0 partial, 0 failed, 0 skipped, 1 already done"),
            std::string::npos)
      << again.err;
}

TEST(MigrateUsage, BadCommandLines) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"archive"}, "rlemigrate: no output folder: -output=DIR is needed (see 'rlemigrate --help')\n"},
      {{"-o", "out", "-j", "0", "a"},
       "rlemigrate: -jobs takes a number of 1 to 1024, not '0' (see 'rlemigrate --help')\n"},
      {{"-o", "out", "-partial=maybe", "a"},
       "rlemigrate: -partial takes 'keep' or 'skip', not 'maybe' (see 'rlemigrate --help')\n"},
      {{"-o", "out", "-compression=10", "a"},
       "rlemigrate: -compression takes a number of 0 to 9, not '10' (see 'rlemigrate --help')\n"},
      {{"-o", "out", "-null", "a"}, "rlemigrate: -null goes with -files-from (see 'rlemigrate --help')\n"},
      {{"-o", "out", "-"},
       "rlemigrate: standard input cannot be migrated: it has no name to give its PNGs (see 'rlemigrate "
       "--help')\n"},
      {{"-o", "out"}, "rlemigrate: no input named: name a file or a folder (see 'rlemigrate --help')\n"},
  };
  temp_dir dir;
  for (const auto& [args, message] : cases) {
    const auto run = rlemigrate(args, {}, in(dir));
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, message);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

// --help and --version in full only, on standard output, with nothing made;
// a prefix or a value is a bad command line.
TEST(MigrateUsage, HelpAndVersionInFullOnly) {
  temp_dir dir;
  for (const std::string option : {"--help", "-help"}) {
    const auto run = rlemigrate({option}, {}, in(dir));
    EXPECT_EQ(run.exit_code, 0) << option;
    EXPECT_EQ(run.err, "") << option;
    EXPECT_TRUE(run.out.starts_with("Usage: rlemigrate -output=DIR [-jobs=N]")) << run.out;
    EXPECT_NE(run.out.find("\nExit status: 0 "), std::string::npos) << run.out;
  }
  for (const std::string option : {"--version", "-version"}) {
    const auto run = rlemigrate({option, "-o", "out", "archive"}, {}, in(dir));
    EXPECT_EQ(run.exit_code, 0) << option;
    EXPECT_EQ(run.err, "") << option;
    EXPECT_TRUE(run.out.starts_with("rlemigrate ") && run.out.ends_with("\n") &&
                std::count(run.out.begin(), run.out.end(), '\n') == 1)
        << run.out;
  }
  const std::pair<std::string, std::string> bad[] = {
      {"--he", "rlemigrate: unrecognized option '--he'; try 'rlemigrate --help'\n"},
      {"--vers", "rlemigrate: unrecognized option '--vers'; try 'rlemigrate --help'\n"},
      {"--help=1", "rlemigrate: option '--help' does not take a value\n"},
  };
  for (const auto& [option, message] : bad) {
    const auto run = rlemigrate({option}, {}, in(dir));
    EXPECT_EQ(run.exit_code, 2) << option;
    EXPECT_EQ(run.err, message);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

// An image of noise, which hardly compresses.
bytes noise(int width, int height, uint32_t seed) {
  rlefix::planar_image img{width, height, 3, false, {}};
  for (int c = 0; c < 3; ++c) {
    bytes samples(static_cast<std::size_t>(width * height));
    for (uint8_t& s : samples) {
      seed = seed * 1664525u + 1013904223u;
      s = static_cast<uint8_t>(seed >> 24);
    }
    img.channels.push_back(samples);
  }
  return rlefix::encode({}, img);
}

// A full file system: status 1, no incomplete file under a final name, and
// the manifest true to the files there.
TEST_F(Migrate, FullFileSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs the superuser";
  for (int k = 0; k < 12; ++k) put(source / numbered("f", k, ".rle"), noise(100, 100, k + 1));
  fs::create_directories(out);
  runprog::options opts = in(dir);
  const std::string where = out.string();
  opts.before_start = [where] {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("rlemigrate-test", where.c_str(), "tmpfs", 0, "size=200k") == 0;
  };
  // The folder is seen from inside the namespace only: a copy comes out.
  const auto run = runprog::run(
      {"/bin/sh", "-c", "\"$0\" -o out -json archive > run.json; echo $? > status; cp -r out copy",
       RLEMIGRATE_BINARY},
      {}, opts);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(dir.file("status")), "1\n");
  // Whichever write fills the file system says so: a PNG's in its record, the
  // manifest's on standard error; the workers' pace decides which comes first.
  EXPECT_NE((read_file(dir.file("run.json")) + run.err).find("No space left on device"), std::string::npos)
      << read_file(dir.file("run.json")) << run.err;
  const fs::path copy = dir.path() / "copy";
  for (const auto& entry : fs::recursive_directory_iterator(copy)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".rlemigrate.")) << name;
    if (name.ends_with(".png")) {
      EXPECT_TRUE(pngcheck::parse(testfiles::as_bytes(read_file(entry.path().string()))).has_value()) << name;
    }
  }
  for (const auto& [file, record] : latest_records((copy / "rlemigrate.jsonl").string())) {
    for (const json& image : record["images"]) {
      if (image["output"].is_null()) continue;
      EXPECT_EQ(fs::file_size(copy / image["output"].get<std::string>()), image["output_size"]) << file;
    }
  }
}

// Counts of one in the summary read in the singular.
TEST_F(Migrate, SummaryOfOneInputIsInTheSingular) {
  put(source / "a.rle", image(2, 2, 1, false, 1));
  const auto run = rlemigrate({"-o", out.string(), "archive"}, {}, in(dir));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("rlemigrate: 1 input: 1 migrated, 0 partial, 0 failed, 0 skipped, 0 already done; "
                         "1 image written, 0 of them partial; "),
            std::string::npos)
      << run.err;
}

}  // namespace

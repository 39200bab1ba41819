// rlemigrate end to end: a made archive of every kind of input migrated, its
// PNGs read back with a decoder other than the encoder and compared with
// rleconv's; refusals that keep every file as it was; runs stopped at any
// moment and started again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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

  // Started again: what was done is not done again; failures are retried.
  const auto tree_before = tree(out);
  const auto again = rlemigrate({"-o", out.string(), "-json", "archive"}, {}, in(dir));
  EXPECT_NE(again.err.find("22 inputs: 0 migrated, 0 partial, 5 failed, 0 skipped, 17 already done; "
                           "0 images written"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(json_lines(again.out).size(), 5u);
  EXPECT_EQ(tree(out), tree_before);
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
  if (kAddressSanitizer)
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
  EXPECT_NE(read_file(dir.file("run.json")).find("No space left on device"), std::string::npos);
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

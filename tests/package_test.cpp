// What the build installs and packages, for every program it makes: each
// shows the project version in --version, in its manual page's header and
// as the Debian package's version; the package holds the programs, their
// manual pages and completion and the documents Debian asks for, and the
// programs unpacked from it run; so does the Python package's module where
// the build makes one, and the browser page is in it where the build makes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "pnm_check.h"
#include "run_program.h"
#include "test_files.h"

#ifndef RLECHECK_IF_BUILT
#error "RLECHECK_IF_BUILT must name the rlecheck program, or be empty while it is not built"
#endif
#ifndef RLECONV_PYTHON_BUILT
#error "RLECONV_PYTHON_BUILT must be 1 where the build makes the Python module, else 0"
#endif
#ifndef RLECONV_WEB_PAGE_BUILT
#error "RLECONV_WEB_PAGE_BUILT must be 1 where the build makes the browser page, else 0"
#endif

namespace {

namespace fs = std::filesystem;
const std::string kVersion = RLECONV_PROJECT_VERSION;

struct program {
  std::string name;
  std::string binary;
};

std::vector<program> built_programs() {
  std::vector<program> programs = {{"rleconv", RLECONV_BINARY}};
  if (!std::string(RLECHECK_IF_BUILT).empty()) programs.push_back({"rlecheck", RLECHECK_IF_BUILT});
  programs.push_back({"rlemigrate", RLEMIGRATE_BINARY});
  return programs;
}

// Standard output of a shell command line; $1, $2, ... are `args`.
std::string shell(const std::string& command, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"/bin/sh", "-c", command, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  const runprog::result r = runprog::run(argv);
  EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.err;
  return r.out;
}

// The arguments of a roff request line such as .TH, double quotes grouping.
std::vector<std::string> request_arguments(const std::string& line) {
  std::vector<std::string> args;
  std::istringstream in(line);
  std::string word;
  in >> word;
  while (in >> std::ws && !in.eof()) {
    if (in.peek() == '"') {
      in.get();
      std::getline(in, word, '"');
    } else {
      in >> word;
    }
    args.push_back(word);
  }
  return args;
}

// The version a manual page's header line gives: ".TH NAME 1 DATE "PROGRAM VERSION" ...".
void expect_man_header_version(const std::string& page, const std::string& name) {
  const std::string first = page.substr(0, page.find('\n'));
  ASSERT_TRUE(first.starts_with(".TH ")) << first;
  const std::vector<std::string> args = request_arguments(first);
  ASSERT_GE(args.size(), 4u) << first;
  EXPECT_EQ(args[3], name + " " + kVersion) << first;
}

// --version prints "PROGRAM VERSION" on one line.
void expect_version_line(const std::string& binary, const std::string& name) {
  const runprog::result r = runprog::run({binary, "--version"});
  EXPECT_EQ(r.exit_code, 0) << binary;
  EXPECT_EQ(r.out, name + " " + kVersion + "\n") << binary;
}

TEST(Version, EachProgramAndItsManualPageShowTheProjectVersion) {
  for (const program& p : built_programs()) {
    SCOPED_TRACE(p.name);
    expect_version_line(p.binary, p.name);
    const fs::path page = fs::path(RLECONV_BUILD_DIR) / "man" / (p.name + ".1");
    ASSERT_TRUE(fs::exists(page)) << page << ": every program has a manual page";
    expect_man_header_version(testfiles::read_file(page.string()), p.name);
    // Read where it lies, as man -l reads it, the page shows the version too.
    const fs::path source = fs::path(RLECONV_SOURCE_DIR) / "man" / (p.name + ".1");
    expect_man_header_version(testfiles::read_file(source.string()), p.name);
  }
}

// Each manual page leads a reader to the project's other programs.
TEST(ManualPage, SeeAlsoNamesEveryOtherProgram) {
  for (const program& p : built_programs()) {
    SCOPED_TRACE(p.name);
    const std::string page =
        testfiles::read_file((fs::path(RLECONV_SOURCE_DIR) / "man" / (p.name + ".1")).string());
    const std::size_t see_also = page.find("\n.SH SEE ALSO\n");
    ASSERT_NE(see_also, std::string::npos);
    const std::size_t end = page.find("\n.SH ", see_also + 1);
    const std::string section =
        page.substr(see_also, end == std::string::npos ? std::string::npos : end - see_also);
    for (const program& other : built_programs()) {
      if (other.name != p.name) {
        EXPECT_NE(section.find(".BR " + other.name + " (1)"), std::string::npos) << other.name;
      }
    }
  }
}

bool tools_present() {
  return runprog::run(
             {"/bin/sh", "-c", "command -v dpkg-deb && command -v dpkg-shlibdeps && command -v lintian"})
             .exit_code == 0;
}

TEST(Package, HoldsEachProgramWithItsDocumentsAtTheProjectVersionAndItsProgramsRun) {
  if (!tools_present()) GTEST_SKIP() << "the Debian package tools (dpkg-dev, lintian) are not installed";
  const testfiles::temp_dir scratch;
  const runprog::result made =
      runprog::run({CPACK_COMMAND, "-G", "DEB", "--config",
                    std::string(RLECONV_BUILD_DIR) + "/CPackConfig.cmake", "-B", scratch.path().string()});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;

  std::string arch = shell("dpkg --print-architecture");
  arch = arch.substr(0, arch.find('\n'));
  const std::string deb = scratch.file("rleconv_" + kVersion + "_" + arch + ".deb");
  ASSERT_TRUE(fs::exists(deb)) << deb;

  EXPECT_EQ(shell("dpkg-deb -f \"$1\" Package Version Section", {deb}),
            "Package: rleconv\nVersion: " + kVersion + "\nSection: graphics\n");
  const std::string depends = shell("dpkg-deb -f \"$1\" Depends", {deb});
  EXPECT_NE(depends.find("libc6"), std::string::npos) << "Depends names the shared libraries' packages";
  // libarchive, loaded only for compressed inputs, which dpkg-shlibdeps does
  // not see.
  EXPECT_NE(depends.find("libarchive13"), std::string::npos) << depends;
  // nettle, whose SHA-256 rlemigrate takes, found by dpkg-shlibdeps.
  EXPECT_NE(depends.find("libnettle"), std::string::npos) << depends;
  // The completions are loaded by bash-completion alone.
  EXPECT_EQ(shell("dpkg-deb -f \"$1\" Recommends", {deb}), "bash-completion\n");
  // Where the build makes the Python module, the same cpack run makes its
  // package beside: lintian, slow to start, takes both at once.
  const std::string python_deb = scratch.file("python3-rleconv_" + kVersion + "_" + arch + ".deb");
  if (RLECONV_PYTHON_BUILT) {
    EXPECT_TRUE(fs::exists(python_deb)) << python_deb;
  }
  std::vector<std::string> lint_argv = {"/bin/sh", "-c", "lintian --fail-on error \"$@\"", "sh", deb};
  if (RLECONV_PYTHON_BUILT) lint_argv.push_back(python_deb);
  runprog::options slow;
  slow.timeout_seconds = 300;  // lintian takes a minute on a busy machine
  const runprog::result lint = runprog::run(lint_argv, {}, slow);
  EXPECT_EQ(lint.exit_code, 0) << lint.out << lint.err;

  const fs::path root = scratch.path() / "root";
  shell("dpkg-deb -x \"$1\" \"$2\"", {deb, root.string()});
  const fs::path doc = root / "usr/share/doc/rleconv";
  const std::string copyright = testfiles::read_file((doc / "copyright").string());
  EXPECT_TRUE(
      copyright.starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
  EXPECT_NE(copyright.find("\nLicense: MIT\n Permission is hereby granted"), std::string::npos) << copyright;
  EXPECT_TRUE(
      shell("gzip -dc \"$1\"", {(doc / "changelog.gz").string()}).starts_with("rleconv (" + kVersion + ") "))
      << "the changelog's latest entry is for this version";

  for (const program& p : built_programs()) {
    SCOPED_TRACE(p.name);
    const fs::path binary = root / "usr/bin" / p.name;
    expect_version_line(binary.string(), p.name);
    const fs::path page = root / "usr/share/man/man1" / (p.name + ".1.gz");
    expect_man_header_version(shell("gzip -dc \"$1\"", {page.string()}), p.name);
    EXPECT_TRUE(fs::exists(root / "usr/share/bash-completion/completions" / p.name));
  }

  // The page, as built, where the build makes it; nothing of it where not.
  const fs::path web = root / "usr/share/rleconv/web";
  if (RLECONV_WEB_PAGE_BUILT) {
    for (const char* file : {"index.html", "rleview.js", "rleview.css"}) {
      SCOPED_TRACE(file);
      ASSERT_TRUE(fs::exists(web / file));
      EXPECT_TRUE(testfiles::read_file((web / file).string()) ==
                  testfiles::read_file((fs::path(RLECONV_PAGE_DIR) / file).string()));
    }
  } else {
    EXPECT_FALSE(fs::exists(web));
  }

  const runprog::result converted = runprog::run(
      {(root / "usr/bin/rleconv").string(), std::string(RLECONV_SOURCE_DIR) + "/examples/gray.rle"});
  EXPECT_EQ(converted.exit_code, 0) << converted.err;
  std::string error;
  EXPECT_TRUE(pnmcheck::parse(testfiles::as_bytes(converted.out), &error)) << error;

  // nettle, from the package's Depends, at work: the manifest's digests.
  const fs::path migrated = scratch.path() / "migrated";
  runprog::options in_source;
  in_source.working_directory = RLECONV_SOURCE_DIR;
  const runprog::result migration = runprog::run(
      {(root / "usr/bin/rlemigrate").string(), "-o", migrated.string(), "-json", "examples/gray.rle"}, {},
      in_source);
  EXPECT_EQ(migration.exit_code, 0) << migration.err;
  EXPECT_NE(migration.out.find("\"output\":\"examples/gray.rle.png\""), std::string::npos) << migration.out;
  EXPECT_TRUE(fs::exists(migrated / "examples/gray.rle.png"));
  EXPECT_TRUE(fs::exists(migrated / "rlemigrate.jsonl"));
  // A folder walked, each of its files a line of the manifest.
  const fs::path folder = scratch.path() / "folder";
  const runprog::result walked = runprog::run(
      {(root / "usr/bin/rlemigrate").string(), "-o", folder.string(), "-quiet", "examples"}, {}, in_source);
  EXPECT_EQ(walked.exit_code, 0) << walked.err;
  EXPECT_TRUE(fs::exists(folder / "examples/rgb-alpha.rle.png"));
  EXPECT_EQ(shell("wc -l <\"$1\"", {(folder / "rlemigrate.jsonl").string()}), "3\n");

  // The module unpacked from the Python package reads an example.
  if (!RLECONV_PYTHON_BUILT || !fs::exists(python_deb)) return;
  const fs::path python_root = scratch.path() / "python-root";
  shell("dpkg-deb -x \"$1\" \"$2\"", {python_deb, python_root.string()});
  const std::string read_back =
      "import sys, rleconv\n"
      "image = next(rleconv.open(sys.argv[1]))\n"
      "assert image.pixels().shape == (image.height, image.width, 4), image\n";
  const runprog::result module =
      runprog::run({"/bin/sh", "-c", "PYTHONPATH=\"$1\" /usr/bin/python3 -c \"$2\" \"$3\"", "sh",
                    (python_root / "usr/lib/python3/dist-packages").string(), read_back,
                    std::string(RLECONV_SOURCE_DIR) + "/examples/rgb-alpha.rle"});
  EXPECT_EQ(module.exit_code, 0) << module.out << module.err;
}

}  // namespace

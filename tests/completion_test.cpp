// The bash completion of packaging/completion.bash, sourced in bash and
// called as bash calls it, with COMP_WORDS and COMP_CWORD set: the function
// registered for each program, its options checked against the program's
// --help, and the values and arguments it offers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "test_files.h"

#ifndef RLECHECK_IF_BUILT
#error "RLECHECK_IF_BUILT must name the rlecheck program, or be empty while it is not built"
#endif

namespace {

namespace fs = std::filesystem;
using words = std::vector<std::string>;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// What the completion registered for line[0] offers with the cursor at the
// end of the last word, in `dir`; sorted.
words offered(const words& line, const std::string& dir) {
  const std::string script =
      "source \"$1\" || exit 2; shift\n"
      "spec=$(complete -p \"$1\") || exit 3\n"
      "function=${spec##*-F }; function=${function%% *}\n"
      "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}\n"
      "\"$function\" \"$1\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  words argv = {"/bin/bash", "-c", script, "bash",
                std::string(RLECONV_SOURCE_DIR) + "/packaging/completion.bash"};
  argv.insert(argv.end(), line.begin(), line.end());
  runprog::options opts;
  opts.working_directory = dir;
  const runprog::result r = runprog::run(argv, {}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  words out = lines_of(r.out);
  std::sort(out.begin(), out.end());
  return out;
}

// The long option names --help lists: the first word of each name on an
// option line (indented, beginning with '-'), up to a '=' that introduces its
// value, one-letter abbreviations such as -h left out.
words help_options(const std::string& binary) {
  const runprog::result r = runprog::run({binary, "--help"});
  EXPECT_EQ(r.exit_code, 0);
  std::set<std::string> names;
  for (const std::string& line : lines_of(r.out)) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == 0 || start > 4 || start == std::string::npos || line[start] != '-') continue;
    std::istringstream list(line.substr(start, line.find("  ", start) - start));
    for (std::string part; std::getline(list, part, ',');) {
      std::istringstream words_of_part(part);
      std::string name;
      words_of_part >> name;
      name = name.substr(0, name.find('='));
      if (name.size() > 2) names.insert(name);
    }
  }
  return {names.begin(), names.end()};
}

struct program {
  std::string name;
  std::string binary;  // empty while it is not built
};

void PrintTo(const program& p, std::ostream* out) { *out << p.name; }

class CompletionOptions : public testing::TestWithParam<program> {};

TEST_P(CompletionOptions, AreTheLongOptionsOfHelp) {
  const program& p = GetParam();
  if (p.binary.empty()) GTEST_SKIP() << p.name << " is not built";
  const words options = help_options(p.binary);
  ASSERT_FALSE(options.empty()) << p.name << " --help lists no option";
  const testfiles::temp_dir scratch;
  EXPECT_EQ(offered({p.name, "-"}, scratch.path().string()), options);
}

INSTANTIATE_TEST_SUITE_P(EachProgram, CompletionOptions,
                         testing::Values(program{"rleconv", RLECONV_BINARY},
                                         program{"rlecheck", RLECHECK_IF_BUILT},
                                         program{"rlemigrate", RLEMIGRATE_BINARY}),
                         [](const testing::TestParamInfo<program>& info) { return info.param.name; });

TEST(Completion, OffersOptionsValuesAndRleInputs) {
  const testfiles::temp_dir scratch;
  // Compressed RLE files count as RLE files; other compressed files do not.
  for (const char* name : {"a.rle", "B.RLE", "c.Rle", "two words.rle", "-dash.rle", "notes.txt", "pic.ppm",
                           "e.rle.gz", "F.RLE.Z", "g.rle.zst", "h.gz", "i.rle.tar"}) {
    testfiles::write_file(scratch.file(name), {});
  }
  fs::create_directory(scratch.path() / "dir");
  const words rle_inputs = {"-dash.rle", "B.RLE",    "F.RLE.Z",   "a.rle",        "c.Rle",
                            "dir",       "e.rle.gz", "g.rle.zst", "two words.rle"};
  const words every_file = {"-dash.rle", "B.RLE",    "F.RLE.Z",      "a.rle", "c.Rle",
                            "dir",       "e.rle.gz", "g.rle.zst",    "h.gz",  "i.rle.tar",
                            "notes.txt", "pic.ppm",  "two words.rle"};

  struct completion_case {
    words line;
    words expected;
  };
  const std::vector<completion_case> cases = {
      {{"rleconv", ""}, rle_inputs},
      {{"rleconv", "-image", "2", ""}, rle_inputs},
      {{"rleconv", "-plain", "p"}, {}},
      {{"rleconv", "d"}, {"dir"}},
      {{"rleconv", "-w"}, {"-withalpha"}},
      {{"rleconv", "--vers"}, {"--version"}},
      // A user who began with two hyphens gets every option spelled so.
      {{"rleconv", "--ver"}, {"--verbose", "--version"}},
      {{"rleconv", "--with"}, {"--withalpha"}},
      {{"rleconv", "-image", ""}, {"all"}},
      // bash splits "--ima=a" into "--ima", "=" and "a".
      {{"rleconv", "--ima", "=", "a"}, {"all"}},
      {{"rleconv", "-alphaout", ""}, every_file},
      {{"rleconv", "-a", "="}, every_file},
      {{"rleconv", "-f"}, {"-format"}},
      {{"rleconv", "-format", ""}, {"png", "pnm"}},
      {{"rleconv", "--form", "=", "png"}, {"png"}},
      {{"rleconv", "-c", "="}, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {{"rleconv", "-format", "png", "-compression", "9", ""}, rle_inputs},
      {{"rleconv", "-plain", "="}, {}},
      // After "--" a word beginning with '-' is a file name.
      {{"rleconv", "--", "-"}, {"-dash.rle"}},
      {{"rlecheck", ""}, rle_inputs},
      {{"rlecheck", "-q"}, {"-quiet"}},
      {{"rlecheck", "-json", "t"}, {"two words.rle"}},
      {{"rlemigrate", ""}, rle_inputs},
      {{"rlemigrate", "-j"}, {"-jobs", "-json"}},
      {{"rlemigrate", "-p"}, {"-partial"}},
      {{"rlemigrate", "--fi"}, {"--files-from"}},
      // The output folder: directories only, after the option, its short
      // form or any prefix.
      {{"rlemigrate", "-output", ""}, {"dir"}},
      {{"rlemigrate", "-o", "d"}, {"dir"}},
      {{"rlemigrate", "--out", "=", ""}, {"dir"}},
      {{"rlemigrate", "-o", "dir", "-j", "2", ""}, rle_inputs},
      {{"rlemigrate", "-partial", ""}, {"keep", "skip"}},
      {{"rlemigrate", "-part", "=", "s"}, {"skip"}},
      {{"rlemigrate", "-files-from", "="}, every_file},
      {{"rlemigrate", "-manifest", ""}, every_file},
      {{"rlemigrate", "-compression", "="}, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      // -j is -jobs, which takes a number; -json takes nothing.
      {{"rlemigrate", "-j", ""}, {}},
      {{"rlemigrate", "-json", ""}, rle_inputs},
      {{"rlemigrate", "-null", "="}, {}},
  };
  for (const completion_case& c : cases) {
    std::string shown;
    for (const std::string& word : c.line) shown += "'" + word + "' ";
    EXPECT_EQ(offered(c.line, scratch.path().string()), c.expected) << shown;
  }
}

}  // namespace

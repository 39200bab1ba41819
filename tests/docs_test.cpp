// The README and the manual page show what the program prints; these tests
// run every shown command and compare, so that the documents cannot drift
// from the program.
//
// A shown example is a block of "$ command" lines, each followed by the
// output it gives (standard output and standard error together): in the
// README a ```console block, in the manual page a .nf/.fi block whose first
// line begins with "$ ". Commands run through the shell in a scratch
// directory that sees the bundled examples/, with the built rleconv and
// rlecheck first on the PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

struct example {
  std::string command;
  std::string output;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string source_file(const std::string& name) {
  return testfiles::read_file((fs::path(RLECONV_SOURCE_DIR) / name).string());
}

// Splits the lines of a shown block into commands and their outputs.
void add_examples(const std::vector<std::string>& block, std::vector<example>& out) {
  for (const std::string& line : block) {
    if (line.starts_with("$ ")) {
      out.push_back({line.substr(2), ""});
    } else if (!out.empty()) {
      out.back().output += line + "\n";
    }
  }
}

std::vector<example> readme_examples() {
  std::vector<example> examples;
  std::vector<std::string> block;
  bool inside = false;
  for (const std::string& line : lines_of(source_file("README.md"))) {
    if (!inside && line == "```console") {
      inside = true;
      block.clear();
    } else if (inside && line == "```") {
      inside = false;
      add_examples(block, examples);
    } else if (inside) {
      block.push_back(line);
    }
  }
  return examples;
}

// The text a roff line shows, for the escapes the manual page uses.
std::string unescape_roff(std::string line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      if (next == '-') {
        out += '-';
      } else if (next == 'e' || next == '\\') {
        out += '\\';
      } else if (next == '&') {
      } else if (next == 'f' && i + 1 < line.size()) {
        ++i;  // a change of font shows nothing
      } else {
        out += '\\';
        out += next;
      }
    } else {
      out += line[i];
    }
  }
  return out;
}

std::vector<example> man_examples(const std::string& page) {
  std::vector<example> examples;
  std::vector<std::string> block;
  bool inside = false;
  for (const std::string& line : lines_of(source_file(page))) {
    if (line == ".nf") {
      inside = true;
      block.clear();
    } else if (line == ".fi") {
      inside = false;
      if (!block.empty() && block.front().starts_with("$ ")) add_examples(block, examples);
    } else if (inside) {
      block.push_back(unescape_roff(line));
    }
  }
  return examples;
}

// Runs the examples in turn in one scratch directory, so that a command may
// use a file an earlier one made.
void expect_examples_hold(const std::vector<example>& examples) {
  const std::string bin_dirs = fs::path(RLECONV_BINARY).parent_path().string() + "':'" +
                               fs::path(RLECHECK_BINARY).parent_path().string();
  const testfiles::temp_dir scratch;
  fs::create_directory_symlink(fs::path(RLECONV_SOURCE_DIR) / "examples", scratch.path() / "examples");
  runprog::options opts;
  opts.working_directory = scratch.path().string();
  for (const example& e : examples) {
    const runprog::result r = runprog::run(
        {"/bin/sh", "-c", "PATH='" + bin_dirs + "':\"$PATH\"; exec 2>&1; " + e.command}, {}, opts);
    EXPECT_EQ(r.out, e.output) << "$ " << e.command;
  }
}

TEST(Docs, ReadmeExamplesShowWhatTheProgramPrints) {
  const std::vector<example> examples = readme_examples();
  ASSERT_GE(examples.size(), 3u);
  expect_examples_hold(examples);
}

TEST(Docs, ManualPageExamplesShowWhatTheProgramPrints) {
  const std::vector<example> examples = man_examples("man/rleconv.1");
  ASSERT_GE(examples.size(), 2u);
  expect_examples_hold(examples);
}

TEST(Docs, CheckerManualPageExamplesShowWhatTheProgramPrints) {
  const std::vector<example> examples = man_examples("man/rlecheck.1");
  ASSERT_GE(examples.size(), 4u);
  expect_examples_hold(examples);
}

// Words of a synopsis, lower case, brackets kept.
std::string normalized(const std::string& text) {
  std::istringstream in(text);
  std::string word;
  std::string out;
  while (in >> word) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The synopsis a program prints: the usage lines of --help, up to the first
// line that does not continue it.
std::string help_synopsis(const char* program = RLECONV_BINARY) {
  const runprog::result r = runprog::run({program, "--help"});
  const std::vector<std::string> lines = lines_of(r.out);
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return "";
  std::string synopsis = lines[0].substr(std::string("Usage: ").size());
  for (std::size_t i = 1; i < lines.size() && lines[i].starts_with("      "); ++i) synopsis += " " + lines[i];
  return normalized(synopsis);
}

// The first code block of a README section.
std::string readme_synopsis(const std::string& heading) {
  const std::vector<std::string> lines = lines_of(source_file("README.md"));
  const auto usage = std::find(lines.begin(), lines.end(), heading);
  EXPECT_NE(usage, lines.end()) << heading;
  const auto fence = std::find(usage, lines.end(), "```");
  EXPECT_NE(fence, lines.end()) << heading;
  std::string synopsis;
  if (fence == lines.end()) return synopsis;
  for (auto line = fence + 1; line != lines.end() && *line != "```"; ++line) synopsis += *line + " ";
  return normalized(synopsis);
}

TEST(Docs, ReadmeSynopsisIsTheHelpSynopsis) {
  EXPECT_EQ(readme_synopsis("## Usage"), help_synopsis());
  EXPECT_EQ(readme_synopsis("## Checking collections: rlecheck"), help_synopsis(RLECHECK_BINARY));
}

// The SYNOPSIS section as man shows it: each macro line's words, alternating
// fonts joined without blanks, lines joined with one.
std::string manual_synopsis(const std::string& page) {
  std::string synopsis;
  bool inside = false;
  for (const std::string& line : lines_of(source_file(page))) {
    if (line.starts_with(".SH")) {
      inside = line == ".SH SYNOPSIS";
      continue;
    }
    if (!inside) continue;
    std::istringstream words(unescape_roff(line));
    if (line.starts_with(".")) {
      std::string macro;
      words >> macro;
    }
    std::string shown;
    for (std::string word; words >> word;) shown += word;
    synopsis += shown + " ";
  }
  return normalized(synopsis);
}

TEST(Docs, ManualSynopsisIsTheHelpSynopsis) {
  EXPECT_EQ(manual_synopsis("man/rleconv.1"), help_synopsis());
  EXPECT_EQ(manual_synopsis("man/rlecheck.1"), help_synopsis(RLECHECK_BINARY));
}

}  // namespace

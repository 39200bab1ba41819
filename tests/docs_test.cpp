// The README and the manual page show what the program prints and how to
// use it in batches; these tests run every shown command and recipe, so that
// the documents cannot drift from the program.
//
// A shown example is a block of "$ command" lines, each followed by the
// output it gives (standard output and standard error together): in the
// README a ```console block, in the manual page a .nf/.fi block whose first
// line begins with "$ ". Commands run through the shell in a scratch
// directory that sees the bundled examples/, with the built rleconv,
// rlecheck and rlemigrate first on the PATH. rlemigrate's summary ends with
// the seconds the run took, which no document can know: any time there
// matches the one shown.
//
// A recipe is a block a user copies as it stands: in the README a ```sh
// block on the line after "<!-- recipe: NAME -->", in the manual page a
// .nf/.fi block on the line after ".\" recipe: NAME". The README holds the
// recipes of both manual pages, word for word: rleconv's, and rlemigrate's
// for several machines. The recipes are bash; each test runs some
// of them, one after another in one bash, in a scratch directory that holds
// an archive of RLE files the test builds (the scratch directory is HOME as
// well, so that no setting of the user's reaches GNU parallel), and judges
// what they leave: the PNGs, the job log, the messages, the list of failures,
// the manifests.
// The PNGs are read back with Python's Pillow, a decoder apart from the one
// rleconv encodes with; most recipes need GNU parallel. Where one is missing,
// the tests that need it are skipped and say why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pnm_check.h"
#include "rle_build.h"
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

// The output with the time of each rlemigrate summary line set to 0.0 s.
std::string without_run_time(const std::string& output) {
  static const std::regex summary("(rlemigrate: [0-9]+ inputs?: .*; )[0-9]+[.][0-9] s");
  std::string out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    out += std::regex_match(line, m, summary) ? m[1].str() + "0.0 s" : line;
    if (!in.eof()) out += '\n';
  }
  return out;
}

// Runs the examples in turn in one scratch directory, so that a command may
// use a file an earlier one made.
void expect_examples_hold(const std::vector<example>& examples) {
  const std::string bin_dirs = fs::path(RLECONV_BINARY).parent_path().string() + "':'" +
                               fs::path(RLECHECK_BINARY).parent_path().string() + "':'" +
                               fs::path(RLEMIGRATE_BINARY).parent_path().string();
  const testfiles::temp_dir scratch;
  fs::create_directory_symlink(fs::path(RLECONV_SOURCE_DIR) / "examples", scratch.path() / "examples");
  runprog::options opts;
  opts.working_directory = scratch.path().string();
  for (const example& e : examples) {
    const runprog::result r = runprog::run(
        {"/bin/sh", "-c", "PATH='" + bin_dirs + "':\"$PATH\"; exec 2>&1; " + e.command}, {}, opts);
    EXPECT_EQ(without_run_time(r.out), e.output) << "$ " << e.command;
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

TEST(Docs, MigrationManualPageExamplesShowWhatTheProgramPrints) {
  const std::vector<example> examples = man_examples("man/rlemigrate.1");
  ASSERT_GE(examples.size(), 8u);
  expect_examples_hold(examples);
}

// Only the time may differ; a summary that differs otherwise, or one with a
// time of another shape, does not match.
TEST(Docs, RunTimeOfTheMigrationSummaryIsLeftOut) {
  const std::string line =
      "rlemigrate: 2 inputs: 2 migrated, 0 partial, 0 failed, 0 skipped, 0 already done; "
      "2 images written, 0 of them partial; ";
  EXPECT_EQ(without_run_time("a\n" + line + "12.5 s\n"), "a\n" + line + "0.0 s\n");
  EXPECT_EQ(without_run_time(line + "0.3 s\n"), line + "0.0 s\n");
  EXPECT_EQ(without_run_time(line + "3 s\n"), line + "3 s\n");
  EXPECT_EQ(without_run_time("rlecheck: 2 inputs; 0.3 s\n"), "rlecheck: 2 inputs; 0.3 s\n");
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
  EXPECT_EQ(readme_synopsis("## Migrating an archive: rlemigrate"), help_synopsis(RLEMIGRATE_BINARY));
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
  EXPECT_EQ(manual_synopsis("man/rlemigrate.1"), help_synopsis(RLEMIGRATE_BINARY));
}

// The exit statuses each document names: the rows of the README's table in
// the program's section, the items of the manual page's section, the numbers
// of --help's "Exit status:" lines.
TEST(Docs, HelpReadmeAndManualPageNameTheSameExitStatuses) {
  struct program_statuses {
    std::string readme_section;
    std::string page;
    const char* binary;
    std::vector<std::string> statuses;
  };
  const std::vector<program_statuses> programs = {
      {"## Exit status", "man/rleconv.1", RLECONV_BINARY, {"0", "1", "255"}},
      {"## Migrating an archive: rlemigrate", "man/rlemigrate.1", RLEMIGRATE_BINARY, {"0", "1", "2"}},
  };
  for (const program_statuses& p : programs) {
    SCOPED_TRACE(p.page);
    std::vector<std::string> readme;
    bool inside = false;
    for (const std::string& line : lines_of(source_file("README.md"))) {
      if (line.starts_with("## ")) inside = line == p.readme_section;
      std::smatch m;
      if (inside && std::regex_search(line, m, std::regex("^\\| ([0-9]+) \\|"))) readme.push_back(m[1]);
    }
    EXPECT_EQ(readme, p.statuses);

    std::vector<std::string> man;
    inside = false;
    const std::vector<std::string> page = lines_of(source_file(p.page));
    for (std::size_t i = 0; i + 1 < page.size(); ++i) {
      if (page[i].starts_with(".SH")) inside = page[i] == ".SH EXIT STATUS";
      if (inside && page[i] == ".TP" && page[i + 1].starts_with(".B ")) man.push_back(page[i + 1].substr(3));
    }
    EXPECT_EQ(man, p.statuses);

    const std::string help = runprog::run({p.binary, "--help"}).out;
    const std::size_t at = help.find("Exit status:");
    ASSERT_NE(at, std::string::npos) << help;
    const std::string said = help.substr(at);
    std::vector<std::string> named;
    // A status may begin a line of its own.
    const std::regex status("[:,]\\s([0-9]+) ");
    for (auto m = std::sregex_iterator(said.begin(), said.end(), status); m != std::sregex_iterator(); ++m)
      named.push_back((*m)[1]);
    EXPECT_EQ(named, p.statuses) << said;
  }
}

// The rows of the README's table that pairs each rlecheck verdict with
// rleconv -image=all's status, run on one file of each: the file named by the
// row's verdict and, for the unsupported rows, by the message that says why.
TEST(Docs, ReadmeTablePairsEachCheckerVerdictWithTheConvertersStatus) {
  using rlefix::builder;
  rlefix::header_spec gray;
  gray.xsize = 3;
  gray.ysize = 2;
  const auto whole = [](const rlefix::header_spec& spec) {
    builder b(spec);
    for (unsigned c = 0; c < spec.ncolors; ++c) b.set_color(c).run_data(3, 9);
    return b.skip_lines(1).set_color(0).run_data(3, 7).eof().bytes();
  };
  std::vector<uint8_t> trailing = whole(gray);
  trailing.push_back(0);
  std::vector<uint8_t> cut = whole(gray);
  cut.resize(cut.size() - 3);
  rlefix::header_spec two_channels = gray;
  two_channels.ncolors = 2;
  rlefix::header_spec wide_samples = gray;
  wide_samples.pixelbits = 16;
  rlefix::header_spec long_map = gray;
  long_map.ncmap = 3;
  long_map.cmaplen = 17;

  struct file_of_row {
    std::string row;                            // the first cell, as the README has it
    std::optional<std::vector<uint8_t>> bytes;  // none: a file that is not there
    std::string message_id;                     // a message the checker gives it, if any
  };
  const std::vector<file_of_row> files = {
      {"`valid`", whole(gray), ""},
      {"`well-formed`", trailing, "trailing-data"},
      {"`damaged`", cut, "data-cut"},
      {"`unsupported`: a kind `rleconv` does not convert", whole(two_channels), "unsupported-kind"},
      {"`unsupported`: other than 8 bits per sample", rlefix::header_bytes(wide_samples), "pixelbits"},
      {"`unsupported`: a colormap longer than 2^16 entries", rlefix::header_bytes(long_map), "map-length"},
      {"`not-rle`", std::vector<uint8_t>{'h', 'i', '\n'}, "not-rle"},
      {"`unreadable`", std::nullopt, "unreadable"},
  };

  std::map<std::string, std::string> table;
  const std::regex row("^\\| (`[^|]*) \\| ([0-9]+) \\|$");
  bool inside = false;
  for (const std::string& line : lines_of(source_file("README.md"))) {
    if (line.starts_with("## ")) inside = line == "## Exit status";
    std::smatch m;
    if (inside && std::regex_match(line, m, row)) table[m[1]] = m[2];
  }
  ASSERT_EQ(table.size(), files.size());

  const testfiles::temp_dir scratch;
  for (const file_of_row& f : files) {
    SCOPED_TRACE(f.row);
    ASSERT_TRUE(table.contains(f.row));
    const std::string path = scratch.file("in.rle");
    fs::remove(path);
    if (f.bytes) {
      ASSERT_TRUE(rlefix::write_file(path, *f.bytes));
    }
    const std::string verdict = f.row.substr(1, f.row.find('`', 1) - 1);

    const runprog::result checked = runprog::run({RLECHECK_BINARY, path});
    const std::vector<std::string> lines = lines_of(checked.out);
    ASSERT_FALSE(lines.empty()) << checked.err;
    EXPECT_TRUE(lines[0].starts_with(path + ": " + verdict)) << lines[0];
    EXPECT_EQ(checked.exit_code, verdict == "valid" || verdict == "well-formed" ? 0 : 1);
    if (!f.message_id.empty()) {
      EXPECT_NE(checked.out.find(": " + f.message_id + ": "), std::string::npos) << checked.out;
    }

    const runprog::result converted = runprog::run({RLECONV_BINARY, "-image=all", path});
    EXPECT_EQ(std::to_string(converted.exit_code), table[f.row]) << converted.err;
  }
}

// ---- recipes ------------------------------------------------------------------

using recipes = std::map<std::string, std::string>;

// How a document marks its recipes.
struct recipe_markup {
  std::string marker;  // the line before a recipe, up to its name
  std::string marker_end;
  std::string open, close;  // the lines around a recipe's text
  bool roff = false;
};

recipes recipes_in(const std::string& document, const recipe_markup& markup) {
  recipes found;
  const std::vector<std::string> lines = lines_of(source_file(document));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!line.starts_with(markup.marker) || !line.ends_with(markup.marker_end)) continue;
    const std::string name =
        line.substr(markup.marker.size(), line.size() - markup.marker.size() - markup.marker_end.size());
    if (i + 1 == lines.size() || lines[i + 1] != markup.open) {
      ADD_FAILURE() << document << ": recipe " << name << " is not followed by " << markup.open;
      continue;
    }
    std::string text;
    for (i += 2; i < lines.size() && lines[i] != markup.close; ++i)
      text += (markup.roff ? unescape_roff(lines[i]) : lines[i]) + "\n";
    EXPECT_FALSE(found.contains(name)) << document << ": two recipes named " << name;
    found[name] = text;
  }
  return found;
}

recipes readme_recipes() { return recipes_in("README.md", {"<!-- recipe: ", " -->", "```sh", "```"}); }

// The recipes of both manual pages.
recipes man_recipes() {
  recipes found;
  for (const char* page : {"man/rleconv.1", "man/rlemigrate.1"}) {
    for (auto& [name, text] : recipes_in(page, {".\\\" recipe: ", "", ".nf", ".fi", true})) {
      EXPECT_FALSE(found.contains(name)) << "two recipes named " << name;
      found[name] = std::move(text);
    }
  }
  return found;
}

TEST(Docs, ReadmeAndManualPageShowTheSameRecipes) {
  const recipes readme = readme_recipes();
  std::vector<std::string> names;
  for (const auto& [name, text] : readme) names.push_back(name);
  // Each is run by a test below; a new one needs a test as well.
  EXPECT_EQ(names, (std::vector<std::string>{"migrate-ssh", "parallel", "parallel-resume", "parallel-ssh",
                                             "png", "rle2png", "xargs"}));
  EXPECT_EQ(man_recipes(), readme);
}

bool has_pillow() { return runprog::run({"/usr/bin/python3", "-c", "import PIL.Image"}).exit_code == 0; }

// Pillow's reading of a PNG: its mode, width and height on the first line,
// then a line "text KEYWORD=TEXT" for each text chunk, then its samples in
// hex (a palette image's as RGB).
constexpr const char* kPillowReader = R"(
import sys
from PIL import Image
image = Image.open(sys.argv[1])
image.load()
print(image.mode, image.width, image.height)
for keyword, text in image.text.items():
    print("text " + keyword + "=" + text)
if image.mode == "P":
    image = image.convert("RGB")
print(image.tobytes().hex())
)";

// moreutils has a program of the same name that takes other options.
bool has_gnu_parallel() {
  return runprog::run({"/bin/sh", "-c", "parallel --version 2>/dev/null"}).out.starts_with("GNU parallel");
}

// Samples that differ from pixel to pixel and channel to channel, and alpha
// from fully transparent to opaque, so that a PNG that lost or mixed up
// anything differs.
rlefix::planar_image pattern(int width, int height, int ncolors, bool alpha) {
  rlefix::planar_image img{width, height, ncolors, alpha, {}};
  for (int c = 0; c < ncolors + (alpha ? 1 : 0); ++c) {
    std::vector<uint8_t> channel;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const bool is_alpha = c == ncolors;
        channel.push_back(
            static_cast<uint8_t>(is_alpha ? std::min(255, 64 * x + 32 * y) : 37 * x + 11 * y + 71 * c));
      }
    }
    img.channels.push_back(channel);
  }
  return img;
}

std::vector<uint8_t> encoded(int ncolors, bool alpha, int ncmap = 0, std::vector<std::string> comments = {}) {
  rlefix::header_spec spec;
  if (!comments.empty()) {
    spec.flags = rlefix::COMMENT;
    spec.comments = std::move(comments);
  }
  if (ncmap != 0) {
    spec.ncmap = static_cast<uint8_t>(ncmap);
    spec.cmaplen = 8;
    for (int i = 0; i < ncmap * 256; ++i)
      spec.colormap.push_back(static_cast<uint16_t>((255 - i % 256) << 8));
  }
  return rlefix::encode(spec, pattern(6, 4, ncolors, alpha));
}

// The comments of one file of the archive, and the texts of its PNG as
// Pillow reads them (keywords Latin-1, texts Latin-1 or UTF-8).
const std::vector<std::string> kComments = {"Title=Sunset", "K\xc3\xbcnstler=D\xc3\xbcrer", "scanned 1987"};
const std::vector<std::string> kPillowTexts = {"text Title=Sunset", "text K\xc3\xbcnstler=D\xc3\xbcrer",
                                               "text Comment=scanned 1987"};

// A file of the archive, and what the recipes make of it.
struct archive_file {
  std::string path;  // relative to the scratch directory
  std::vector<uint8_t> bytes;
  int status;           // rleconv's exit status; -1 for a file the recipes skip
  std::string message;  // part of the one message about it, or empty for none
};

std::vector<archive_file> archive_files() {
  rlefix::header_spec small;
  small.xsize = 3;
  small.ysize = 2;
  small.flags = rlefix::NO_BACKGROUND;
  rlefix::builder damaged(small);
  damaged.set_color(0).byte_data({1, 2, 3}).raw({0x04, 0x00}).eof();
  rlefix::builder cut(small);  // ends where the next instruction would begin
  cut.set_color(0).byte_data({1, 2, 3}).skip_lines(1);
  rlefix::header_spec two_channels = small;
  two_channels.ncolors = 2;
  rlefix::builder unsupported(two_channels);
  unsupported.set_color(0).byte_data({1, 2, 3}).set_color(1).byte_data({4, 5, 6}).eof();
  const std::string not_rle = "P1\n1 1\n0\n";

  // The failures come first in the recipes' order, so that a batch that
  // stopped at one would leave good files unconverted.
  return {
      {"archive/bad/cut.rle", cut.bytes(), 1, "(input ends before the image's end mark)"},
      {"archive/bad/damaged.rle", damaged.bytes(), 1, "(unknown instruction)"},
      {"archive/bad/not-rle.rle", {not_rle.begin(), not_rle.end()}, 1, "input is not an RLE image"},
      {"archive/bad/unsupported.rle", unsupported.bytes(), 255, "I don't know how to handle this!"},
      {"archive/good/Old Scans/PLANE.RLE", encoded(1, false), 0, ""},
      {"archive/good/alpha.rle", encoded(3, true, 0, kComments), 0, ""},
      {"archive/good/gray.rle", encoded(1, false), 0, ""},
      {"archive/good/mapped.rle", encoded(1, false, 3), 0, ""},
      {"archive/good/packed.rle.gz", encoded(1, false), -1, ""},
      {"archive/good/rgb-mapped.rle", encoded(3, false, 3), 0, ""},
      {"archive/good/rgb.rle", encoded(3, false), 0, ""},
      {"archive/good/two.rle", rlefix::join({encoded(1, false), encoded(3, true)}), 0,
       "the input holds more images after the first"},
  };
}

std::string png_of(const std::string& path) { return fs::path(path).replace_extension(".png").string(); }

std::vector<std::string> fields_of(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, separator);) fields.push_back(field);
  return fields;
}

// A line of GNU parallel's job log.
struct job {
  std::string host;  // ":" for this machine
  int status = -1;
  std::string command;
};

std::vector<job> job_log(const std::string& path) {
  std::vector<job> jobs;
  const std::vector<std::string> lines = lines_of(testfiles::read_file(path));
  EXPECT_FALSE(lines.empty()) << path;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> fields = fields_of(lines[i], '\t');
    if (fields.size() != 9) {
      ADD_FAILURE() << path << ": " << lines[i];
      continue;
    }
    jobs.push_back({fields[1], std::stoi(fields[6]), fields[8]});
  }
  return jobs;
}

// The scratch directory with the archive, where the recipes run.
class Recipes : public testing::Test {
 protected:
  void SetUp() override {
    if (!has_pillow()) {
      GTEST_SKIP() << "Pillow is not installed for /usr/bin/python3 (Debian package python3-pil): "
                      "the recipes' PNGs cannot be read back";
    }
    for (const archive_file& f : files_) {
      fs::create_directories(fs::path(file(f.path)).parent_path());
      if (f.status >= 0) {
        testfiles::write_file(file(f.path), f.bytes);
        continue;
      }
      // The skipped file is compressed: written without its .gz, then gzipped.
      const std::string plain = fs::path(f.path).replace_extension().string();
      testfiles::write_file(file(plain), f.bytes);
      ASSERT_EQ(run_shell("gzip -n -- '" + plain + "'").exit_code, 0) << plain;
    }
  }

  std::string file(const std::string& path) const { return dir_.file(path); }

  // Writes a stand-in for ssh that runs the command on this machine in the
  // home directory, as a machine sharing it would, with only what a login
  // there gives (HOME, PATH, bash as the login shell), none of this shell's
  // environment, and `hostname` there giving the host's name; returns the
  // setting that has GNU parallel use it.
  std::string ssh_stand_in() const {
    const std::string stand_in = file("ssh");
    const std::string script = R"(#!/bin/bash
# ssh [OPTION...] HOST [--] COMMAND...: the options are dropped
while [[ $1 == -* ]]; do [[ $1 == -[lpoiF] ]] && shift; shift; done
host=$1; shift; [[ $1 == -- ]] && shift
names="$HOME/.ssh-hosts/$host"
if [[ ! -x $names/hostname ]]; then
  mkdir -p "$names" && printf '#!/bin/sh\necho %s\n' "$host" > "$names/hostname.$$" &&
    chmod +x "$names/hostname.$$" && mv -f "$names/hostname.$$" "$names/hostname" || exit 255
fi
cd "$HOME" && exec env -i HOME="$HOME" PATH="$names:$PATH" SHELL=/bin/bash /bin/sh -c "$*"
)";
    testfiles::write_file(stand_in, testfiles::as_bytes(script));
    fs::permissions(stand_in, fs::perms::owner_exec, fs::perm_options::add);
    return "PARALLEL_SSH='" + stand_in + "'";
  }

  runprog::result run_shell(const std::string& script, const std::string& environment = "") const {
    runprog::options opts;
    opts.working_directory = dir_.path().string();
    opts.timeout_seconds = 180;
    const std::string bin_dir = fs::path(RLECONV_BINARY).parent_path().string();
    return runprog::run({"/bin/bash", "-c",
                         "export PATH='" + bin_dir + "':\"$PATH\" HOME='" + dir_.path().string() + "' " +
                             environment + "\n" + script},
                        {}, opts);
  }

  // The named recipes of the README, run one after another in one bash.
  runprog::result run_recipes(const std::vector<std::string>& names,
                              const std::string& environment = "") const {
    std::string script;
    for (const std::string& name : names) {
      EXPECT_TRUE(recipes_.contains(name)) << name;
      if (recipes_.contains(name)) script += recipes_.at(name);
    }
    return run_shell(script, environment);
  }

  // A PNG exactly for the files that converted; the compressed one is left
  // as it was.
  void expect_pngs() const {
    for (const archive_file& f : files_) {
      EXPECT_EQ(fs::exists(file(png_of(f.path))), f.status == 0) << f.path;
      if (f.status < 0) {
        EXPECT_TRUE(fs::exists(file(f.path))) << f.path;
      }
    }
  }

  // Each .rle file has one job, with its status.
  void expect_jobs(const std::vector<job>& jobs) const {
    std::size_t tried = 0;
    for (const archive_file& f : files_) {
      if (f.status < 0) continue;
      ++tried;
      const auto found = std::find_if(jobs.begin(), jobs.end(), [&](const job& j) {
        return j.command.find(f.path) != std::string::npos;
      });
      ASSERT_NE(found, jobs.end()) << f.path << " was not tried";
      EXPECT_EQ(found->status, f.status) << found->command;
    }
    EXPECT_EQ(jobs.size(), tried);
  }

  // GNU parallel's messages: each line tagged with the file it is about, and
  // for each file what it should say.
  void expect_tagged_messages(const std::string& messages) const {
    for (const std::string& line : lines_of(messages)) {
      const auto about = std::find_if(files_.begin(), files_.end(),
                                      [&](const archive_file& f) { return line.starts_with(f.path + "\t"); });
      ASSERT_NE(about, files_.end()) << "a message without its file: " << line;
      EXPECT_TRUE(about->status > 0 || !about->message.empty()) << "a message about a good file: " << line;
    }
    for (const archive_file& f : files_) {
      if (f.message.empty()) continue;
      const std::string tagged = f.path + "\t";
      const auto said = std::ranges::any_of(lines_of(messages), [&](const std::string& line) {
        return line.starts_with(tagged) && line.find(f.message) != std::string::npos;
      });
      EXPECT_TRUE(said) << f.path << " should have a message with: " << f.message << "\n" << messages;
    }
  }

  // The PNG holds what rleconv makes of the RLE file: the same size, colour
  // and alpha samples (as the PPM or PGM and the alpha PGM hold them), in
  // the PNG's mode, and the file's comments as texts.
  void expect_png_of(const std::string& rle, const std::string& mode,
                     const std::vector<std::string>& texts = {}) const {
    const runprog::result read = runprog::run({"/usr/bin/python3", "-c", kPillowReader, file(png_of(rle))});
    ASSERT_EQ(read.exit_code, 0) << read.err;
    const std::vector<std::string> lines = lines_of(read.out);
    ASSERT_EQ(lines.size(), texts.size() + 2) << read.out;
    const runprog::result image = runprog::run({RLECONV_BINARY, file(rle)});
    const runprog::result alpha = runprog::run({RLECONV_BINARY, "-alphaout", "-", file(rle)});
    ASSERT_EQ(image.exit_code, 0) << image.err;
    std::string error;
    const auto pnm = pnmcheck::parse(testfiles::as_bytes(image.out), &error);
    ASSERT_TRUE(pnm) << error;
    const auto pgm = pnmcheck::parse(testfiles::as_bytes(alpha.out), &error);
    ASSERT_TRUE(pgm) << error;
    EXPECT_EQ(lines[0], mode + " " + std::to_string(pnm->width) + " " + std::to_string(pnm->height));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), texts);
    const bool with_alpha = mode == "LA" || mode == "RGBA";
    const auto colours = static_cast<std::size_t>(pnm->channels());
    std::string want;
    const char* const digits = "0123456789abcdef";
    const auto put = [&](uint32_t sample) {
      want += digits[sample >> 4];
      want += digits[sample & 15];
    };
    for (std::size_t p = 0; p < pgm->samples.size(); ++p) {
      for (std::size_t k = 0; k < colours; ++k) put(pnm->samples[p * colours + k]);
      if (with_alpha) put(pgm->samples[p]);
    }
    EXPECT_TRUE(lines.back() == want) << rle << ": the PNG's samples differ";
  }

  // The other kinds, each in the PNG mode that holds it exactly.
  void expect_other_pngs() const {
    expect_png_of("archive/good/gray.rle", "L");
    expect_png_of("archive/good/mapped.rle", "P");
    expect_png_of("archive/good/rgb-mapped.rle", "RGB");
    expect_png_of("archive/good/rgb.rle", "RGB");
    expect_png_of("archive/good/Old Scans/PLANE.RLE", "L");
  }

  const testfiles::temp_dir dir_;
  const std::vector<archive_file> files_ = archive_files();
  const recipes recipes_ = readme_recipes();
};

// The recipes with GNU parallel.
class ParallelRecipes : public Recipes {
 protected:
  void SetUp() override {
    if (!has_gnu_parallel()) {
      GTEST_SKIP() << "GNU parallel is not on the PATH (Debian package parallel): its recipes are not run";
    }
    Recipes::SetUp();
  }
};

constexpr const char* kSkippedList = "skipped, compressed: archive/good/packed.rle.gz\n";

TEST_F(Recipes, OneFileToPngKeepsColourAndAlpha) {
  fs::copy_file(file("archive/good/alpha.rle"), file("picture.rle"));
  const runprog::result r = run_recipes({"png"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  expect_png_of("picture.rle", "RGBA", kPillowTexts);
}

TEST_F(ParallelRecipes, TriesEveryFileAndLogsEachStatus) {
  const runprog::result r = run_recipes({"rle2png", "parallel"});
  EXPECT_EQ(r.out, kSkippedList) << r.err;
  expect_jobs(job_log(file("jobs.log")));
  expect_tagged_messages(testfiles::read_file(file("messages.log")));
  expect_pngs();
  expect_png_of("archive/good/alpha.rle", "RGBA", kPillowTexts);
  expect_other_pngs();
}

TEST_F(ParallelRecipes, ResumeRedoesOnlyTheFailures) {
  run_recipes({"rle2png", "parallel"});
  // Repaired in the meantime: converts now. A good file's PNG, removed, shows
  // whether a good file was done again.
  testfiles::write_file(file("archive/bad/damaged.rle"), encoded(1, false));
  fs::remove(file("archive/good/gray.png"));
  const std::size_t first_jobs = job_log(file("jobs.log")).size();

  const runprog::result r = run_recipes({"rle2png", "parallel-resume"});
  EXPECT_EQ(r.out, "") << r.err;
  const std::vector<job> jobs = job_log(file("jobs.log"));
  ASSERT_GE(jobs.size(), first_jobs);
  std::vector<std::string> again;
  for (auto j = jobs.begin() + static_cast<std::ptrdiff_t>(first_jobs); j != jobs.end(); ++j)
    again.push_back(std::to_string(j->status) + " " + j->command);
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again,
            (std::vector<std::string>{
                "0 rle2png archive/bad/damaged.rle 2>&1", "1 rle2png archive/bad/cut.rle 2>&1",
                "1 rle2png archive/bad/not-rle.rle 2>&1", "255 rle2png archive/bad/unsupported.rle 2>&1"}));
  EXPECT_TRUE(fs::exists(file("archive/bad/damaged.png")));
  EXPECT_FALSE(fs::exists(file("archive/good/gray.png")));
}

// Over ssh logins, with the stand-in for ssh: this checks the shown command
// line and that the function reaches the jobs there, not ssh.
TEST_F(ParallelRecipes, OverSshLoginsDoesTheSameJobs) {
  const runprog::result r = run_recipes({"rle2png", "parallel-ssh"}, ssh_stand_in());
  EXPECT_EQ(r.out, "") << r.err;
  const std::vector<job> jobs = job_log(file("jobs.log"));
  expect_jobs(jobs);
  EXPECT_TRUE(std::ranges::any_of(jobs, [](const job& j) { return j.host == "alpha" || j.host == "beta"; }))
      << "no job went to another machine";
  expect_tagged_messages(testfiles::read_file(file("messages.log")));
  expect_pngs();
  expect_png_of("archive/good/alpha.rle", "RGBA", kPillowTexts);
  expect_other_pngs();
}

// Every PNG below `root`, by its path relative to it.
std::map<std::string, std::string> png_tree(const fs::path& root) {
  std::map<std::string, std::string> pngs;
  if (!fs::exists(root)) return pngs;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().extension() == ".png") {
      pngs[fs::relative(entry.path(), root).string()] = testfiles::read_file(entry.path().string());
    }
  }
  return pngs;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines = lines_of(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// rlemigrate over ssh logins, against one run on one machine (in a folder of
// its own that sees the same archive under the same name, so that every path
// and message is the same): the same PNGs and report; each file recorded
// once, by one of the machines, as the one run records it; work done on the
// other machines, each under its own manifest; and a run on one machine that
// resumes from the merged manifest finds nothing to do, the failures being
// the files' own.
TEST_F(ParallelRecipes, MigrationOverSshLoginsGivesWhatOneMachineGives) {
  const runprog::result r = run_recipes({"migrate-ssh"}, ssh_stand_in());
  EXPECT_EQ(r.exit_code, 0) << r.err;

  fs::create_directory(file("solo"));
  fs::create_directory_symlink("../archive", file("solo/archive"));
  const runprog::result solo = run_shell("cd solo && rlemigrate -o png -quiet archive");
  EXPECT_EQ(solo.exit_code, 1) << "the archive has damaged and unsupported files\n" << solo.err;

  const auto pngs = png_tree(file("png"));
  EXPECT_EQ(pngs.size(), 11u) << "the good files' images, and the damaged ones' in part";
  EXPECT_EQ(pngs, png_tree(file("solo/png")));
  EXPECT_EQ(sorted_lines(r.out), sorted_lines(solo.out)) << r.err;
  const std::string merged = testfiles::read_file(file("png/rlemigrate.jsonl"));
  EXPECT_EQ(sorted_lines(merged), sorted_lines(testfiles::read_file(file("solo/png/rlemigrate.jsonl"))));

  std::vector<std::string> manifests;
  for (const auto& entry : fs::recursive_directory_iterator(file("png"))) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".rlemigrate.")) << "a temporary left: " << entry.path();
    if (name.starts_with("rlemigrate.") && name != "rlemigrate.jsonl") {
      manifests.push_back(name);
      EXPECT_GT(fs::file_size(entry.path()), 0u) << name << ": a machine without work";
    }
  }
  EXPECT_EQ(manifests.size(), 3u) << "a manifest for each machine";
  for (const std::string host : {"alpha", "beta"}) {
    EXPECT_TRUE(std::ranges::find(manifests, "rlemigrate." + host + ".jsonl") != manifests.end())
        << "no manifest of " << host;
  }

  const std::size_t failed =
      static_cast<std::size_t>(std::ranges::count_if(lines_of(merged), [](const std::string& line) {
        return line.find("\"outcome\":\"failed\"") != std::string::npos;
      }));
  EXPECT_EQ(failed, 2u) << "the file that is not RLE and the unsupported one";
  // The failures are the files' own, not tried again.
  const runprog::result again = run_shell("rlemigrate -o png -quiet archive");
  EXPECT_NE(
      again.err.find(std::to_string(files_.size()) + " inputs: 0 migrated, 0 partial, 0 failed, 0 skipped, " +
                     std::to_string(files_.size()) + " already done (" + std::to_string(failed) +
                     " failed); 0 images written"),
      std::string::npos)
      << again.err;
  EXPECT_EQ(png_tree(file("png")), pngs);
}

TEST_F(Recipes, XargsGoesPastStatus255AndListsTheFailuresAtTheEnd) {
  const runprog::result r = run_recipes({"rle2png", "xargs"});
  EXPECT_EQ(r.out,
            "failed, status 1: archive/bad/cut.rle\n"
            "failed, status 1: archive/bad/damaged.rle\n"
            "failed, status 1: archive/bad/not-rle.rle\n"
            "failed, status 255: archive/bad/unsupported.rle\n" +
                std::string(kSkippedList))
      << r.err;
  for (const archive_file& f : files_) {
    if (!f.message.empty()) {
      EXPECT_NE(r.err.find(f.message), std::string::npos) << f.path << "\n" << r.err;
    }
  }
  expect_pngs();
  expect_png_of("archive/good/alpha.rle", "RGBA", kPillowTexts);
  expect_other_pngs();
}

}  // namespace

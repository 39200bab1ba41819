// What a batch over a whole collection relies on: every message about an
// input names it, no cut in the data goes unreported, and the image reaches
// its stream before the rest of the input is read.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "hostile_names.h"
#include "pnm_check.h"
#include "rle_build.h"
#include "run_rleconv.h"
#include "sanitizer.h"
#include "shown.h"
#include "test_files.h"

namespace {

using bytes = std::vector<uint8_t>;
using arg_list = std::vector<std::string>;
using runprog::rleconv;
using testfiles::as_bytes;
using testfiles::temp_dir;

// 2x2 gray, bottom row 1 2, top row 3 4.
bytes gray() { return rlefix::encode({}, rlefix::planar_image{2, 2, 1, false, {{1, 2, 3, 4}}}); }

bytes with_header(rlefix::header_spec s) { return rlefix::builder(s).eof().bytes(); }

// ---- every message names its input ------------------------------------------------

struct message_case {
  std::string name;
  arg_list args;
  bytes input;
  int exit_code;
  std::string message;  // after "rleconv: " and the input's name
  bool memory = false;  // run under a 1 GiB address-space limit
};

std::vector<message_case> message_cases() {
  rlefix::header_spec sixteen;
  sixteen.pixelbits = 16;
  rlefix::header_spec long_map;
  long_map.ncmap = 3;
  long_map.cmaplen = 17;
  rlefix::header_spec huge;
  huge.xsize = 65535;
  huge.ysize = 65535;
  huge.flags = rlefix::ALPHA;
  const bytes g = gray();
  const bytes cut(g.begin(), g.begin() + 9);
  const bytes damaged(g.begin(), g.end() - 2);  // no end mark
  const std::string at = std::to_string(g.size() + damaged.size());
  // What the image needs counts what the process holds already, which
  // differs from one build and machine to the next: the byte count is
  // compared by in_use_counted().
  const std::string eight_gib =
      "the image needs 8.0 GiB (NEEDED bytes) of memory, more than the 1.0 GiB "
      "(1073741824 bytes) this process may use";
  return {
      {"NotRle", {}, bytes{'P', '5', '\n'}, 1, "input is not an RLE image (bad magic number)"},
      {"Empty", {}, {}, 1, "input is empty, not an RLE image"},
      {"HeaderCut", {}, cut, 1, "RLE header is cut short: the input ends inside it"},
      {"HeaderCutInImage2",
       {"-image=all"},
       rlefix::join({g, cut}),
       1,
       "image 2: RLE header is cut short: the input ends inside it"},
      {"HeaderCutBeforeImage3",
       {"-image=3"},
       rlefix::join({g, cut}),
       1,
       "image 2: RLE header is cut short: the input ends inside it"},
      {"PixelBits", {}, with_header(sixteen), 1, "RLE image has 16 bits per sample; only 8 are supported"},
      {"PixelBitsInImage2",
       {"-image=all"},
       rlefix::join({g, with_header(sixteen)}),
       1,
       "image 2: RLE image has 16 bits per sample; only 8 are supported"},
      {"MapLength",
       {},
       with_header(long_map),
       1,
       "corrupt RLE header: colormap length 2^17 is over the limit of 2^16"},
      {"Damage",
       {},
       damaged,
       1,
       "damaged image data at input byte " + std::to_string(damaged.size()) +
           " (input ends before the image's end mark): the top row of the output is empty or incomplete"},
      {"DamageInImage2",
       {"-image=all"},
       rlefix::join({g, damaged}),
       1,
       "image 2: damaged image data at input byte " + at +
           " (input ends before the image's end mark): the top row of the output is empty or incomplete"},
      {"DamageInImage2Asked",
       {"-image=2"},
       rlefix::join({g, damaged}),
       1,
       "image 2: damaged image data at input byte " + at +
           " (input ends before the image's end mark): the top row of the output is empty or incomplete"},
      {"DamageBeforeImage3",
       {"-image=3"},
       rlefix::join({g, damaged}),
       1,
       "image 2: damaged image data at input byte " + at +
           " (input ends before the image's end mark): image 3 cannot be found after it"},
      {"MoreImages",
       {},
       rlefix::join({g, g}),
       0,
       "the input holds more images after the first; -image=all converts them all"},
      {"PastTheEnd", {"-image=3"}, rlefix::join({g, g}), 1, "-image=3: the input holds only 2 images"},
      {"Memory", {}, with_header(huge), 1, eight_gib, true},
      {"MemoryInImage2",
       {"-image=all"},
       rlefix::join({g, with_header(huge)}),
       1,
       "image 2: " + eight_gib,
       true},
  };
}

void PrintTo(const message_case& c, std::ostream* os) { *os << c.name; }

// `message` with the count of bytes the image needs replaced by NEEDED when
// it is at least the 8 GiB scanline store of the 65535x65535 image with
// alpha and the output's MiB of margin beside it, which the count includes
// with what the process holds.
std::string in_use_counted(std::string message) {
  const std::string before = "the image needs 8.0 GiB (";
  const std::size_t start = message.find(before);
  if (start == std::string::npos) return message;
  const std::size_t digits = start + before.size();
  const std::size_t end = message.find(' ', digits);
  if (end == std::string::npos) return message;
  const std::string count = message.substr(digits, end - digits);
  if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) return message;
  const uint64_t store = uint64_t{65535} * 65535 * 2;
  if (std::stoull(count) < store + (uint64_t{1} << 20)) return message;
  return message.replace(digits, end - digits, "NEEDED");
}

class Named : public testing::TestWithParam<message_case> {};

// The same message, with the input named as given on the command line, and
// from standard input without a name.
TEST_P(Named, MessageBeginsWithTheInputsName) {
  const message_case& c = GetParam();
  if (c.memory && kAddressSanitizer)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under the limit";
  temp_dir dir;
  testfiles::write_file(dir.file("pic 1.rle"), c.input);
  runprog::options opts;
  opts.working_directory = dir.path().string();
  if (c.memory) opts.address_space_limit = std::size_t{1} << 30;

  arg_list args = c.args;
  args.push_back("pic 1.rle");
  const runprog::result named = rleconv(args, {}, opts);
  EXPECT_EQ(named.exit_code, c.exit_code);
  EXPECT_EQ(in_use_counted(named.err), "rleconv: pic 1.rle: " + c.message + "\n");

  const runprog::result piped = rleconv(c.args, c.input, opts);
  EXPECT_EQ(piped.exit_code, c.exit_code);
  EXPECT_EQ(in_use_counted(piped.err), "rleconv: " + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(Messages, Named, testing::ValuesIn(message_cases()),
                         [](const auto& info) { return info.param.name; });

// A read error names the input once, at the start.
TEST(Named, ReadErrorOfANamedInput) {
  temp_dir dir;
  const runprog::result r = rleconv({dir.path().string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "rleconv: " + dir.path().string() + ": read error: Is a directory\n");
}

// The two long-standing lines for kinds the converter does not handle stay
// as scripts know them, file name or not.
TEST(Named, UnsupportedKindLinesStayAsTheyAre) {
  rlefix::header_spec two;
  two.ncolors = 2;
  temp_dir dir;
  testfiles::write_file(dir.file("two.rle"), with_header(two));
  const runprog::result r = rleconv({dir.file("two.rle")});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.err, "ncolors = 2, ncmap = 0, I don't know how to handle this!\n");
}

// ---- names that cannot drive a terminal or forge a line ---------------------------------

struct shown_case {
  std::string name;
  std::string text;
  std::string as_name;     // shown_name
  std::string as_comment;  // shown_comment
};

std::vector<shown_case> shown_cases() {
  return {
      {"Plain", "pic 1.rle", "pic 1.rle", "pic 1.rle"},
      {"TitleSequence", "\x1b]0;pwned\x07.rle", "\\x1b]0;pwned\\x07.rle", "\\x1b]0;pwned\\x07.rle"},
      {"ClearScreen", "\x1b[2J", "\\x1b[2J", "\\x1b[2J"},
      {"Newline", "x\nx.rle: valid", "x\\nx.rle: valid", "x\\x0ax.rle: valid"},
      {"Tab", "a\tb", "a\\tb", "a\tb"},
      {"Delete", "a\x7f", "a\\x7f", "a\\x7f"},
      // A backslash is doubled in a name, so that "\x1b" typed in it is not
      // an escaped ESC; a comment keeps it.
      {"Backslash", "a\\x1b", "a\\\\x1b", "a\\x1b"},
      // C1: as UTF-8 characters, and as bytes on their own.
      {"C1InUtf8",
       "\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J", "\\xc2\\x9b2J"},
      {"C1Byte",
       "\x9b"
       "2J",
       "\\x9b2J", "\\x9b2J"},
      {"C1LastInUtf8", "\xc2\x9f", "\\xc2\\x9f", "\\xc2\\x9f"},
      {"NoBreakSpace", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
      // П holds the byte 0x9F, inside a character: it stays.
      {"Cyrillic", "\xd0\x9f.rle", "\xd0\x9f.rle", "\xd0\x9f.rle"},
      {"Euro", "\xe2\x82\xac", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"Emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      // Not UTF-8: a Latin-1 letter, which a comment keeps as Latin-1 text.
      {"Latin1", "caf\xe9.rle", "caf\\xe9.rle", "caf\xe9.rle"},
      {"Overlong", "\xc0\xaf", "\\xc0\\xaf", "\xc0\xaf"},
      {"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\xed\xa0\\x80"},
      {"BeyondU10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\xf4\\x90\\x80\\x80"},
      {"CutSequence", "\xe2\x82", "\\xe2\\x82", "\xe2\\x82"},
      {"LoneContinuationByte", "a\xbf", "a\\xbf", "a\xbf"},
  };
}

TEST(Shown, NamesAndComments) {
  for (const shown_case& c : shown_cases()) {
    EXPECT_EQ(shown_name(c.text), c.as_name) << c.name;
    EXPECT_EQ(shown_comment(c.text), c.as_comment) << c.name;
  }
}

// How every message of rleconv that names a file shows a hostile name: the
// input's own messages, the file openers' and the alpha file's.
TEST(Named, HostileNamesShowEscapedInEveryMessage) {
  const bytes g = gray();
  const bytes damaged(g.begin(), g.end() - 2);  // no end mark
  const std::string damage = "damaged image data at input byte " + std::to_string(damaged.size()) +
                             " (input ends before the image's end mark): the top row of the output is "
                             "empty or incomplete";
  for (const hostile::name& n : hostile::kNames) {
    temp_dir dir;
    testfiles::write_file(dir.file(n.raw), damaged);
    runprog::options opts;
    opts.working_directory = dir.path().string();
    opts.stdout_path = "/dev/null";
    const std::string where = testing::PrintToString(n.raw);

    EXPECT_EQ(rleconv({n.raw}, {}, opts).err, "rleconv: " + n.shown + ": " + damage + "\n") << where;
    EXPECT_EQ(rleconv({"missing-" + n.raw}, {}, opts).err,
              "rleconv: cannot open 'missing-" + n.shown + "' for reading: No such file or directory\n")
        << where;
    EXPECT_EQ(rleconv({"-alphaout", "nowhere/" + n.raw, n.raw}, {}, opts).err,
              "rleconv: cannot open 'nowhere/" + n.shown + "' for writing: No such file or directory\n")
        << where;
    EXPECT_EQ(rleconv({"-alphaout", n.raw, n.raw}, {}, opts).err,
              "rleconv: alpha output '" + n.shown + "' is the input file; refusing to overwrite it\n")
        << where;
  }
}

// A compressed input whose stream cannot be read is named like any other.
TEST(Named, CorruptCompressedInputNamesAHostileFile) {
  for (const hostile::name& n : hostile::kNames) {
    temp_dir dir;
    testfiles::write_file(dir.file(n.raw), bytes{0x1F, 0x8B, 0x08, 0x00});
    runprog::options opts;
    opts.working_directory = dir.path().string();
    EXPECT_EQ(rleconv({n.raw}, {}, opts).err,
              "rleconv: " + n.shown + ": corrupt gzip data: its header is not one the decompressor reads\n")
        << testing::PrintToString(n.raw);
  }
}

// ---- no cut goes unreported ------------------------------------------------------

// Where each instruction of an image's data begins, and the row it stands
// on, walked by the format's own rules apart from the reader's code.
struct instruction {
  std::size_t offset;
  int64_t row;  // from the image's bottom row
};

std::vector<instruction> instructions_of(const bytes& file, std::size_t header_size) {
  std::vector<instruction> found;
  int64_t row = 0;
  for (std::size_t at = header_size; at + 2 <= file.size();) {
    found.push_back({at, row});
    const uint8_t opcode = file[at];
    std::size_t operand = file[at + 1];
    std::size_t next = at + 2;
    if ((opcode & 0x3F) == 7) break;
    if ((opcode & 0x40) != 0) {
      operand = file[next] | file[next + 1] << 8;
      next += 2;
    }
    switch (opcode & 0x3F) {
      case 1:
        row += static_cast<int64_t>(operand);
        break;
      case 5:
        next += (operand + 1) + (operand + 1) % 2;
        break;
      case 6:
        next += 2;
        break;
      default:
        break;
    }
    at = next;
  }
  return found;
}

struct truncation_fixture {
  std::string name;
  bytes file;
  std::size_t header_size;
  int height;
};

std::vector<truncation_fixture> truncation_fixtures() {
  std::vector<truncation_fixture> out;
  // Runs and literals over every row and channel.
  rlefix::planar_image rgba{5, 4, 3, true, {}};
  for (int c = 0; c < 4; ++c) {
    bytes channel(20);
    for (std::size_t i = 0; i < channel.size(); ++i)
      channel[i] = static_cast<uint8_t>(i % 3 == 0 ? 40 * c : i * 7 + c);
    rgba.channels.push_back(channel);
  }
  rlefix::header_spec no_background;
  no_background.flags = rlefix::NO_BACKGROUND;
  out.push_back({"RgbAlpha", rlefix::encode(no_background, rgba), 16, 4});
  // Rows skipped and long operands.
  rlefix::header_spec s;
  s.xsize = 300;
  s.ysize = 6;
  s.flags = rlefix::NO_BACKGROUND;
  out.push_back({"SkipsAndLongRuns",
                 rlefix::builder(s)
                     .set_color(0)
                     .run_data(300, 9)
                     .skip_lines(2)
                     .skip_pixels(260)
                     .byte_data({1, 2, 3})
                     .skip_lines(3)
                     .run_data(299, 7)
                     .eof()
                     .bytes(),
                 16, 6});
  return out;
}

// The rows of a PGM or PPM image, bottom row first, as sample vectors.
std::vector<std::vector<uint32_t>> rows_bottom_first(const pnmcheck::image& image) {
  std::vector<std::vector<uint32_t>> rows;
  const std::size_t width =
      static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.channels());
  for (int r = image.height - 1; r >= 0; --r) {
    const auto start =
        image.samples.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(r) * width);
    rows.emplace_back(start, start + static_cast<std::ptrdiff_t>(width));
  }
  return rows;
}

// Every cut at an instruction boundary, and at a sample of other offsets,
// loses data: status 1, the located line, and below the row the data broke
// off on, the rows of the uncut image.
TEST(Truncation, EveryCutIsReportedAndKeepsTheRowsBelowIt) {
  for (const truncation_fixture& f : truncation_fixtures()) {
    const runprog::result whole = rleconv({}, f.file);
    ASSERT_EQ(whole.exit_code, 0) << f.name << ": " << whole.err;
    ASSERT_EQ(whole.err, "");
    const auto uncut = pnmcheck::parse(as_bytes(whole.out));
    ASSERT_TRUE(uncut) << f.name;
    const auto want = rows_bottom_first(*uncut);

    const std::vector<instruction> steps = instructions_of(f.file, f.header_size);
    ASSERT_EQ(steps.back().offset + 2, f.file.size()) << f.name << ": the walk must end at the end mark";
    for (std::size_t cut = f.header_size; cut < f.file.size(); ++cut) {
      // The instruction the cut falls in or before.
      const auto next = std::upper_bound(steps.begin(), steps.end(), cut,
                                         [](std::size_t at, const instruction& i) { return at < i.offset; });
      const instruction& in = *(next - 1);
      const bool boundary = in.offset == cut;
      if (!boundary && cut % 5 != 0) continue;
      const bytes part(f.file.begin(), f.file.begin() + static_cast<std::ptrdiff_t>(cut));
      const runprog::result r = rleconv({}, part);
      const std::string where = f.name + ", cut at " + std::to_string(cut);
      EXPECT_EQ(r.exit_code, 1) << where;
      const int64_t spoiled = std::clamp<int64_t>(f.height - in.row, 0, f.height);
      const std::string rows = spoiled == 1   ? "the top row of the output is empty or incomplete"
                               : spoiled == 0 ? "no row of the output is affected"
                                              : "the top " + std::to_string(spoiled) +
                                                    " rows of the output are empty or incomplete";
      const std::string reason =
          boundary ? "input ends before the image's end mark" : "input ends inside an instruction";
      EXPECT_EQ(r.err, "rleconv: damaged image data at input byte " +
                           std::to_string(boundary ? cut : in.offset) + " (" + reason + "): " + rows + "\n")
          << where;
      const auto got = pnmcheck::parse(as_bytes(r.out));
      ASSERT_TRUE(got) << where;
      const auto rows_got = rows_bottom_first(*got);
      for (int64_t y = 0; y < std::min<int64_t>(in.row, f.height); ++y)
        EXPECT_EQ(rows_got[static_cast<std::size_t>(y)], want[static_cast<std::size_t>(y)])
            << where << ", row " << y;
    }
  }
}

// ---- written before read on ------------------------------------------------------

// The image reaches standard output while the rest of its data has not even
// arrived: a pipeline downstream gets it at once. Here the end mark, after
// the SkipLines that finishes the top row, is held back until the whole
// image has come out.
TEST(Streaming, ImageComesOutBeforeTheRestOfItsDataIsRead) {
  rlefix::header_spec s;
  s.xsize = 2;
  s.ysize = 2;
  const bytes rows =
      rlefix::builder(s).set_color(0).byte_data({1, 2}).skip_lines(1).byte_data({3, 4}).skip_lines(1).bytes();
  const bytes end_mark = {0x07, 0x00};
  const std::string expected = std::string("P5\n2 2\n255\n\x03\x04\x01\x02", 15);

  int in_pipe[2];
  int out_pipe[2];
  ASSERT_EQ(pipe(in_pipe), 0);
  ASSERT_EQ(pipe(out_pipe), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close(fd);
    execl(RLECONV_BINARY, RLECONV_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(write(in_pipe[1], rows.data(), rows.size()), static_cast<ssize_t>(rows.size()));

  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_pipe[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(out, expected) << "the image did not come out before its end mark was sent";

  ASSERT_EQ(write(in_pipe[1], end_mark.data(), end_mark.size()), 2);
  close(in_pipe[1]);
  int status = 0;
  waitpid(child, &status, 0);
  close(out_pipe[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

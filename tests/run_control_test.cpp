// End-to-end checks of how a run starts and stops: terminals on standard
// input and output, files never lost, the option spellings scripts rely on,
// messages that name what failed, and images too large for memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pnm_check.h"
#include "rle_build.h"
#include "run_rleconv.h"
#include "sanitizer.h"
#include "test_files.h"

namespace {

using bytes = std::vector<uint8_t>;
using arg_list = std::vector<std::string>;
namespace fs = std::filesystem;
using testfiles::as_bytes;
using testfiles::read_file;
using testfiles::temp_dir;

using runprog::rleconv;
using testfiles::write_file;

bytes small_gray() { return rlefix::encode({}, rlefix::planar_image{3, 2, 1, false, {{1, 2, 3, 4, 5, 6}}}); }

// ---- terminals ------------------------------------------------------------------

struct terminal_run {
  int exit_code = -1;
  bool hung = false;  // still running after the time limit: waiting on the terminal
  std::string err;
  std::string screen;  // what reached the terminal
};

// Runs the program with standard input, standard output, standard error or
// several of them on a pseudo-terminal; the others are pipes carrying
// `input`, catching output (dropped) and catching standard error (`err`).
terminal_run on_terminal(const arg_list& args, bool input_on_terminal, bool output_on_terminal,
                         const bytes& input = {}, bool error_on_terminal = false) {
  terminal_run result;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return result;
  }
  const std::string slave_name = ptsname(master);
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "no pipes";
    return result;
  }
  std::vector<std::string> argv_text = args;
  argv_text.insert(argv_text.begin(), RLECONV_BINARY);
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child == 0) {
    setsid();
    const int slave = open(slave_name.c_str(), O_RDWR);
    if (slave < 0) _exit(127);
    dup2(input_on_terminal ? slave : in_pipe[0], STDIN_FILENO);
    dup2(output_on_terminal ? slave : out_pipe[1], STDOUT_FILENO);
    dup2(error_on_terminal ? slave : err_pipe[1], STDERR_FILENO);
    for (int fd :
         {slave, master, in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!input.empty() && !input_on_terminal) {
    // The program may end before it reads: a closed pipe must not end the test.
    signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] const ssize_t n = write(in_pipe[1], input.data(), input.size());
  }
  close(in_pipe[1]);

  // Read everything until the program ends, or give up on it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<pollfd> fds = {{master, POLLIN, 0}, {out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int status = 0;
  bool ended = false;
  while (!ended) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      result.hung = true;
      break;
    }
    poll(fds.data(), fds.size(), 50);
    for (pollfd& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n <= 0) {
        p.fd = -1;
        continue;
      }
      if (p.fd == master) result.screen.append(buffer, static_cast<std::size_t>(n));
      if (p.fd == err_pipe[0]) result.err.append(buffer, static_cast<std::size_t>(n));
    }
    ended = waitpid(child, &status, WNOHANG) == child;
  }
  // What was still on its way when the program ended.
  for (int fd : {err_pipe[0]}) {
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
      result.err.append(buffer, static_cast<std::size_t>(n));
  }
  close(master);
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (!result.hung && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

const std::string kInputIsTerminal =
    "rleconv: standard input is a terminal: name an RLE file or pipe one in (see 'rleconv --help')\n";
const std::string kOutputIsTerminal =
    "rleconv: standard output is a terminal: redirect it to a file or a pipe, or use -plain for text "
    "output\n";

struct terminal_case {
  std::string name;
  arg_list args;
  bool input_on_terminal;
  bool output_on_terminal;
  std::string message;
};

const terminal_case kTerminalCases[] = {
    {"NoArgument", {}, true, false, kInputIsTerminal},
    {"Hyphen", {"-"}, true, false, kInputIsTerminal},
    {"HeaderDump", {"-h"}, true, false, kInputIsTerminal},
    {"BothOnTheTerminal", {}, true, true, kInputIsTerminal},
    {"RawImage", {}, false, true, kOutputIsTerminal},
    {"RawAlphaImage", {"-alphaout", "-"}, false, true, kOutputIsTerminal},
    {"PamImage",
     {"-withalpha"},
     false,
     true,
     "rleconv: standard output is a terminal: redirect it to a file or a pipe\n"},
    // PNG has no plain form to suggest.
    {"PngImage",
     {"-format=png"},
     false,
     true,
     "rleconv: standard output is a terminal: redirect it to a file or a pipe\n"},
    {"PngAlphaImage",
     {"-f", "png", "-alphaout", "-"},
     false,
     true,
     "rleconv: standard output is a terminal: redirect it to a file or a pipe\n"},
};

void PrintTo(const terminal_case& c, std::ostream* os) { *os << c.name; }

class Terminal : public testing::TestWithParam<terminal_case> {};

TEST_P(Terminal, RefusedBeforeAnythingIsReadOrWritten) {
  const terminal_case& c = GetParam();
  const terminal_run r = on_terminal(c.args, c.input_on_terminal, c.output_on_terminal, small_gray());
  EXPECT_FALSE(r.hung) << "waits on the terminal";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, c.message);
  EXPECT_EQ(r.screen, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Terminal, testing::ValuesIn(kTerminalCases),
                         [](const auto& info) { return info.param.name; });

TEST(Terminal, PlainOutputAndHeaderDumpMayGoThere) {
  for (const arg_list& args : {arg_list{"-plain"}, arg_list{"-h"}, arg_list{"-alphaout", "-", "-plain"}}) {
    const terminal_run r = on_terminal(args, false, true, small_gray());
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.exit_code, 0) << args[0] << r.err;
  }
  const terminal_run plain = on_terminal({"-plain"}, false, true, small_gray());
  EXPECT_NE(plain.screen.find("P2"), std::string::npos) << plain.screen;
}

TEST(Terminal, AFileNamedIsReadWhateverStandardInputIs) {
  temp_dir dir;
  const std::string input = dir.file("in.rle");
  write_file(input, small_gray());
  const terminal_run r = on_terminal({"-plain", input}, true, true);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Terminals by other names: the checks look at the streams as opened.
TEST(Terminal, NamedInputOrAlphaFileThatIsATerminalIsRefused) {
  const terminal_run input = on_terminal({"/dev/stdin"}, true, false);
  EXPECT_FALSE(input.hung) << "waits on the terminal";
  EXPECT_EQ(input.exit_code, 1);
  EXPECT_EQ(input.err,
            "rleconv: /dev/stdin: the input is a terminal: name an RLE file or pipe one in (see 'rleconv "
            "--help')\n");

  for (const std::string alpha : {"/dev/stderr", "/dev/tty"}) {
    const terminal_run r = on_terminal({"-alphaout", alpha}, false, false, small_gray(), true);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.exit_code, 1) << alpha;
    // Only the message reaches the terminal, not one byte of the image.
    EXPECT_EQ(r.screen, "rleconv: alpha output '" + alpha +
                            "' is a terminal: name a file or a pipe, or use -plain for text output\r\n");
  }
}

// Plain text is safe on a terminal, by whatever name it is reached.
TEST(Terminal, PlainAlphaImageMayGoThere) {
  const bytes with_alpha =
      rlefix::encode({}, rlefix::planar_image{3, 1, 1, true, {{1, 2, 3}, {0, 128, 255}}});
  for (const std::string alpha : {"/dev/stderr", "/dev/tty"}) {
    const terminal_run r = on_terminal({"-plain", "-alphaout", alpha}, false, false, with_alpha, true);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.exit_code, 0) << alpha << ": " << r.screen;
    EXPECT_EQ(r.screen, "P2\r\n3 1\r\n255\r\n0 128 255\r\n") << alpha;
  }
}

// A comment is the file's own text: on a terminal its control characters
// are shown, not obeyed; elsewhere the report carries them byte for byte.
TEST(Terminal, CommentControlCharactersAreShownOnATerminalOnly) {
  rlefix::header_spec s;
  s.flags = rlefix::COMMENT;
  s.comments = {"title=\x1b]0;pwned\x07\x1b[2J\tend\x7f"};
  const bytes file = rlefix::builder(s).eof().bytes();
  const std::string report_start = "Image size: 512x512\n";

  const terminal_run screen = on_terminal({"-headerdump"}, false, false, file, true);
  EXPECT_EQ(screen.exit_code, 0);
  EXPECT_NE(screen.screen.find("title=\\x1b]0;pwned\\x07\\x1b[2J\tend\\x7f\r\n"), std::string::npos)
      << screen.screen;
  EXPECT_EQ(screen.screen.find('\x1b'), std::string::npos) << screen.screen;

  const runprog::result pipe = rleconv({"-headerdump"}, file);
  EXPECT_EQ(pipe.exit_code, 0);
  EXPECT_TRUE(pipe.err.ends_with("\ntitle=\x1b]0;pwned\x07\x1b[2J\tend\x7f\n")) << pipe.err;
}

// C1 control characters, which 8-bit terminals obey as bytes 0x80-0x9F and
// UTF-8 terminals as U+0080-U+009F, are shown on a terminal too; letters
// whose bytes lie in that range inside a character (П, 0xD0 0x9F) and
// Latin-1 letters stay as they are.
TEST(Terminal, CommentC1CharactersAreShownOnATerminalOnly) {
  rlefix::header_spec s;
  s.flags = rlefix::COMMENT;
  s.comments = {
      "csi=\xc2\x9b"
      "2J",
      "byte=\x9b"
      "2J\x9d",
      "name=\xd0\x9f caf\xe9"};
  const bytes file = rlefix::builder(s).eof().bytes();

  const terminal_run screen = on_terminal({"-headerdump"}, false, false, file, true);
  EXPECT_EQ(screen.exit_code, 0);
  EXPECT_NE(screen.screen.find("csi=\\xc2\\x9b2J\r\nbyte=\\x9b2J\\x9d\r\nname=\xd0\x9f caf\xe9\r\n"),
            std::string::npos)
      << screen.screen;

  const runprog::result pipe = rleconv({"-headerdump"}, file);
  EXPECT_EQ(pipe.exit_code, 0);
  EXPECT_TRUE(
      pipe.err.ends_with("\ncsi=\xc2\x9b"
                         "2J\nbyte=\x9b"
                         "2J\x9d\nname=\xd0\x9f caf\xe9\n"))
      << pipe.err;
}

// ---- streams that cannot collide ----------------------------------------------------

// What a shell line does with the program first on the PATH; a pipeline
// fails when any of its commands does.
runprog::result shell(const std::string& line, std::span<const uint8_t> input = {},
                      const std::string& directory = ".") {
  const std::string bin_dir = fs::path(RLECONV_BINARY).parent_path().string();
  runprog::options opts;
  opts.working_directory = directory;
  opts.timeout_seconds = 5;  // a collision that is not refused hangs
  return runprog::run({"/bin/bash", "-o", "pipefail", "-c", "PATH='" + bin_dir + "':\"$PATH\"; " + line},
                      testfiles::as_text(input), opts);
}

// The alpha image must not go where the image goes, nor into the input: the
// two images would be interleaved, or the run would feed its own input pipe
// and wait for itself. Refused before a byte is written, whatever the name.
TEST(Collision, AlphaFileThatIsStandardOutputOrTheInputIsRefused) {
  temp_dir dir;
  write_file(dir.file("in.rle"), small_gray());
  const std::string kStdout =
      "is standard output, where the image goes; use -alphaout - for the alpha image alone, or -withalpha "
      "for "
      "both in one image\n";
  const std::string kInput = "is the input file; refusing to overwrite it\n";
  struct collision {
    std::string line;
    std::string message;
  };
  const collision cases[] = {
      {"rleconv -alphaout same.pnm in.rle > same.pnm", "rleconv: alpha output 'same.pnm' " + kStdout},
      {"rleconv -alphaout /dev/stdout in.rle > same.pnm", "rleconv: alpha output '/dev/stdout' " + kStdout},
      {"rleconv -alphaout /dev/stdout in.rle | cat > same.pnm",
       "rleconv: alpha output '/dev/stdout' " + kStdout},
      {"rleconv -alphaout /proc/self/fd/1 in.rle | cat > same.pnm",
       "rleconv: alpha output '/proc/self/fd/1' " + kStdout},
      {"cat in.rle | rleconv -alphaout /dev/stdin > same.pnm",
       "rleconv: alpha output '/dev/stdin' " + kInput},
      {"cat in.rle | rleconv -alphaout /proc/self/fd/0 > same.pnm",
       "rleconv: alpha output '/proc/self/fd/0' " + kInput},
      {"rm -f ff; mkfifo ff; cat in.rle > ff & rleconv -alphaout ff ff > same.pnm; s=$?; wait; exit $s",
       "rleconv: alpha output 'ff' " + kInput},
  };
  for (const collision& c : cases) {
    const runprog::result r = shell(c.line, {}, dir.path().string());
    EXPECT_FALSE(r.timed_out) << c.line;
    EXPECT_EQ(r.exit_code, 1) << c.line;
    EXPECT_EQ(r.err, c.message) << c.line;
    EXPECT_EQ(read_file(dir.file("same.pnm")), "") << c.line;
  }
}

// Standard output opened onto the input, by its name or another link, would
// overwrite the image while it is read: refused before a byte is written,
// whatever the run writes there. A header dump writes nothing there.
TEST(Collision, StandardOutputThatIsTheInputIsRefused) {
  const std::string kRefused = "standard output is the input file; refusing to overwrite it\n";
  struct collision {
    std::string line;
    int exit_code;
    std::string message;
  };
  const collision cases[] = {
      {"rleconv in.rle 1<>in.rle", 1, "rleconv: in.rle: " + kRefused},
      {"rleconv < in.rle 1<>in.rle", 1, "rleconv: " + kRefused},
      {"ln in.rle link.rle && rleconv link.rle 1<>in.rle", 1, "rleconv: link.rle: " + kRefused},
      {"rleconv -format=png in.rle 1<>in.rle", 1, "rleconv: in.rle: " + kRefused},
      {"rleconv -alphaout - in.rle 1<>in.rle", 1, "rleconv: in.rle: " + kRefused},
      {"rleconv -headerdump in.rle 1<>in.rle 2>/dev/null", 0, ""},
  };
  for (const collision& c : cases) {
    temp_dir dir;
    write_file(dir.file("in.rle"), small_gray());
    const runprog::result r = shell(c.line, {}, dir.path().string());
    EXPECT_EQ(r.exit_code, c.exit_code) << c.line;
    EXPECT_EQ(r.err, c.message) << c.line;
    EXPECT_EQ(read_file(dir.file("in.rle")), testfiles::as_text(small_gray())) << c.line;
  }
}

// Nor where the messages go: a message would land inside the alpha image.
TEST(Collision, AlphaFileThatIsStandardErrorIsRefused) {
  temp_dir dir;
  write_file(dir.file("in.rle"), small_gray());
  const std::string kStderr = "is standard error, where the messages go; name another file\n";
  struct collision {
    std::string line;
    std::string alpha;  // as named
  };
  const collision cases[] = {
      {"rleconv -alphaout /dev/stderr in.rle 2> log > out.pnm", "/dev/stderr"},
      {"rleconv -alphaout log in.rle 2> log > out.pnm", "log"},
      {"rleconv -alphaout /proc/self/fd/2 in.rle 2>> log > out.pnm", "/proc/self/fd/2"},
      {"rleconv -alphaout /dev/stderr in.rle 2>&1 > out.pnm | cat > log", "/dev/stderr"},
  };
  for (const collision& c : cases) {
    fs::remove(dir.file("log"));
    const runprog::result r = shell(c.line, {}, dir.path().string());
    EXPECT_FALSE(r.timed_out) << c.line;
    EXPECT_EQ(r.exit_code, 1) << c.line;
    EXPECT_EQ(read_file(dir.file("log")), "rleconv: alpha output '" + c.alpha + "' " + kStderr) << c.line;
    EXPECT_EQ(read_file(dir.file("out.pnm")), "") << c.line;
  }
}

// A character device such as /dev/null takes both streams, standard error
// included.
TEST(Collision, NullDeviceTakesBothImages) {
  for (const std::string line : {"rleconv -alphaout /dev/null > /dev/null",
                                 "rleconv -alphaout /dev/stderr > /dev/null 2> /dev/null"}) {
    const runprog::result r = shell(line, small_gray());
    EXPECT_EQ(r.exit_code, 0) << line << ": " << r.err;
    EXPECT_EQ(r.err, "") << line;
  }
}

// ---- closed standard streams ---------------------------------------------------------

// A program started with a standard stream closed must not hand its
// descriptor to the first file it opens: the image would go into the alpha
// file, a message into the alpha image, a report into nowhere with an error.
// What would go to a closed stream goes nowhere, and that is no failure.
TEST(ClosedStreams, NoFileTakesTheirPlace) {
  temp_dir dir;
  const bytes whole = rlefix::encode({}, rlefix::planar_image{3, 1, 1, true, {{1, 2, 3}, {4, 5, 6}}});
  const bytes cut(whole.begin(), whole.end() - 2);
  write_file(dir.file("in.rle"), whole);
  write_file(dir.file("cut.rle"), cut);
  const std::string alpha_image = std::string("P5\n3 1\n255\n\x04\x05\x06");
  struct closed_case {
    std::string line;
    int exit_code;
    std::string alpha;  // what a.pgm holds afterwards
  };
  const closed_case cases[] = {
      {"rleconv -alphaout a.pgm in.rle <&- >&-", 0, alpha_image},
      {"rleconv -alphaout a.pgm <&- >&- 2>&- in.rle", 0, alpha_image},
      // The warning about the damage has nowhere to go.
      {"rleconv -alphaout a.pgm < cut.rle > /dev/null 2>&-", 1, alpha_image},
      {"rleconv in.rle >&-", 0, "none"},
      {"rleconv -headerdump in.rle 2>&-", 0, "none"},
      {"rlecheck in.rle >&-", 0, "none"},
      {"rlecheck in.rle <&- >&-", 0, "none"},
  };
  for (const closed_case& c : cases) {
    write_file(dir.file("a.pgm"), as_bytes("none"));
    const runprog::result r = shell(c.line, {}, dir.path().string());
    EXPECT_EQ(r.exit_code, c.exit_code) << c.line << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.line;
    EXPECT_EQ(read_file(dir.file("a.pgm")), c.alpha) << c.line;
    EXPECT_EQ(read_file(dir.file("in.rle")), testfiles::as_text(whole)) << c.line;
  }
}

// A header dump's report is all it gives: lost, the run has failed.
TEST(Report, HeaderDumpThatCannotBeWrittenFails) {
  EXPECT_EQ(shell("rleconv -headerdump 2>/dev/full", small_gray()).exit_code, 1);
  EXPECT_EQ(shell("rleconv -headerdump 2>/dev/null", small_gray()).exit_code, 0);
}

// The report goes out in few writes however many lines it has: a file of
// many empty comments took a system call per comment. Each write to a
// datagram socket arrives as a packet of its own, so the packets count them.
TEST(Report, ManyCommentsGoOutInFewWrites) {
  rlefix::header_spec s;
  s.xsize = 1;
  s.ysize = 1;
  s.flags = rlefix::COMMENT;
  s.comment_block = bytes(30000, 0);  // 30000 empty comments
  const bytes one = rlefix::builder(s).eof().bytes();
  const bytes three = rlefix::join({one, one, one});
  temp_dir dir;
  write_file(dir.file("in.rle"), three);
  const runprog::result piped = rleconv({"-headerdump", "-image=all", dir.file("in.rle")});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  ASSERT_EQ(std::count(piped.err.begin(), piped.err.end(), '\n'), 3 * (30000 + 5))
      << piped.err.substr(0, 200);

  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets), 0);
  const std::string input = dir.file("in.rle");
  const pid_t child = fork();
  if (child == 0) {
    dup2(sockets[1], STDERR_FILENO);
    close(sockets[0]);
    close(sockets[1]);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    execl(RLECONV_BINARY, RLECONV_BINARY, "-headerdump", "-image=all", input.c_str(), nullptr);
    _exit(127);
  }
  close(sockets[1]);
  std::string report;
  int packets = 0;
  std::vector<char> buffer(1 << 20);
  for (ssize_t n; (n = recv(sockets[0], buffer.data(), buffer.size(), 0)) > 0; ++packets) {
    report.append(buffer.data(), static_cast<std::size_t>(n));
  }
  close(sockets[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(report, piped.err);
  EXPECT_LE(packets, 12);
}

// ---- the alpha file is never emptied for nothing ---------------------------------

struct early_stop_case {
  std::string name;
  arg_list args;
  bytes input;
  int exit_code;
};

std::vector<early_stop_case> early_stops() {
  rlefix::header_spec sixteen_bits;
  sixteen_bits.pixelbits = 16;
  rlefix::header_spec two_channels;
  two_channels.ncolors = 2;
  const bytes gray = small_gray();
  return {
      {"HeaderDump", {"-headerdump"}, gray, 0},
      {"NotRle", {}, {'P', '5', '\n'}, 1},
      {"EmptyInput", {}, {}, 1},
      {"HeaderCutShort", {}, bytes(gray.begin(), gray.begin() + 9), 1},
      {"SixteenBitSamples", {}, rlefix::builder(sixteen_bits).eof().bytes(), 1},
      {"UnsupportedKind", {}, rlefix::builder(two_channels).eof().bytes(), 255},
      {"PastTheLastImage", {"-image=2"}, gray, 1},
  };
}

void PrintTo(const early_stop_case& c, std::ostream* os) { *os << c.name; }

class AlphaFileKept : public testing::TestWithParam<early_stop_case> {};

TEST_P(AlphaFileKept, ExistingFileKeepsItsBytesAndNoneIsCreated) {
  const early_stop_case& c = GetParam();
  temp_dir dir;
  const std::string existing = dir.file("existing.pgm");
  const bytes precious = {'k', 'e', 'e', 'p'};
  write_file(existing, precious);
  const std::string missing = dir.file("missing.pgm");
  for (const std::string& alpha : {existing, missing}) {
    arg_list args = c.args;
    args.insert(args.end(), {"-alphaout", alpha});
    const runprog::result r = rleconv(args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(read_file(existing), "keep");
  EXPECT_FALSE(fs::exists(missing));
}

INSTANTIATE_TEST_SUITE_P(Runs, AlphaFileKept, testing::ValuesIn(early_stops()),
                         [](const auto& info) { return info.param.name; });

TEST(AlphaFile, OneThatCannotBeOpenedIsReportedBeforeAnyImageByte) {
  temp_dir dir;
  const std::string alpha = dir.file("no-such-dir/alpha.pgm");
  const runprog::result r = rleconv({"-alphaout", alpha}, small_gray());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "rleconv: cannot open '" + alpha + "' for writing: No such file or directory\n");
  EXPECT_EQ(r.out, "");
}

TEST(AlphaFile, NamingTheInputIsRefusedInEveryRun) {
  temp_dir dir;
  const std::string input = dir.file("in.rle");
  const bytes original = small_gray();
  write_file(input, original);
  for (const arg_list& extra : {arg_list{}, arg_list{"-headerdump"}, arg_list{"-image=2"}}) {
    arg_list args = extra;
    args.insert(args.end(), {"-alphaout", input, input});
    const runprog::result r = rleconv(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "rleconv: alpha output '" + input + "' is the input file; refusing to overwrite it\n");
  }
  EXPECT_EQ(read_file(input), testfiles::as_text(original));
}

// ---- option spellings --------------------------------------------------------------

// Every abbreviation that scripts may use, with what it must mean.
struct spelling_case {
  arg_list args;
  std::string meaning;  // what the run shows: "dump", "verbose", "plain", "alpha", "pam", "second"
};

TEST(OptionSpellings, AbbreviationsKeepTheirMeaning) {
  temp_dir dir;
  const std::string alpha = dir.file("a.pgm");
  const bytes two = [] {
    bytes b = small_gray();
    const bytes more = rlefix::encode({}, rlefix::planar_image{1, 1, 3, false, {{1}, {2}, {3}}});
    b.insert(b.end(), more.begin(), more.end());
    return b;
  }();
  const spelling_case cases[] = {
      {{"-h"}, "dump"},
      {{"-he"}, "dump"},
      {{"--head"}, "dump"},
      {{"-v"}, "verbose"},
      {{"-ver"}, "verbose"},
      {{"--v"}, "verbose"},
      {{"--ver"}, "verbose"},
      {{"-verb"}, "verbose"},
      {{"-p"}, "plain"},
      {{"-pl"}, "plain"},
      {{"-a", alpha}, "alpha"},
      {{"-alph", alpha}, "alpha"},
      {{"--alpha=" + alpha}, "alpha"},
      {{"-w"}, "pam"},
      {{"--with"}, "pam"},
      {{"-i", "2"}, "second"},
      {{"--im=2"}, "second"},
  };
  for (const spelling_case& c : cases) {
    fs::remove(alpha);
    const runprog::result r = rleconv(c.args, two);
    const std::string& m = c.meaning;
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (m == "dump") {
      EXPECT_TRUE(r.err.starts_with("Image size: 3x2\n")) << r.err;
      EXPECT_EQ(r.out, "");
      continue;
    }
    EXPECT_EQ(m == "verbose", r.err.starts_with("Image size: 3x2\n")) << r.err;
    const auto image = pnmcheck::parse(as_bytes(r.out));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->format, m == "plain" ? '2' : m == "pam" ? '7' : m == "second" ? '6' : '5');
    EXPECT_EQ(fs::exists(alpha), m == "alpha");
  }
}

TEST(OptionSpellings, HelpAndVersionOnlySpelledOutInFull) {
  for (const std::string option : {"--help", "-help"}) {
    const runprog::result r = rleconv({option});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with("Usage: rleconv")) << r.out;
  }
  for (const std::string option : {"--version", "-version"}) {
    const runprog::result r = rleconv({option});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with("rleconv ")) << r.out;
  }
  for (const std::string option : {"--hel", "--vers", "-versi", "--bogus"}) {
    const runprog::result r = rleconv({option}, small_gray());
    EXPECT_EQ(r.exit_code, 1) << option;
    EXPECT_EQ(r.err, "rleconv: unrecognized option '" + option + "'; try 'rleconv --help'\n");
    EXPECT_EQ(r.out, "");
  }
  for (const std::string option : {"--help", "-help", "--version"}) {
    const runprog::result r = rleconv({option + "=1"});
    EXPECT_EQ(r.exit_code, 1) << option;
    EXPECT_EQ(r.err, "rleconv: option '" + option + "' does not take a value\n");
    EXPECT_EQ(r.out, "");
  }
}

// ---- messages that name what failed ------------------------------------------------

TEST(Messages, ADirectoryAsInputIsNamed) {
  temp_dir dir;
  const std::string path = dir.path().string();
  const runprog::result r = rleconv({path});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "rleconv: " + path + ": read error: Is a directory\n");
  EXPECT_EQ(r.out, "");
}

struct compressed_case {
  std::string name;
  bytes start;
};

// Each format's signature before too little for a header: an error about
// the compressed data, in one line naming the input, from a file or a pipe
// (compress: reserved bits of its header set).
const compressed_case kCompressed[] = {
    {"Gzip", {0x1F, 0x8B, 0x08, 0x00}},       {"Compress", {0x1F, 0x9D, 0x7F}},
    {"Bzip2", {'B', 'Z', 'h', '9'}},          {"Xz", {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00}},
    {"Zstd", {0x28, 0xB5, 0x2F, 0xFD, 0x04}},
};

void PrintTo(const compressed_case& c, std::ostream* os) { *os << c.name; }

class Compressed : public testing::TestWithParam<compressed_case> {};

TEST_P(Compressed, AStreamThatCannotBeReadIsOneLineNamingTheInput) {
  const compressed_case& c = GetParam();
  temp_dir dir;
  const std::string path = dir.file("picture.rle.z");
  write_file(path, c.start);
  const runprog::result file = rleconv({path});
  EXPECT_EQ(file.exit_code, 1);
  EXPECT_EQ(std::count(file.err.begin(), file.err.end(), '\n'), 1) << file.err;
  EXPECT_TRUE(file.err.starts_with("rleconv: " + path + ": corrupt ")) << file.err;
  EXPECT_EQ(file.out, "");

  const runprog::result piped = rleconv({}, c.start);
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_EQ(piped.err, "rleconv: " + file.err.substr(("rleconv: " + path + ": ").size()));
}

INSTANTIATE_TEST_SUITE_P(Formats, Compressed, testing::ValuesIn(kCompressed),
                         [](const auto& info) { return info.param.name; });

// ---- images too large for memory ------------------------------------------------------

// 65535 x 65535 gray with alpha: an 8 GiB scanline store, from a file of a
// few bytes.
bytes huge_image() {
  rlefix::header_spec s;
  s.xsize = 65535;
  s.ysize = 65535;
  s.flags = rlefix::ALPHA;
  return rlefix::builder(s).eof().bytes();
}

TEST(MemoryGuard, StoreBeyondTheAddressSpaceLimitIsRefusedWithBothSizes) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory does not fit under the limit";
  temp_dir dir;
  const std::string alpha = dir.file("alpha.pgm");
  runprog::options opts;
  opts.address_space_limit = std::size_t{1} << 30;
  for (const arg_list& args : {arg_list{"-alphaout", alpha}, arg_list{"-image=all", "-alphaout", alpha}}) {
    bytes input = small_gray();
    const bytes huge = huge_image();
    if (args[0] == "-image=all") input.insert(input.end(), huge.begin(), huge.end());
    const runprog::result r = rleconv(args, args[0] == "-image=all" ? input : huge, opts);
    EXPECT_EQ(r.exit_code, 1);
    const std::string image = args[0] == "-image=all" ? "image 2: " : "";
    EXPECT_TRUE(r.err.starts_with("rleconv: " + image + "the image needs 8.0 GiB (")) << r.err;
    EXPECT_TRUE(
        r.err.ends_with(" bytes) of memory, more than the 1.0 GiB (1073741824 bytes) this process may use\n"))
        << r.err;
    if (args[0] == "-image=all") {
      // The images before it are written whole.
      const auto first = pnmcheck::parse(as_bytes(r.out));
      EXPECT_TRUE(first);
      EXPECT_TRUE(fs::exists(alpha));
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(alpha));
    }
  }
}

// Near the address-space limit an image either converts or is refused
// with the message naming the input, and a refused one leaves the alpha file
// as it was: everything the image's output needs, its rows included, is
// counted beforehand and had before the alpha file is opened.
TEST(MemoryGuard, ImageNearTheLimitConvertsOrIsRefusedWithTheAlphaFileKept) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory does not fit under the limit";
  temp_dir dir;
  // 65535 columns: rows of a few hundred KiB each beside the store.
  rlefix::header_spec s;
  s.xsize = 65535;
  s.ysize = 300;
  s.flags = rlefix::ALPHA;
  write_file(dir.file("wide.rle"), rlefix::builder(s).eof().bytes());

  // As the issue tells it: under 44096 KiB the alpha file was emptied.
  const runprog::result issue =
      shell("echo OLD > keep.pgm; (ulimit -v 44096; rleconv -alphaout keep.pgm wide.rle > out.pgm)", {},
            dir.path().string());
  EXPECT_EQ(issue.exit_code, 1);
  EXPECT_TRUE(issue.err.starts_with("rleconv: wide.rle: the image needs ")) << issue.err;
  EXPECT_EQ(read_file(dir.file("keep.pgm")), "OLD\n");

  s.ysize = 40;
  write_file(dir.file("wide.rle"), rlefix::builder(s).eof().bytes());
  const std::size_t alpha_size = std::string("P5\n65535 40\n255\n").size() + std::size_t{65535} * 40;
  int converted = 0;
  int refused = 0;
  for (const std::string options : {"-alphaout keep.pgm", "-withalpha"}) {
    for (int kib = 10240; kib <= 16384; kib += 256) {
      const std::string line = "echo OLD > keep.pgm; (ulimit -v " + std::to_string(kib) + "; rleconv " +
                               options + " wide.rle > out.pnm)";
      const runprog::result r = shell(line, {}, dir.path().string());
      const std::string kept = read_file(dir.file("keep.pgm"));
      if (r.exit_code == 0) {
        ++converted;
        EXPECT_EQ(r.err, "") << line;
        if (options != "-withalpha") {
          EXPECT_EQ(kept.size(), alpha_size) << line;
        }
        EXPECT_TRUE(pnmcheck::parse(as_bytes(read_file(dir.file("out.pnm"))))) << line;
        continue;
      }
      ++refused;
      EXPECT_EQ(r.exit_code, 1) << line;
      EXPECT_TRUE(r.err.starts_with("rleconv: wide.rle: the image needs ")) << line << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << line << ": " << r.err;
      EXPECT_EQ(kept, "OLD\n") << line;
      EXPECT_EQ(read_file(dir.file("out.pnm")), "") << line;
    }
  }
  // The limits tried reach both sides.
  EXPECT_GT(converted, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace

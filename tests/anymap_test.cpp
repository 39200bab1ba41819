/*
 * Checks the option parser, start-up, messages, file helpers and PGM, PPM and PAM writers declared
 * in anymap.h by comparing their exact results, output bytes and exit statuses. Parser tests build
 * a writable argv, let the library shorten it, then look at the filled variables and the words
 * left over. Writer tests send rows to an in-memory stream, to a stream that fails on demand or to
 * a device, and read back the bytes or the returned errno value. Paths that end the process run in
 * the child of a death test, which matches its status and standard error. The program name is
 * state shared through the library, so tests that match a message prefix call start() first.
 */
#include "anymap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pnm_check.h"

namespace {

using testing::ExitedWithCode;

// A writable argv, null-terminated like the one main receives.
class arguments {
 public:
  // Class template deduction turns the list into a vector<string>, so that both constructors share
  // the one body below.
  arguments(std::initializer_list<std::string> words) : arguments(std::vector(words)) {}
  explicit arguments(std::vector<std::string> words) : words_(std::move(words)) {
    // The pointers are taken after words_ has its final contents. They aim into the strings, and
    // for a short string into the string object itself, so words_ must not grow or move
    // afterwards.
    for (std::string& word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
    // The closing null is not counted: {"prog", "-v"} gives a count of 2 and three pointers.
    count = static_cast<int>(words_.size());
  }

  // A copy would hold pointers into the strings of the object it was copied from.
  arguments(const arguments&) = delete;
  arguments& operator=(const arguments&) = delete;

  // Goes to the parser together with &count, because taking options out changes both the pointers
  // and their number.
  char** argv() { return pointers_.data(); }

  // What the parser left after the program name, checked for its terminator.
  std::vector<std::string> rest() const {
    // The null has to move down with the words. From prog, a, -v, b the parser leaves prog, a, b
    // with a count of 3, and pointers_[3] must then be null.
    EXPECT_EQ(pointers_[static_cast<std::size_t>(count)], nullptr);
    return {pointers_.begin() + 1, pointers_.begin() + count};
  }

  // Public because the library takes its address and writes the reduced number back.
  int count = 0;

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// Test tables list just the words after the program name, so index 0 is put in here; rest() skips
// it again.
std::vector<std::string> with_program(const std::vector<std::string>& given, const char* program = "prog") {
  std::vector<std::string> words{program};
  words.insert(words.end(), given.begin(), given.end());
  return words;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  // The blank is chosen while text is still empty for the first word, so none leads the result.
  // The text serves as a trace label when a case fails.
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The converter's own options: three flags with short letters and a text.
struct settings {
  int headerdump = 0;
  int verbose = 0;
  int plain = 0;
  // Without a value the option was not given, which differs from an empty one: "-alphaout=" stores
  // "", while an absent option leaves nullopt.
  std::optional<std::string> alpha;

  // The entries hold addresses of this object's members and the parser writes through them, so the
  // object has to stay in place while its table is in use. The last entry is the end marker.
  std::vector<option_entry> table() {
    return {
        {'h', "headerdump", OPTION_FLAG, &headerdump, 0},
        {'v', "verbose", OPTION_FLAG, &verbose, 0},
        {'p', "plain", OPTION_FLAG, &plain, 0},
        {0, "alphaout", OPTION_TEXT, &alpha, 0},
        {0, nullptr, OPTION_END, {}, 0},
    };
  }
};

// Starts the library as a program of that name would; argv[0] says otherwise,
// as it must not be where the name comes from.
void start(std::string_view program = "tool") {
  // These words are gone when the function returns. The program view stays valid, since callers
  // pass string literals.
  arguments args{"/usr/local/bin/other"};
  pnm_init(&args.count, args.argv(), {.program = program});
}

// ---- option parser -----------------------------------------------------------

struct parse_case {
  std::vector<std::string> given;  // after the program name
  // From here on the fields are what the parse should leave behind; 0 and nullopt stand for an
  // option that was not given.
  int headerdump;
  int verbose;
  int plain;
  std::optional<std::string> alpha;
  std::vector<std::string> rest;
};

// One dash and two mean the same, and a prefix is enough when it fits one name. A text takes what
// follows the first '=' ("-a=x=y" gives "x=y") or else the whole next word, even when that looks
// like an option or is "--". Elsewhere the first "--" is dropped and ends the options, so "-p --
// -- -" leaves "--" and "-". A lone "-" is an operand, operands may stand between options and keep
// their order, and a repeated text keeps its last value.
TEST(AnymapOptions, AcceptedForms) {
  const std::vector<parse_case> cases = {
      {{}, 0, 0, 0, std::nullopt, {}},
      {{"-verbose"}, 0, 1, 0, std::nullopt, {}},
      {{"--verbose"}, 0, 1, 0, std::nullopt, {}},
      {{"-verb"}, 0, 1, 0, std::nullopt, {}},
      {{"-ver"}, 0, 1, 0, std::nullopt, {}},
      {{"--head"}, 1, 0, 0, std::nullopt, {}},
      {{"-he"}, 1, 0, 0, std::nullopt, {}},
      {{"-v"}, 0, 1, 0, std::nullopt, {}},
      {{"--v"}, 0, 1, 0, std::nullopt, {}},
      {{"-h", "-p"}, 1, 0, 1, std::nullopt, {}},
      {{"-alphaout=a.pgm"}, 0, 0, 0, "a.pgm", {}},
      {{"--alpha=a.pgm"}, 0, 0, 0, "a.pgm", {}},
      {{"-alph", "a.pgm"}, 0, 0, 0, "a.pgm", {}},
      {{"-a", "a.pgm"}, 0, 0, 0, "a.pgm", {}},
      {{"-a=x=y"}, 0, 0, 0, "x=y", {}},
      {{"-alphaout="}, 0, 0, 0, "", {}},
      {{"-alphaout", "a.pgm"}, 0, 0, 0, "a.pgm", {}},
      {{"--alphaout", "-"}, 0, 0, 0, "-", {}},
      {{"-alphaout", "-verbose"}, 0, 0, 0, "-verbose", {}},
      {{"-alphaout", "--", "x"}, 0, 0, 0, "--", {"x"}},
      {{"-alphaout=a", "-alphaout=b"}, 0, 0, 0, "b", {}},
      {{"in.rle"}, 0, 0, 0, std::nullopt, {"in.rle"}},
      {{"-"}, 0, 0, 0, std::nullopt, {"-"}},
      {{"a", "-v", "b", "-alphaout", "c", "d"}, 0, 1, 0, "c", {"a", "b", "d"}},
      {{"--", "-v", "x"}, 0, 0, 0, std::nullopt, {"-v", "x"}},
      {{"-p", "--", "--", "-"}, 0, 0, 1, std::nullopt, {"--", "-"}},
      {{"x", "--"}, 0, 0, 0, std::nullopt, {"x"}},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(joined(c.given));
    // The parse rewrites both the argument array and the settings, so each case starts from new
    // ones.
    arguments args(with_program(c.given));
    settings s;
    // The temporary table lives until the end of this full expression, which covers the whole
    // call.
    optParseOptions(&args.count, args.argv(), s.table(), 0);
    EXPECT_EQ(s.headerdump, c.headerdump);
    EXPECT_EQ(s.verbose, c.verbose);
    EXPECT_EQ(s.plain, c.plain);
    EXPECT_EQ(s.alpha, c.alpha);
    EXPECT_STREQ(args.argv()[0], "prog");
    EXPECT_EQ(args.rest(), c.rest);
  }
}

TEST(AnymapOptions, LeavesAbsentDestinationsAlone) {
  settings s;
  // 7 is neither the initial 0 nor the 1 that a given flag stores, so a parser that cleared or set
  // absent options would show up here.
  s.verbose = 7;
  s.alpha = "kept";
  arguments args{"prog", "-p", "file"};
  optParseOptions(&args.count, args.argv(), s.table(), 0);
  EXPECT_EQ(s.plain, 1);
  EXPECT_EQ(s.verbose, 7);
  EXPECT_EQ(s.alpha, "kept");
  EXPECT_EQ(s.headerdump, 0);
  EXPECT_EQ(args.rest(), std::vector<std::string>{"file"});
}

// Two long names share a prefix, and a short letter is also a prefix of both.
class AnymapSharedPrefix : public testing::Test {
 protected:
  int alpha = 0;
  int beta = 0;
  std::optional<std::string> alphaout;
  // There is no end marker, so the table is closed by the end of the span. GoogleTest builds a new
  // fixture for each test, so the variables start from 0 and nullopt every time.
  std::vector<option_entry> table{
      {'x', "alpha", OPTION_FLAG, &alpha, 0},
      {0, "alphaout", OPTION_TEXT, &alphaout, 0},
      {'a', "beta", OPTION_FLAG, &beta, 0},
  };

  void parse(arguments& args) { optParseOptions(&args.count, args.argv(), table, 0); }
};

TEST_F(AnymapSharedPrefix, ExactNameWinsOverLongerName) {
  arguments args{"prog", "-alpha"};
  parse(args);
  EXPECT_EQ(alpha, 1);
  EXPECT_EQ(alphaout, std::nullopt);
}

// "alphao" is already longer than "alpha", so "alphaout" is the one name it can begin.
TEST_F(AnymapSharedPrefix, UniquePrefixPicksLongerName) {
  arguments args{"prog", "--alphao=v"};
  parse(args);
  EXPECT_EQ(alpha, 0);
  EXPECT_EQ(alphaout, "v");
}

// The letter 'a' begins both "alpha" and "alphaout", which would be ambiguous, yet it sets beta
// because a matching short letter is settled first. Both words are taken out, leaving a count of 1
// for the program name.
TEST_F(AnymapSharedPrefix, ShortLetterBeatsPrefixes) {
  arguments args{"prog", "-a", "-x"};
  parse(args);
  EXPECT_EQ(beta, 1);
  EXPECT_EQ(alpha, 1);
  EXPECT_EQ(args.count, 1);
}

TEST_F(AnymapSharedPrefix, AmbiguousPrefixNamesCandidates) {
  // The name has to be set before the failing parse, as the error message starts with it.
  start();
  arguments args{"prog", "-al"};
  // The parse runs in the child, so args here stays as it was. Both candidates must be named, in
  // table order; the text between and after them is left open.
  EXPECT_EXIT(parse(args), ExitedWithCode(1), "^tool: option '-al' is ambiguous .*'-alpha'.*'-alphaout'");
}

TEST(AnymapOptions, TableEndsAtFirstEndEntry) {
  start();
  int early = 0;
  int late = 0;
  // The marker in the middle carries a letter, a name and a destination of its own, and the real
  // "late" entry comes after it. Neither may be found by a search that starts at the top.
  const std::vector<option_entry> table{
      {0, "early", OPTION_FLAG, &early, 0},
      {'l', "late", OPTION_END, &late, 99},  // an end marker's other fields are not read
      {0, "late", OPTION_FLAG, &late, 0},
  };

  arguments args{"prog", "-early"};
  optParseOptions(&args.count, args.argv(), table, 0);
  EXPECT_EQ(early, 1);
  // "-late" would match the entry behind the marker, and "-l" the marker's own letter.
  for (const char* option : {"-late", "-l"}) {
    arguments after_end{"prog", option};
    EXPECT_EXIT(optParseOptions(&after_end.count, after_end.argv(), table, 0), ExitedWithCode(1),
                "^tool: unrecognized option '" + std::string(option) + "'; try 'tool --help'\n$");
  }
  EXPECT_EQ(late, 0);

  // Without an end marker the span's end closes the table.
  arguments unended{"prog", "-late"};
  // Skipping two entries leaves the last one alone, with no marker after it, and now the same
  // option is accepted.
  optParseOptions(&unended.count, unended.argv(), std::span(table).subspan(2), 0);
  EXPECT_EQ(late, 1);
}

struct error_case {
  std::vector<std::string> given;
  // A regular expression for what the child writes to standard error, so brackets and dots that
  // stand for themselves need escaping.
  const char* message;
};

TEST(AnymapOptions, ErrorsNameTheOptionAsWritten) {
  start();
  // The reported name keeps its dashes and stops at the '=': "--foo=bar" is reported as '--foo'
  // and "-=x" as '-'. At most two dashes are taken off, so a third makes the name unknown. For a
  // flag even an empty value, as in "-v=", counts as a value, while a text with no '=' and no next
  // word lacks one.
  const std::vector<error_case> cases = {
      {{"-foo"}, "^tool: unrecognized option '-foo'; try 'tool --help'\n$"},
      {{"file", "--foo=bar"}, "^tool: unrecognized option '--foo'; try 'tool --help'\n$"},
      {{"---verbose"}, "^tool: unrecognized option '---verbose'; try 'tool --help'\n$"},
      {{"-=x"}, "^tool: unrecognized option '-'; try 'tool --help'\n$"},
      {{"-verbose=1"}, "^tool: option '-verbose' does not take a value\n$"},
      {{"-v="}, "^tool: option '-v' does not take a value\n$"},
      {{"-alphaout"}, "^tool: option '-alphaout' needs a value\n$"},
      {{"x", "--alph"}, "^tool: option '--alph' needs a value\n$"},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(joined(c.given));
    arguments args(with_program(c.given));
    settings s;
    EXPECT_EXIT(optParseOptions(&args.count, args.argv(), s.table(), 0), ExitedWithCode(1), c.message);
  }
}

// The pointer to help names the program as it was handed to the library.
TEST(AnymapOptions, UnrecognizedPointsToHelpOfTheNamedProgram) {
  start("conv");
  arguments args{"/bin/tool", "--foo"};
  settings s;
  EXPECT_EXIT(optParseOptions(&args.count, args.argv(), s.table(), 0), ExitedWithCode(1),
              "^conv: unrecognized option '--foo'; try 'conv --help'\n$");
}

// ---- start-up and messages ---------------------------------------------------

const pm_about about{"usage: tool [options] [file]\n", "1.2.3", "tool"};

TEST(AnymapInit, HelpAndVersionPrintAndExit) {
  // The first of the two options to appear decides, so "--help" ahead of "-version" prints the
  // usage. Operands and other options before it are passed over: "-v" is not taken for the
  // version.
  const std::vector<error_case> cases = {
      {{"-help"}, "^usage: tool \\[options\\] \\[file\\]\n$"},
      {{"x", "--help", "-version"}, "^usage: tool \\[options\\] \\[file\\]\n$"},
      {{"--version"}, "^tool 1\\.2\\.3\n$"},
      {{"-v", "-version"}, "^tool 1\\.2\\.3\n$"},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(joined(c.given));
    // argv[0] differs from the name in about, and the version line must show the latter. Inside
    // the child the redirection has to come before pnm_init, which prints and exits; status 3
    // would mean that it had returned.
    arguments args(with_program(c.given, "/opt/bin/other"));
    // Standard output goes to standard error, where the death test reads it.
    EXPECT_EXIT(
        {
          dup2(STDERR_FILENO, STDOUT_FILENO);
          pnm_init(&args.count, args.argv(), about);
          std::exit(3);
        },
        ExitedWithCode(0), c.message);
  }
}

TEST(AnymapInit, HelpOrVersionWithAValueIsAnError) {
  // An '=' turns either option into an error even when nothing follows it. The first such word
  // decides: "-version=a=b" fails although a proper "--help" comes after it, and its name ends at
  // the first '='.
  const std::vector<error_case> cases = {
      {{"--help=x"}, "^tool: option '--help' does not take a value\n$"},
      {{"-help="}, "^tool: option '-help' does not take a value\n$"},
      {{"in.rle", "--version=2"}, "^tool: option '--version' does not take a value\n$"},
      {{"-version=a=b", "--help"}, "^tool: option '-version' does not take a value\n$"},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(joined(c.given));
    arguments args(with_program(c.given));
    EXPECT_EXIT(
        {
          dup2(STDERR_FILENO, STDOUT_FILENO);  // so that usage printed by mistake shows
          pnm_init(&args.count, args.argv(), about);
          std::exit(3);
        },
        ExitedWithCode(1), c.message);
  }
}

// Run in a child: a wrongly taken --help would end the test with status 0.
TEST(AnymapInit, LeavesOtherArgumentsAlone) {
  // At start-up the two names must be written in full, unlike in optParseOptions: longer words,
  // prefixes such as "--vers" and single letters stay where they are. After "--" even an exact
  // "--help" is an ordinary argument, and the "--" itself is left for the option parser to find.
  const std::vector<std::string> given{"--helpme", "-h", "-he",    "--vers",   "--helpme=x",
                                       "-v=1",     "--", "--help", "-version", "--help=x"};
  // The comparison is made inside the child, where args was processed. Status 3 means all words
  // are still there in order, 4 that some changed, and 0 or 1 that pnm_init ended the process
  // itself.
  arguments args(with_program(given, "./tool"));
  EXPECT_EXIT(
      {
        pnm_init(&args.count, args.argv(), about);
        std::exit(args.rest() == given ? 3 : 4);
      },
      ExitedWithCode(3), "");
}

TEST(AnymapMessages, PrefixTheNameHandedIn) {
  start("./build/dir/tool");  // as given: the library makes nothing of it
  EXPECT_EXIT(pm_error("here"), ExitedWithCode(1), "^\\./build/dir/tool: here\n$");
  // A further start replaces the former name, as the prefix of the next message shows.
  start();
  EXPECT_EXIT(pm_error("bad %s %d", "thing", 42), ExitedWithCode(1), "^tool: bad thing 42\n$");
  // A message that brings its own line break gets no second one; the others have one added.
  EXPECT_EXIT(pm_error("ends in a newline\n"), ExitedWithCode(1), "^tool: ends in a newline\n$");
  // pm_message returns to its caller, unlike pm_error, so the second note and the exit with status
  // 3 are reached. Both lines carry the prefix.
  EXPECT_EXIT(
      {
        pm_message("note %u", 5u);
        pm_message("again");
        std::exit(3);
      },
      ExitedWithCode(3), "^tool: note 5\ntool: again\n$");
}

TEST(AnymapMessages, FixedNameBeforeStartOrWhenNoneIsGiven) {
  // A child that runs this test alone, so that no earlier test has started
  // the library.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(pm_error("early"), ExitedWithCode(1), "^program: early\n$");
  // The children of the checks below run the test body again from its top, so they pass through
  // this call too. An empty name falls back to the same fixed word as no start at all.
  start("");
  EXPECT_EXIT(pm_error("nameless"), ExitedWithCode(1), "^program: nameless\n$");
  // argv[0] is not used as a substitute for the empty name: the version line begins with the fixed
  // word.
  arguments args{"/bin/tool", "--version"};
  EXPECT_EXIT(
      {
        std::fflush(stdout);  // the child's own start-up line stays where it was
        dup2(STDERR_FILENO, STDOUT_FILENO);
        pnm_init(&args.count, args.argv(), {"", "1.0", ""});
      },
      ExitedWithCode(0), "^program 1\\.0\n$");
}

// ---- files ---------------------------------------------------------------

TEST(AnymapFiles, OpenFailureNamesFileAndReason) {
  // The folder is absent, so opening for writing fails for the same reason as for reading,
  // although it would otherwise create the file.
  start();
  EXPECT_EXIT(pm_openr("/nonexistent/x.rle"), ExitedWithCode(1),
              "^tool: cannot open '/nonexistent/x.rle' for reading: No such file or directory\n$");
  EXPECT_EXIT(pm_openw("/nonexistent/a.pgm"), ExitedWithCode(1),
              "^tool: cannot open '/nonexistent/a.pgm' for writing: No such file or directory\n$");
}

TEST(AnymapFiles, WrittenFileReadsBack) {
  const std::string path = testing::TempDir() + "anymap_test_roundtrip.pgm";
  FILE* out = pm_openw(path.c_str());
  EXPECT_EQ(pgm_writepgminit(out, 2, 1, 255, 0), 0);
  EXPECT_EQ(pgm_writepgmrow(out, gray_row{65, 66}, 2, 255, 0), 0);
  // Thirteen bytes may still be in the stream's buffer; closing brings them to the file before it
  // is opened again.
  EXPECT_EQ(pm_close(out).error, 0);

  FILE* in = pm_openr(path.c_str());
  std::string text(32, '\0');
  // fread fills the 32 bytes first and its result then cuts the text to what was read: 11 bytes of
  // header and 2 samples make 13.
  text.resize(std::fread(text.data(), 1, text.size(), in));
  EXPECT_EQ(pm_close(in).error, 0);
  std::remove(path.c_str());
  EXPECT_EQ(text, "P5\n2 1\n255\nAB");
}

// A stream whose writes fail with `error` after the first `succeeding`
// ones, counting every write it is asked for; unbuffered, so that each
// write of the library is one write here.
class failing_stream {
 public:
  failing_stream(int error, int succeeding) : error_(error), succeeding_(succeeding) {
    // The stream keeps this address as its cookie and hands it to write, so the object must not be
    // copied or moved. The null entries are the read, seek and close functions, which a stream
    // that just counts writes does not need.
    stream_ = fopencookie(this, "w", {nullptr, write, nullptr, nullptr});
    // Has to come before the first operation on the stream.
    std::setvbuf(stream_, nullptr, _IONBF, 0);
  }
  ~failing_stream() { std::fclose(stream_); }
  failing_stream(const failing_stream&) = delete;
  failing_stream& operator=(const failing_stream&) = delete;

  FILE* get() const { return stream_; }
  int writes() const { return writes_; }

 private:
  // Static, since the stream calls it as a plain C function; the object comes back through the
  // cookie.
  static ssize_t write(void* cookie, const char*, std::size_t size) {
    auto* self = static_cast<failing_stream*>(cookie);
    // The counter rises for failing calls as well. With succeeding_ at 1 the first call compares 0
    // < 1 and succeeds, the second compares 1 < 1 and fails, and writes() then gives 2.
    if (self->writes_++ < self->succeeding_) return static_cast<ssize_t>(size);
    // This is the value the tests expect the library's writers to return.
    errno = self->error_;
    return 0;  // a failure, for a cookie stream
  }

  int error_;
  int succeeding_;
  int writes_ = 0;
  FILE* stream_;
};

// Every writer, with a row that takes several writes in every form.
struct writer_case {
  const char* name;
  // Both functions return what the writer returned: 0, or the errno value of the failed write.
  std::function<int(FILE*)> header;
  std::function<int(FILE*)> row;
};

std::vector<writer_case> writers() {
  // Wide enough for several writes in each form: a raw PGM row takes 70000 bytes, a PPM row with
  // two-byte samples 420000 and a PAM row of depth two 140000. The height of 50 appears in the
  // headers alone.
  constexpr int cols = 70000;
  return {
      {"raw PGM", [](FILE* f) { return pgm_writepgminit(f, cols, 50, 255, 0); },
       [](FILE* f) { return pgm_writepgmrow(f, gray_row(cols, 1), cols, 255, 0); }},
      {"plain PGM", [](FILE* f) { return pgm_writepgminit(f, cols, 50, 255, 1); },
       [](FILE* f) { return pgm_writepgmrow(f, gray_row(cols, 1), cols, 255, 1); }},
      {"raw PPM", [](FILE* f) { return ppm_writeppminit(f, cols, 50, 65535, 0); },
       [](FILE* f) { return ppm_writeppmrow(f, pixel_row(cols), cols, 65535, 0); }},
      {"plain PPM", [](FILE* f) { return ppm_writeppminit(f, cols, 50, 255, 1); },
       [](FILE* f) { return ppm_writeppmrow(f, pixel_row(cols), cols, 255, 1); }},
      {"PAM", [](FILE* f) { return pam_writepaminit(f, cols, 50, 2, 255, "GRAYSCALE_ALPHA"); },
       [](FILE* f) { return pam_writepamrow(f, gray_row(2 * cols), cols, 2, 255); }},
  };
}

// A failed write comes back to the caller, the process going on, with that
// write's own reason; no write follows it, so that a full disk does not
// cost the formatting of the rest of the row.
TEST(AnymapFiles, WritersReturnTheFirstFailure) {
  for (const writer_case& c : writers()) {
    SCOPED_TRACE(c.name);
    // Nothing succeeds, so the header's first write fails and must not be tried again.
    const failing_stream full_at_header(EDQUOT, 0);
    EXPECT_EQ(c.header(full_at_header.get()), EDQUOT);
    EXPECT_EQ(full_at_header.writes(), 1);

    // The one write that succeeds is used up by the header, which shows that a header is a single
    // write. The row's first write then fails, and a total of 2 means that the row stopped there.
    const failing_stream full_at_row(ENOSPC, 1);
    EXPECT_EQ(c.header(full_at_row.get()), 0);
    EXPECT_EQ(c.row(full_at_row.get()), ENOSPC);
    EXPECT_EQ(full_at_row.writes(), 2);

    const failing_stream fine(ENOSPC, 1000);
    EXPECT_EQ(c.header(fine.get()), 0);
    EXPECT_EQ(c.row(fine.get()), 0);
    EXPECT_GT(fine.writes(), 2);  // the row did take several writes
  }
}

// Ignores SIGPIPE while it lives, as a program that handles its own write
// failures does.
class sigpipe_ignored {
 public:
  sigpipe_ignored() {
    // Zeroed first, so that no flags are set; the handler is then the one field that needs a
    // value.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // Keeps the former action so that the destructor can put it back. With the default action,
    // writing to a pipe without a reader would kill the test process before fwrite could report
    // EPIPE.
    sigaction(SIGPIPE, &ignore, &saved_);
  }
  ~sigpipe_ignored() { sigaction(SIGPIPE, &saved_, nullptr); }
  sigpipe_ignored(const sigpipe_ignored&) = delete;
  sigpipe_ignored& operator=(const sigpipe_ignored&) = delete;

 private:
  struct sigaction saved_ {};
};

// Output to a pipe whose reader has gone, and to a full disk, both when
// fwrite fails and when only the flush of pm_close does.
TEST(AnymapFiles, LostOutputIsReturned) {
  // Declared first and so destroyed last, after every write to the pipe, including a flush made
  // while closing.
  const sigpipe_ignored ignored;
  std::array<int, 2> ends{};
  ASSERT_EQ(pipe(ends.data()), 0);
  // With the reading end closed before anything is written, a write to the pipe fails at once
  // instead of filling it.
  close(ends[0]);
  FILE* pipe_out = fdopen(ends[1], "w");
  ASSERT_NE(pipe_out, nullptr);
  // 200000 bytes do not fit in the stream's buffer, so the failure shows up during this call
  // rather than at the close.
  EXPECT_EQ(pgm_writepgmrow(pipe_out, gray_row(200000, 1), 200000, 255, 0), EPIPE);
  // The stream keeps its error flag after the failed row, so closing must report a failure as
  // well.
  EXPECT_NE(pm_close(pipe_out).error, 0);

  // This device can be opened like a file but fails every write with ENOSPC.
  FILE* full = pm_openw("/dev/full");
  EXPECT_EQ(pgm_writepgmrow(full, gray_row(200000, 1), 200000, 255, 0), ENOSPC);
  EXPECT_NE(pm_close(full).error, 0);

  full = pm_openw("/dev/full");
  EXPECT_EQ(pm_writebytes(full, std::vector<uint8_t>(200000)), ENOSPC);
  EXPECT_NE(pm_close(full).error, 0);

  full = pm_openw("/dev/full");
  EXPECT_EQ(ppm_writeppminit(full, 1, 1, 255, 1), 0);  // stays in the buffer
  // The header went into the buffer without an error, so the flush is the first to meet the full
  // device and has to give the reason.
  EXPECT_EQ(pm_flush(full), ENOSPC);
  EXPECT_NE(pm_close(full).error, 0);
}

// pm_close's status as a pair that a failed expectation prints.
std::pair<int, pm_failed_step> closed(FILE* stream) {
  const pm_close_status status = pm_close(stream);
  return {status.error, status.step};
}

// pm_close gives the failure of its own flush; an error flag it cannot
// explain is reported as such, not with whatever errno holds by then.
TEST(AnymapFiles, CloseGivesItsOwnReason) {
  FILE* out = pm_openw("/dev/full");
  EXPECT_EQ(pgm_writepgminit(out, 2, 1, 255, 0), 0);  // both stay in the buffer
  EXPECT_EQ(pgm_writepgmrow(out, gray_row{1, 2}, 2, 255, 0), 0);
  // A stale value that must not be reported: the 13 buffered bytes fail with ENOSPC in the flush
  // made by pm_close.
  errno = EACCES;
  EXPECT_EQ(closed(out), std::pair(ENOSPC, PM_WRITING));

  out = pm_openw("/dev/null");
  std::fgetc(out);  // reading a stream opened for writing sets its error flag
  // The flag does not record why it was set, and errno now names an unrelated reason. pm_close
  // must answer with the general EIO, and with the writing step because the stream was opened for
  // writing.
  errno = ENOSPC;
  EXPECT_EQ(closed(out), std::pair(EIO, PM_WRITING));

  // Opening a folder for reading succeeds; it is the first read that fails.
  FILE* in = pm_openr("/");
  EXPECT_EQ(std::fgetc(in), EOF);  // a folder cannot be read: the error flag
  errno = ENOSPC;
  EXPECT_EQ(closed(in), std::pair(EIO, PM_READING));

  in = pm_openr("/dev/null");
  // The descriptor is taken away beneath the stream. No read or write has failed, so the step is
  // the closing, with the EBADF that closing a descriptor twice gives.
  close(fileno(in));  // the close itself fails
  EXPECT_EQ(closed(in), std::pair(EBADF, PM_CLOSING));
}

// The message a program gives for each failure pm_close or a writer
// reports, and the names of the streams in it.
TEST(AnymapFiles, StreamErrorMessages) {
  start();
  EXPECT_EQ(pm_stream_name(stdout), "standard output");
  EXPECT_EQ(pm_stream_name(stdin), "standard input");
  FILE* full = pm_openw("/dev/full");
  EXPECT_EQ(pm_stream_name(full), "/dev/full");
  // Nothing was written, so there is no flush that could fail, even on this device.
  EXPECT_EQ(pm_close(full).error, 0);

  // The step selects the verb in the message and the error number its reason. The stream is
  // already closed by then; the function needs just the name.
  const struct {
    pm_failed_step step;
    int error;
    const char* message;
  } cases[] = {
      {PM_WRITING, ENOSPC, "^tool: error writing /dev/full: No space left on device\n$"},
      {PM_READING, EIO, "^tool: error reading /dev/full: Input/output error\n$"},
      {PM_CLOSING, EBADF, "^tool: error closing /dev/full: Bad file descriptor\n$"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(pm_stream_error("/dev/full", c.step, c.error), ExitedWithCode(1), c.message);
  }
}

// ---- PPM and PGM ---------------------------------------------------------

// An in-memory stream whose bytes can be inspected.
class memory_stream {
 public:
  // The stream stores the buffer's address and length through these two pointers. Both members are
  // declared before stream_, so their initializers have run by then and cannot overwrite what was
  // stored.
  memory_stream() : stream_(open_memstream(&data_, &size_)) {}
  ~memory_stream() {
    // The stream is closed first because it still uses the buffer until then; afterwards the
    // buffer is the caller's to free.
    std::fclose(stream_);
    std::free(data_);
  }
  memory_stream(const memory_stream&) = delete;
  memory_stream& operator=(const memory_stream&) = delete;

  FILE* get() const { return stream_; }
  std::string bytes() {
    // data_ and size_ are up to date only after a flush, and a later write may move the buffer,
    // hence the copy. The length is passed along because raw samples may contain zero bytes.
    std::fflush(stream_);
    return {data_, size_};
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  FILE* stream_;
};

std::string bytes_of(std::initializer_list<int> values) {
  std::string text;
  // Appends single characters, so that zeros are kept, where a string literal would end at the
  // first one. 255 becomes the byte 0xFF.
  for (int v : values) text += static_cast<char>(v);
  return text;
}

// The last argument chooses the form: 0 gives P6 or P5, 1 gives P3 or P2. An image of width 0 is a
// valid header.
TEST(AnymapHeaders, RawAndPlainMagic) {
  memory_stream out;
  EXPECT_EQ(ppm_writeppminit(out.get(), 3, 2, 255, 0), 0);
  EXPECT_EQ(pgm_writepgminit(out.get(), 0, 7, 65535, 0), 0);
  EXPECT_EQ(ppm_writeppminit(out.get(), 1, 1, 1, 1), 0);
  EXPECT_EQ(pgm_writepgminit(out.get(), 640, 480, 255, 1), 0);
  EXPECT_EQ(out.bytes(), "P6\n3 2\n255\nP5\n0 7\n65535\nP3\n1 1\n1\nP2\n640 480\n255\n");
}

struct raw_case {
  const char* name;
  gray maxval;
  std::string expected;
};

TEST(AnymapRawRows, SampleWidthFollowsMaxval) {
  // The maxval sets the width of a sample but does not scale it: 128 is the byte 128 at maxval 255
  // and the bytes 0, 128 at 256.
  const pixel_row pixels{{1, 2, 3}, {255, 0, 128}, {9, 9, 9}};
  const gray_row grays{0, 7, 255};
  const std::vector<raw_case> ppm_cases = {
      {"one byte", 255, bytes_of({1, 2, 3, 255, 0, 128})},
      {"two bytes from 256", 256, bytes_of({0, 1, 0, 2, 0, 3, 0, 255, 0, 0, 0, 128})},
  };
  for (const raw_case& c : ppm_cases) {
    SCOPED_TRACE(c.name);
    memory_stream out;
    EXPECT_EQ(ppm_writeppmrow(out.get(), pixels, 2, c.maxval, 0), 0);  // the third pixel is beyond cols
    EXPECT_EQ(out.bytes(), c.expected);
  }
  const std::vector<raw_case> pgm_cases = {
      {"one byte", 255, bytes_of({0, 7, 255})},
      {"two bytes", 65535, bytes_of({0, 0, 0, 7, 0, 255})},
  };
  for (const raw_case& c : pgm_cases) {
    SCOPED_TRACE(c.name);
    memory_stream out;
    EXPECT_EQ(pgm_writepgmrow(out.get(), grays, 3, c.maxval, 0), 0);
    EXPECT_EQ(out.bytes(), c.expected);
  }
}

// Both bytes of a sample matter here, so a swapped pair is noticed: 0x1234 must come out as 0x12,
// 0x34.
TEST(AnymapRawRows, TwoByteSamplesAreBigEndian) {
  memory_stream out;
  EXPECT_EQ(ppm_writeppmrow(out.get(), pixel_row{{0x1234, 0xABCD, 0x00FF}}, 1, 65535, 0), 0);
  EXPECT_EQ(pgm_writepgmrow(out.get(), gray_row{0xFFFF, 0x0100}, 2, 65535, 0), 0);
  EXPECT_EQ(out.bytes(), bytes_of({0x12, 0x34, 0xAB, 0xCD, 0x00, 0xFF, 0xFF, 0xFF, 0x01, 0x00}));
}

// Rows longer than any internal buffer must come out whole and in order.
TEST(AnymapRawRows, LongRowsKeepEverySample) {
  for (const gray maxval : {gray{255}, gray{65535}}) {
    SCOPED_TRACE(maxval);
    const std::size_t width = 70001;
    pixel_row pixels(width);
    gray_row grays(width);
    for (std::size_t i = 0; i < width; ++i) {
      // The red values repeat every 251 pixels, which no power of two is a multiple of, so a lost
      // or repeated block of such a size would shift them. The channels differ, so a mix-up among
      // them shows too.
      pixels[i] = {gray(i % 251), gray(i * 7 % maxval), gray((i >> 3) % maxval)};
      grays[i] = gray(i * 13 % maxval);
    }
    const std::size_t size = maxval < 256 ? 1 : 2;
    // Reads sample k from raw bytes: with two bytes per sample, k = 3 takes bytes 6 and 7, the
    // high one first. The cast to unsigned char keeps 0xFF from turning into -1 where char is
    // signed.
    auto sample_at = [&](const std::string& bytes, std::size_t k) {
      const auto byte = [&](std::size_t j) { return static_cast<unsigned char>(bytes[j]); };
      return size == 1 ? gray(byte(k)) : gray(byte(2 * k) << 8 | byte(2 * k + 1));
    };

    memory_stream ppm;
    EXPECT_EQ(ppm_writeppmrow(ppm.get(), pixels, int(width), maxval, 0), 0);
    const std::string ppm_bytes = ppm.bytes();
    // An assertion, not an expectation: the loop below indexes bytes by pixel number and would run
    // past a short text.
    ASSERT_EQ(ppm_bytes.size(), 3 * width * size);
    for (std::size_t i = 0; i < width; ++i) {
      ASSERT_EQ(sample_at(ppm_bytes, 3 * i), pixels[i].r) << i;
      ASSERT_EQ(sample_at(ppm_bytes, 3 * i + 1), pixels[i].g) << i;
      ASSERT_EQ(sample_at(ppm_bytes, 3 * i + 2), pixels[i].b) << i;
    }

    memory_stream pgm;
    EXPECT_EQ(pgm_writepgmrow(pgm.get(), grays, int(width), maxval, 0), 0);
    const std::string pgm_bytes = pgm.bytes();
    ASSERT_EQ(pgm_bytes.size(), width * size);
    for (std::size_t i = 0; i < width; ++i) ASSERT_EQ(sample_at(pgm_bytes, i), grays[i]) << i;
  }
}

TEST(AnymapPlainRows, SmallRowsExactText) {
  memory_stream out;
  EXPECT_EQ(ppm_writeppmrow(out.get(), pixel_row{{1, 2, 3}, {255, 0, 128}}, 2, 255, 1), 0);
  EXPECT_EQ(pgm_writepgmrow(out.get(), gray_row{0, 7, 255}, 3, 255, 1), 0);
  // Three samples but two columns: the extra one is left out, as in the raw form.
  EXPECT_EQ(pgm_writepgmrow(out.get(), gray_row{10, 20, 30}, 2, 255, 1), 0);
  // The values lie at both ends of the three, four and five digit numbers.
  EXPECT_EQ(pgm_writepgmrow(out.get(), gray_row{256, 999, 1000, 9999, 10000, 65535}, 6, 65535, 1), 0);
  EXPECT_EQ(out.bytes(),
            "1 2 3 255 0 128\n"
            "0 7 255\n"
            "10 20\n"
            "256 999 1000 9999 10000 65535\n");
}

// In the plain form even an empty row ends with its line break; in the raw form nothing separates
// rows, so nothing is written.
TEST(AnymapPlainRows, WidthZeroIsAnEmptyLine) {
  memory_stream plain;
  EXPECT_EQ(ppm_writeppmrow(plain.get(), pixel_row{}, 0, 255, 1), 0);
  EXPECT_EQ(pgm_writepgmrow(plain.get(), gray_row{}, 0, 255, 1), 0);
  EXPECT_EQ(plain.bytes(), "\n\n");
  memory_stream raw;
  EXPECT_EQ(ppm_writeppmrow(raw.get(), pixel_row{}, 0, 255, 0), 0);
  EXPECT_EQ(pgm_writepgmrow(raw.get(), gray_row{}, 0, 255, 0), 0);
  EXPECT_EQ(raw.bytes(), "");
}

// A line may reach exactly 70 characters; the next token starts a new one.
TEST(AnymapPlainRows, BreaksBeforeTheSeventyFirstCharacter) {
  // 34 one-digit tokens and 33 blanks make 67 characters, and " 10" makes 70;
  // twice, so that a broken line is counted afresh.
  gray_row row;
  std::string full;
  for (int i = 0; i < 34; ++i) full += "9 ";
  full += "10\n";
  for (int line = 0; line < 2; ++line) {
    row.insert(row.end(), 34, 9);
    row.push_back(10);
  }
  // One sample more than two full lines hold, so the second line has to break as well and a short
  // third one follows.
  row.push_back(1);
  memory_stream out;
  EXPECT_EQ(pgm_writepgmrow(out.get(), row, int(row.size()), 255, 1), 0);
  EXPECT_EQ(out.bytes(), full + full + "1\n");

  memory_stream wide;
  // An eighteenth token would need 67 + 4 = 71 characters, so the line ends after seventeen and
  // the other three go to the next.
  EXPECT_EQ(pgm_writepgmrow(wide.get(), gray_row(20, 255), 20, 255, 1), 0);
  std::string line;
  for (int i = 0; i < 17; ++i) line += i ? " 255" : "255";  // 17 * 4 - 1 = 67
  EXPECT_EQ(wide.bytes(), line + "\n255 255 255\n");
}

// Parses plain text back into samples, checking every line's length and blanks.
std::vector<gray> parse_plain(const std::string& text) {
  std::vector<gray> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // getline has removed the line break, so the limit covers the visible characters alone.
    EXPECT_LE(line.size(), 70u);
    EXPECT_EQ(line.find("  "), std::string::npos);
    EXPECT_NE(line.front(), ' ');
    EXPECT_NE(line.back(), ' ');
    std::istringstream tokens(line);
    unsigned long value = 0;
    while (tokens >> value) samples.push_back(gray(value));
  }
  // The loop would accept a last line that lacks its line break, so that is checked separately.
  EXPECT_EQ(text.back(), '\n');
  return samples;
}

TEST(AnymapPlainRows, LongRowsParseBack) {
  // Every two-byte value, so each formatting path is crossed, in a row far
  // longer than the output buffer.
  gray_row grays(65536);
  for (std::size_t i = 0; i < grays.size(); ++i) grays[i] = gray(i);
  memory_stream pgm;
  EXPECT_EQ(pgm_writepgmrow(pgm.get(), grays, int(grays.size()), 65535, 1), 0);
  EXPECT_EQ(parse_plain(pgm.bytes()), std::vector<gray>(grays.begin(), grays.end()));

  pixel_row pixels(30000);
  std::vector<gray> flat;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = {gray(i % 256), gray(i * 31 % 256), gray(255 - i % 256)};
    // Plain text knows no pixels, just samples in the order red, green, blue, and the comparison
    // needs the same flat order.
    flat.insert(flat.end(), {pixels[i].r, pixels[i].g, pixels[i].b});
  }
  memory_stream ppm;
  EXPECT_EQ(ppm_writeppmrow(ppm.get(), pixels, int(pixels.size()), 255, 1), 0);
  EXPECT_EQ(parse_plain(ppm.bytes()), flat);
}

// A failed write is returned to the caller, but a row shorter than the stated columns ends the
// program with status 1.
TEST(AnymapRows, ColumnsBeyondTheRowAreAnError) {
  start();
  memory_stream out;
  EXPECT_EXIT((void)pgm_writepgmrow(out.get(), gray_row(3), 4, 255, 0), ExitedWithCode(1),
              "^tool: .*4 columns");
  EXPECT_EXIT((void)ppm_writeppmrow(out.get(), pixel_row(2), 3, 255, 1), ExitedWithCode(1),
              "^tool: .*3 columns");
  // Five samples hold two tuples of depth two, not three.
  EXPECT_EXIT((void)pam_writepamrow(out.get(), gray_row(5), 3, 2, 255), ExitedWithCode(1),
              "^tool: cannot write 3 columns of depth 2 from a row of 5 samples\n$");
}

// ---- PAM -------------------------------------------------------------------

TEST(AnymapPam, HeaderLines) {
  memory_stream out;
  EXPECT_EQ(pam_writepaminit(out.get(), 3, 2, 4, 255, "RGB_ALPHA"), 0);
  EXPECT_EQ(pam_writepaminit(out.get(), 0, 7, 2, 65535, "GRAYSCALE_ALPHA"), 0);
  EXPECT_EQ(out.bytes(),
            "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
            "P7\nWIDTH 0\nHEIGHT 7\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n");
}

struct pam_row_case {
  const char* name;
  gray_row samples;
  int cols;
  int depth;
  gray maxval;
  std::string expected;
};

TEST(AnymapPam, RowsInterleaveTuples) {
  // A row gives cols * depth samples: the first case writes 2 * 4 = 8 of its nine. Width again
  // follows the maxval, so 256 becomes the bytes 1, 0. With no columns nothing is written, though
  // the row holds samples.
  const std::vector<pam_row_case> cases = {
      {"one byte, depth 4",
       {1, 2, 3, 4, 255, 0, 128, 7, 9},
       2,
       4,
       255,
       bytes_of({1, 2, 3, 4, 255, 0, 128, 7})},
      {"one byte, depth 1", {5, 6, 7}, 3, 1, 7, bytes_of({5, 6, 7})},
      {"two bytes from 256", {0, 1, 256, 2}, 2, 2, 256, bytes_of({0, 0, 0, 1, 1, 0, 0, 2})},
      {"two bytes, big-endian",
       {0x1234, 0xABCD, 0xFFFF},
       1,
       3,
       65535,
       bytes_of({0x12, 0x34, 0xAB, 0xCD, 0xFF, 0xFF})},
      {"no columns", {1, 2}, 0, 2, 255, ""},
  };
  for (const pam_row_case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_stream out;
    EXPECT_EQ(pam_writepamrow(out.get(), c.samples, c.cols, c.depth, c.maxval), 0);
    EXPECT_EQ(out.bytes(), c.expected);
  }
}

// Rows longer than the internal buffer, in tuples that do not divide it.
TEST(AnymapPam, LongRowsKeepEverySample) {
  for (const gray maxval : {gray{255}, gray{65535}}) {
    SCOPED_TRACE(maxval);
    const int cols = 30001;
    const int depth = 3;
    gray_row samples(static_cast<std::size_t>(cols * depth));
    // The remainder is taken by maxval + 1, so the largest permitted sample occurs as well.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = gray(i * 7 % (maxval + 1));
    memory_stream out;
    EXPECT_EQ(pam_writepamrow(out.get(), samples, cols, depth, maxval), 0);
    const std::string bytes = out.bytes();
    const std::size_t size = maxval < 256 ? 1 : 2;
    // Stops the test before the loop reads beyond a text that is too short.
    ASSERT_EQ(bytes.size(), samples.size() * size);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto byte = [&](std::size_t j) { return static_cast<unsigned char>(bytes[j]); };
      const gray got = size == 1 ? gray(byte(i)) : gray(byte(2 * i) << 8 | byte(2 * i + 1));
      ASSERT_EQ(got, samples[i]) << i;
    }
  }
}

// Whole images of every kind, one after another in one stream, as the strict
// checker reads them.
TEST(AnymapPam, ImagesReadBackStrictly) {
  // Two rows of two pixels with four samples each, so first(8) and subspan(8) are the rows.
  const gray_row rgba{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255};
  const gray_row gray_alpha{0, 1000, 999, 0};
  const gray_row grays{0, 7, 255, 1, 2, 3};
  const pixel_row pixels{{65535, 0, 1}, {256, 255, 4}};
  memory_stream out;
  EXPECT_EQ(pam_writepaminit(out.get(), 2, 2, 4, 255, "RGB_ALPHA"), 0);
  // All rows of an image must be written before the next header: nothing but the header's sizes
  // tells the reader where the samples end.
  EXPECT_EQ(pam_writepamrow(out.get(), std::span(rgba).first(8), 2, 4, 255), 0);
  EXPECT_EQ(pam_writepamrow(out.get(), std::span(rgba).subspan(8), 2, 4, 255), 0);
  EXPECT_EQ(pgm_writepgminit(out.get(), 3, 2, 255, 1), 0);
  EXPECT_EQ(pgm_writepgmrow(out.get(), std::span(grays).first(3), 3, 255, 1), 0);
  EXPECT_EQ(pgm_writepgmrow(out.get(), std::span(grays).subspan(3), 3, 255, 1), 0);
  EXPECT_EQ(ppm_writeppminit(out.get(), 2, 1, 65535, 0), 0);
  EXPECT_EQ(ppm_writeppmrow(out.get(), pixels, 2, 65535, 0), 0);
  EXPECT_EQ(pam_writepaminit(out.get(), 1, 2, 2, 1000, "GRAYSCALE_ALPHA"), 0);
  EXPECT_EQ(pam_writepamrow(out.get(), std::span(gray_alpha).first(2), 1, 2, 1000), 0);
  EXPECT_EQ(pam_writepamrow(out.get(), std::span(gray_alpha).subspan(2), 1, 2, 1000), 0);

  // The bytes are passed on as a pointer and a length, so this copy has to exist while they are
  // parsed.
  const std::string text = out.bytes();
  std::string error;
  const auto images =
      pnmcheck::parse_stream({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, &error);
  // Without a result there are no images to look at, so the test ends here and shows the checker's
  // reason.
  ASSERT_TRUE(images) << error;
  ASSERT_EQ(images->size(), 4u);
  const pnmcheck::image& first = (*images)[0];
  // The format is the digit of the magic number, so P7 gives '7'.
  EXPECT_EQ(first.format, '7');
  EXPECT_EQ(first.tupltype, "RGB_ALPHA");
  EXPECT_EQ(first.channels(), 4);
  EXPECT_EQ(first.samples, std::vector<std::uint32_t>(rgba.begin(), rgba.end()));
  EXPECT_EQ((*images)[1].format, '2');
  EXPECT_EQ((*images)[1].samples, std::vector<std::uint32_t>(grays.begin(), grays.end()));
  EXPECT_EQ((*images)[2].format, '6');
  // Pixels come back as a flat list of samples, red, green and blue in turn.
  EXPECT_EQ((*images)[2].samples, (std::vector<std::uint32_t>{65535, 0, 1, 256, 255, 4}));
  const pnmcheck::image& last = (*images)[3];
  EXPECT_EQ(last.tupltype, "GRAYSCALE_ALPHA");
  EXPECT_EQ(last.maxval, 1000);
  EXPECT_EQ(last.samples, std::vector<std::uint32_t>(gray_alpha.begin(), gray_alpha.end()));
}

TEST(AnymapPam, BadArgumentsAreErrors) {
  start();
  memory_stream out;
  // The calls are wrapped in functions so that they run later, inside the child of the death test.
  // A null tuple type is treated like an empty one. A line break in it would add a header line of
  // its own, here a second DEPTH, and a trailing blank is refused too; the quotes in the message
  // make it visible.
  const std::vector<std::pair<std::function<void()>, const char*>> cases = {
      {[&] { (void)pam_writepaminit(out.get(), -1, 2, 1, 255, "GRAYSCALE"); },
       "^tool: invalid image size -1 x 2\n$"},
      {[&] { (void)pam_writepaminit(out.get(), 1, 1, 0, 255, "GRAYSCALE"); }, "^tool: invalid depth 0\n$"},
      {[&] { (void)pam_writepaminit(out.get(), 1, 1, 1, 65536, "GRAYSCALE"); },
       "^tool: invalid maxval 65536\n$"},
      {[&] { (void)pam_writepaminit(out.get(), 1, 1, 1, 255, ""); }, "^tool: invalid tuple type ''\n$"},
      {[&] { (void)pam_writepaminit(out.get(), 1, 1, 1, 255, nullptr); }, "^tool: invalid tuple type ''\n$"},
      {[&] { (void)pam_writepaminit(out.get(), 1, 1, 1, 255, "RGB\nDEPTH 9"); }, "^tool: invalid tuple type"},
      {[&] { (void)pam_writepaminit(out.get(), 1, 1, 1, 255, "RGB "); },
       "^tool: invalid tuple type 'RGB '\n$"},
      {[&] { (void)pam_writepamrow(out.get(), gray_row(4), 2, -1, 255); }, "^tool: invalid depth -1\n$"},
      {[&] { (void)pam_writepamrow(out.get(), gray_row(4), -1, 2, 255); }, "^tool: cannot write -1 columns"},
      {[&] { (void)pam_writepamrow(out.get(), gray_row(4), 2, 2, 0); }, "^tool: invalid maxval 0\n$"},
  };
  for (const auto& [call, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EXIT(call(), ExitedWithCode(1), message);
  }
}

}  // namespace

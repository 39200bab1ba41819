// The image loop in-process, for what a subprocess cannot be made to meet:
// an input that fails midway through its data.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "anymap.h"
#include "front/images.h"
#include "front/output.h"
#include "rle_build.h"
#include "run.h"

namespace {

using bytes = std::vector<uint8_t>;

// A stream that hands out `data` up to `fail_at` and then fails, as a disk
// with a bad sector or a terminal that hung up does.
struct failing_input {
  std::span<const uint8_t> data;
  std::size_t fail_at = 0;
  std::size_t pos = 0;
};

ssize_t read_failing(void* cookie, char* buffer, std::size_t size) {
  auto& in = *static_cast<failing_input*>(cookie);
  if (in.pos >= in.fail_at) {
    errno = EIO;
    return -1;
  }
  const std::size_t n = std::min(size, in.fail_at - in.pos);
  std::memcpy(buffer, in.data.data() + in.pos, n);
  in.pos += n;
  return static_cast<ssize_t>(n);
}

// Converts `file` from a stream that fails after `fail_at` bytes, as the
// program does from its command line on, and ends the process with the
// run's status.
[[noreturn]] void convert_failing(const bytes& file, std::size_t fail_at) {
  failing_input source{file, fail_at};
  run_streams streams;
  streams.input = fopencookie(&source, "r", {read_failing, nullptr, nullptr, nullptr});
  streams.image = std::fopen("/dev/null", "w");
  int argc = 1;
  char name[] = "rleconv";
  char* argv[] = {name, nullptr};
  pnm_init(&argc, argv, {.program = "rleconv"});
  run = run_state{};
  run.options.input_path = "disk.rle";
  run.header = rle_hdr_init(nullptr);
  rle_names(run.header, "rleconv", "disk.rle", 0);
  const int status = convert_images(streams);
  close_streams(streams);
  std::exit(status);
}

// The located line says the read failed, and it is the only line: closing
// the input does not report the same failure again in other words.
TEST(ReadError, MidDataIsReportedWhereItStruck) {
  rlefix::header_spec s;
  s.xsize = 2;
  s.ysize = 3;
  const bytes file =
      rlefix::builder(s).set_color(0).byte_data({1, 2}).skip_lines(1).byte_data({3, 4}).eof().bytes();
  // The header takes 16 bytes, the bottom row 8.
  EXPECT_EXIT(convert_failing(file, 24), testing::ExitedWithCode(1),
              "^rleconv: disk.rle: damaged image data at input byte 24 \\(read error: Input/output error\\): "
              "the top 2 rows of the output are empty or incomplete\n$");
}

}  // namespace

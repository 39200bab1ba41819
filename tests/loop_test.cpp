// The image loop in-process, for what a subprocess cannot be made to meet:
// an input that fails midway through its data; and the libraries' output
// calls, which give a failed write back rather than end the process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "anymap.h"
#include "damage.h"
#include "front/images.h"
#include "front/output.h"
#include "image.h"
#include "png/writer.h"
#include "png_check.h"
#include "rle_build.h"
#include "rows/output_rows.h"
#include "rows/scanlines.h"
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
  run.options.input_path = "disk.rle";
  run.header = rle_hdr_init(nullptr);
  rle_names(run.header, "rleconv", "disk.rle", 0);
  const int status = convert_images(streams);
  close_streams(streams);
  std::exit(status);
}

// A gray 2x3 image: bottom row 1 2, the row above it 3 4, the top row
// empty; the header takes 16 bytes, the bottom row 8.
bytes two_rows_file() {
  rlefix::header_spec s;
  s.xsize = 2;
  s.ysize = 3;
  return rlefix::builder(s).set_color(0).byte_data({1, 2}).skip_lines(1).byte_data({3, 4}).eof().bytes();
}

std::ptrdiff_t read_failing_source(void* context, uint8_t* into, std::size_t room) {
  return read_failing(context, reinterpret_cast<char*>(into), room);
}

// An image read into the scanline store by the library alone, no run.
struct loaded_image {
  rle_header header = rle_hdr_init(nullptr);
  image_info image;
  scanline_allocation rows;
  ~loaded_image() { release_scanlines(header, rows.store); }
};

void load(loaded_image& loaded, failing_input& source) {
  loaded.header.source = rle_source_function(read_failing_source, &source);
  rle_names(loaded.header, "rleconv", "disk.rle", 0);
  ASSERT_EQ(rle_read_header(loaded.header), rle_status::ok);
  ASSERT_TRUE(describe_image(loaded.header, loaded.image));
  loaded.rows = allocate_scanlines(loaded.header, loaded.image.height);
  ASSERT_EQ(loaded.rows.failed, nullptr);
  load_scanlines(loaded.header, loaded.rows.store);
  rle_skip_image(loaded.header);
}

// The library locates the failed read and counts the rows it spoils; the
// rows it did read are written, the others empty.
TEST(ReadError, MidDataIsLocatedByTheLibrary) {
  const bytes file = two_rows_file();
  failing_input source{file, 24};
  loaded_image loaded;
  load(loaded, source);
  const rle_damage& damage = rle_damage_so_far(loaded.header);
  ASSERT_TRUE(damage.found);
  EXPECT_EQ(damage_line(loaded.header, damage),
            "damaged image data at input byte 24 (read error: Input/output error): "
            "the top 2 rows of the output are empty or incomplete");

  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  output_allocation rows = allocate_output_rows(output_row_lengths(loaded.image, {}));
  const raster_failure failure =
      write_gray_rows({loaded.image, false, 0}, loaded.rows.store, rows.rows, out, nullptr);
  std::fclose(out);
  const std::string written(text, size);
  std::free(text);
  EXPECT_EQ(failure.stream, nullptr);
  EXPECT_EQ(written, std::string("P5\n2 3\n255\n") + std::string(4, '\0') + "\x01\x02");
}

// A write that fails comes back with its stream and reason, for each
// writer and either stream, and nothing is written after it.
TEST(WriteError, TheRowWritersGiveItBack) {
  const bytes file = two_rows_file();
  failing_input source{file, file.size()};
  loaded_image loaded;
  load(loaded, source);
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IONBF, 0);
  FILE* null = std::fopen("/dev/null", "w");
  ASSERT_NE(null, nullptr);
  output_allocation rows =
      allocate_output_rows(output_row_lengths(loaded.image, {.pam = true, .image = true, .alpha = true}));
  output_allocation pnm_rows =
      allocate_output_rows(output_row_lengths(loaded.image, {.image = true, .alpha = true}));
  const raster_settings settings{loaded.image, false, 0};
  struct case_ {
    const char* name;
    raster_failure failure;
    FILE* expected;
  };
  const case_ cases[] = {
      {"image", write_gray_rows(settings, loaded.rows.store, pnm_rows.rows, full, null), full},
      {"alpha", write_gray_rows(settings, loaded.rows.store, pnm_rows.rows, null, full), full},
      {"pam", write_pam_rows(settings, loaded.rows.store, rows.rows, full), full},
      {"none", write_gray_rows(settings, loaded.rows.store, pnm_rows.rows, null, null), nullptr},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.failure.stream, c.expected);
    EXPECT_EQ(c.failure.error, c.expected != nullptr ? ENOSPC : 0);
  }
  std::fclose(full);
  std::fclose(null);
}

// A sink that keeps what it is handed, and fails from its `fail_from`th
// piece on.
struct kept_sink {
  std::vector<uint8_t> bytes;
  int pieces = 0;
  int fail_from = -1;
};

int keep(void* context, std::span<const uint8_t> piece) {
  auto& sink = *static_cast<kept_sink*>(context);
  if (sink.pieces++ == sink.fail_from) return EPIPE;
  sink.bytes.insert(sink.bytes.end(), piece.begin(), piece.end());
  return 0;
}

// The PNG encoder hands its bytes to the caller's sink, and a sink's
// failure comes back once, nothing handed to it after.
TEST(PngSink, GetsThePngAndGivesBackItsFailure) {
  const bytes file = two_rows_file();
  failing_input source{file, file.size()};
  loaded_image loaded;
  load(loaded, source);
  const png_settings settings{loaded.image, false, false, kPngDefaultLevel};
  const std::vector<png_note> notes{{"Title", "two rows", false}};

  kept_sink whole;
  const png_result written = write_image_png(settings, loaded.rows.store, {keep, &whole}, notes);
  EXPECT_EQ(written.write_error, 0);
  EXPECT_FALSE(written.out_of_memory);
  EXPECT_EQ(written.failure, "");
  const auto png = pngcheck::parse(whole.bytes);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->samples, (std::vector<uint8_t>{0, 0, 3, 4, 1, 2}));
  ASSERT_EQ(png->texts.size(), 1u);

  kept_sink failing;
  failing.fail_from = 1;
  const png_result failed = write_alpha_png(settings, loaded.rows.store, {keep, &failing}, notes);
  EXPECT_EQ(failed.write_error, EPIPE);
  EXPECT_EQ(failing.bytes.size(), 8u);  // the signature, handed over before the failure
  EXPECT_EQ(failing.pieces, 2);         // nothing more after the failure, though libpng went on
}

// The located line says the read failed, and it is the only line: closing
// the input does not report the same failure again in other words. Run in a
// child, the only place anything of this test program touches the run.
TEST(ReadError, MidDataIsReportedWhereItStruck) {
  const bytes file = two_rows_file();
  EXPECT_EXIT(convert_failing(file, 24), testing::ExitedWithCode(1),
              "^rleconv: disk.rle: damaged image data at input byte 24 \\(read error: Input/output error\\): "
              "the top 2 rows of the output are empty or incomplete\n$");
}

}  // namespace

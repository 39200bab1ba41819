#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "anymap/raster.h"

// The streams of a run. `image` and `alpha` may be null; the alpha file is
// opened only once an image is about to be written. The header reports and
// progress lines go to `report`.
struct run_streams {
  FILE* input = nullptr;
  FILE* image = nullptr;
  FILE* alpha = nullptr;
  // The alpha file's buffer, had before the file is opened: the file is not
  // emptied for an image whose output cannot be had.
  std::vector<char> alpha_buffer;
  FILE* report = stderr;
  // Control characters in the report's texts are shown, not sent: a file's
  // comment must not drive the terminal.
  bool report_to_terminal = false;
};

// Whether the run's output format can hold the image in run.image, and the
// memory it needs to be written in that format besides the scanline store
// and the output rows can be had; if not, says so in one line that begins
// with `about` (what messages about the image begin with).
bool output_can_hold(const std::string& about, const run_streams& streams);

// Writes the image in run.image, loaded into `store`, headers and rows,
// through `rows` (from allocate_output_rows): the alpha image's to `alpha`,
// the image's to `image` (either may be null). The progress line goes to
// the report first, at once. A PNG also carries the header's comments and,
// for damaged data, the message about it, which `about` begins; the image's
// data must then have been read to its end.
void write_output(const scanline_store& store, output_rows& rows, const run_streams& streams,
                  const std::string& about);

// The program's side of a write the anymap library reports: a failure
// (`error` nonzero) ends the run there and then, with the message that
// names the stream and the reason.
void end_run_if_failed(FILE* stream, int error);

// Hands what was written so far to the image and alpha streams, ending the
// run with a message if a write failed.
void flush_output(const run_streams& streams);

// Closes the input, the image stream and the alpha stream, in that order,
// ending the run with a message if a write failed.
void close_streams(const run_streams& streams);

// Reader for images in the Utah RLE format.
//
// The format, as this reader decodes it, is written down at the top of
// rle.cpp. A caller sets up a header record, reads the file's header into it
// with rle_get_setup (or rle_read_header), and then takes the image one
// scanline at a time with rle_getrow, bottom row first. Every scanline is
// fully defined whatever the data holds: pixels the data does not write are
// "empty" (0, or the background value in clear-to-background mode; alpha 0).
//
// An input may hold several images one after another. After the rows it
// wants (any number, none included), the caller calls rle_skip_image, which
// reads on to the image's end; when decoder.next_image is then set, another
// rle_read_header on the same record reads the next image's header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Index of the alpha array in a channel set.
inline constexpr int RLE_ALPHA = -1;
// Largest colormap channel length accepted, as log2 of the entry count.
inline constexpr int RLE_MAX_MAP_LENGTH_LOG2 = 16;

enum class rle_status {
  ok,
  empty_input,
  not_rle,
  truncated_header,
  bad_pixelbits,
  bad_map_length,
  read_error,
  out_of_memory,  // decoder.lacking names what could not be allocated
};

// Why and where the scanline data ended before its end-of-image mark.
struct rle_damage {
  bool found = false;
  int64_t row = 0;      // row coordinate the instruction stream stood on when it broke off
  uint64_t offset = 0;  // input offset, earlier images included, of the first byte of the
                        // instruction that could not be completed or is unknown
  std::string reason;   // e.g. "input ends inside an instruction"
};

// The reasons the decoder gives in rle_damage::reason, besides
// "read error: <the system's reason>".
inline constexpr const char* RLE_CUT_INSTRUCTION = "input ends inside an instruction";
inline constexpr const char* RLE_NO_END_MARK = "input ends before the image's end mark";
inline constexpr const char* RLE_UNKNOWN_OPCODE = "unknown instruction";

// A number of samples and where the first of them was found.
struct rle_tally {
  uint64_t samples = 0;
  uint64_t first = 0;  // input offset of the first instruction that had one
};

// What a validator learns about an image's samples without storing them,
// filled when decoder.observer points to one. rle_skip_image, which keeps no
// sample, then tallies every sample where it lands: an image read with it
// alone is seen whole. rle_getrow tells it only of the samples it drops
// (outside the row, or of channels the image does not have), on the paths
// it takes only for those, so that decoding costs the converter nothing
// more; the rows it delivers tell the rest (rle_row_has_data). Start each
// image with a fresh record.
struct rle_observer {
  // Set by the caller: samples of colour channels inside the image at or
  // above this value are tallied in beyond_limit (a colormap's length).
  int32_t value_limit = 256;

  rle_tally outside;           // right of the image's columns or in rows above its top
  rle_tally undeclared;        // for channels the image does not have: a channel at or
                               // above ncolors, or alpha without the alpha flag;
                               // `first` is the SetColor that selected the channel
  int undeclared_channel = 0;  // the channel of the first of these; RLE_ALPHA for alpha
  rle_tally beyond_limit;
  int64_t rows_with_data = 0;  // rows of the image that got a sample inside it

  // Kept by the decoder.
  int64_t last_row_with_data = INT64_MIN;
  bool selected = false;     // a SetColor selected the channel of the data
  uint64_t selected_at = 0;  // the offset of that SetColor
};

// Buffered input and decoding position, carried from one rle_getrow to the
// next and from one image of the input to the next. Callers only read
// `damage` and `next_image`.
struct rle_decoder {
  std::vector<uint8_t> buffer;
  std::size_t pos = 0;
  std::size_t end = 0;
  uint64_t base = 0;         // input offset of buffer[0]
  FILE* stream = nullptr;    // the stream the buffered bytes were read from
  bool input_ended = false;  // end of file or read error seen
  int read_errno = 0;        // errno of a failed read, 0 if none
  // The first bytes of the header as read (all 15 when the input has them),
  // so that a message can tell what the input looks like instead.
  std::array<uint8_t, 15> header_start{};
  std::size_t header_start_size = 0;
  const char* lacking = nullptr;  // what a header could not get memory for

  int64_t next_row = 0;   // row the next rle_getrow delivers
  int64_t data_row = 0;   // row the instruction stream stands on
  int64_t x = 0;          // column the next sample goes to
  int channel = 0;        // selected channel; RLE_ALPHA is the alpha channel
  bool finished = false;  // no more instructions: end mark or damage
  // The image's end mark is followed right away by the magic number of
  // another image's header.
  bool next_image = false;
  rle_damage damage;
  // Per channel, alpha first: how many leading samples of the row being
  // decoded hold their values; `target` in rle.cpp tells what the rest hold.
  std::vector<std::size_t> written;
  // Set by a caller that wants to know about dropped samples; rle_read_header
  // starts each image without one.
  rle_observer* observer = nullptr;
};

struct rle_header {
  int32_t ncolors = 3;
  std::vector<int32_t> background_values = std::vector<int32_t>(3, 0);
  int32_t alpha = 0;
  int32_t background_mode = 2;  // 0 all pixels, 1 no clear, 2 clear to background
  int32_t x_first = 0;
  int32_t x_last = 511;
  int32_t y_first = 0;
  int32_t y_last = 511;
  int32_t ncmap = 0;
  int32_t map_length_log2 = 0;
  std::vector<uint16_t> colormap;          // ncmap tables of 2^map_length_log2 entries
  std::vector<std::string> comment_texts;  // empty when the file has none
  FILE* input_stream = stdin;
  std::string command_name = "rle";
  std::string file_name;  // the input's name for messages; empty for standard input
  int32_t pixelbits = 8;
  // False: rle_read_header reads past the colormap without keeping it, for a
  // caller that needs only its size (a map can take 32 MiB).
  bool keep_colormap = true;
  rle_decoder decoder;
};

// One scanline: width samples per colour channel, and the alpha samples at
// index RLE_ALPHA when the image has alpha. Position 0 is column x_first.
// The samples are undefined until rle_getrow fills the set. The sets made by
// one rle_rows_alloc share a block of memory; a copy of a set has its own.
class rle_channel_set {
 public:
  rle_channel_set() = default;
  rle_channel_set(int32_t width, int32_t ncolors, bool has_alpha);
  rle_channel_set(const rle_channel_set& other);
  rle_channel_set& operator=(const rle_channel_set& other);
  rle_channel_set(rle_channel_set&& other) noexcept;
  rle_channel_set& operator=(rle_channel_set&& other) noexcept;
  ~rle_channel_set() = default;

  // The samples of `channel`; empty for a channel the set does not hold.
  std::span<uint8_t> operator[](int channel);
  std::span<const uint8_t> operator[](int channel) const;

  int32_t width() const { return width_; }
  int32_t ncolors() const { return ncolors_; }
  bool has_alpha() const { return has_alpha_; }

 private:
  friend int rle_rows_alloc(const rle_header& header, std::span<rle_channel_set> rows);

  // The most memory rle_rows_alloc takes for the samples of `count` rows,
  // address space included: a large block is rounded up to large pages and
  // aligned to one.
  uint64_t rle_rows_bytes(const rle_header& header, uint64_t count);
  rle_channel_set(int32_t width, int32_t ncolors, bool has_alpha, std::shared_ptr<uint8_t[]> block,
                  uint8_t* samples);
  std::size_t size() const;

  std::shared_ptr<uint8_t[]> block_;  // holds the samples, maybe with other sets' samples
  uint8_t* samples_ = nullptr;        // alpha first (if any), then channels 0, 1, ...
  int32_t width_ = 0;
  int32_t ncolors_ = 0;
  bool has_alpha_ = false;
};

// A default header record, or a copy of `from`'s image description.
rle_header rle_hdr_init(const rle_header* from);

// The command name for messages: argv[0] without its directories.
std::string cmd_name(char** argv);

// Stores the command name and the input's name used in the library's
// messages; a null or empty `file_name` stands for standard input. `number`
// is accepted for callers that number several inputs; unused here.
void rle_names(rle_header& header, std::string_view command, const char* file_name, int number);

// Reads the header of an image from header.input_stream into `header`. On a
// record from rle_hdr_init it reads from the stream's position; on a record
// that already read from the same stream it goes on where that reading
// stopped (the next image's header), with the bytes it had buffered, and
// starts the new image's decoding afresh. To read another stream, or the same
// one after repositioning it, start from a record of rle_hdr_init. On failure
// the record's image description is unspecified and rle_getrow delivers
// empty rows.
rle_status rle_read_header(rle_header& header);

// A one-line description of a failed rle_read_header, which does not name
// a named input: a caller puts its name first.
std::string rle_status_message(const rle_header& header, rle_status status);

// A compressor whose signature a failed header begins with.
struct rle_compressor {
  const char* name;        // e.g. "gzip"
  const char* decompress;  // a command that writes the data to standard output, e.g. "gzip -dc"
};

// For an input that is not an RLE image: the compressor its first bytes look
// like, or null.
const rle_compressor* rle_compressed_with(const rle_header& header);

// rle_read_header for programs: a failure is reported as
// "<command>: <file name>: <problem>" (standard input unnamed) on standard error and ends the process with
// status 1.
int rle_get_setup(rle_header& header);

// Sizes `where` for the image; -1 when the memory cannot be had.
int rle_row_alloc(const rle_header& header, rle_channel_set& where);

// Sizes every set of `rows` for the image, all in one block of memory; -1
// when the memory cannot be had. For a whole image this is much faster than
// a block per row: the system can back one large block with large pages,
// while memory taken in small pieces costs a page fault every 4 KiB.
int rle_rows_alloc(const rle_header& header, std::span<rle_channel_set> rows);

// The most memory rle_rows_alloc takes for the samples of `count` rows,
// address space included: a large block is rounded up to large pages and
// aligned to one.
uint64_t rle_rows_bytes(const rle_header& header, uint64_t count);

// Fills `row` with the next scanline, bottom row first, and returns its row
// coordinate. After the last row it delivers empty rows.
int32_t rle_getrow(rle_header& header, rle_channel_set& row);

// Passes over the rows that the image's data does not reach before the next
// one it does, as rle_getrow would deliver them: empty. Returns the row that
// rle_getrow delivers next; past y_last when no data is left for the image's
// rows. A caller that wants only the rows with data calls it before each
// rle_getrow, and so never fills the rows between.
int64_t rle_skip_rows_without_data(rle_header& header);

// Whether any sample of the row that rle_getrow delivered last came from the
// data, rather than being left empty.
bool rle_row_has_data(const rle_header& header);

// Reads the rest of the image's data, storing nothing, up to its end mark or
// damage, which it records as rle_getrow does; then
// decoder.next_image tells whether another image follows. It goes on where
// rle_getrow stopped (data for rows above the image included), or reads the
// whole image's data right after rle_read_header; when the data has already
// ended it does nothing. Its time grows with the input read, not the rows.
void rle_skip_image(rle_header& header);

void rle_row_free(const rle_header& header, rle_channel_set& row);

// The length of the well-formed UTF-8 sequence that begins at text[at]: no
// overlong forms, no surrogates, nothing above U+10FFFF; 0 when none begins
// there (a byte that is not part of valid UTF-8). Comments and file names
// may be in any encoding, and are shown by what it finds.
std::size_t rle_utf8_length(std::string_view text, std::size_t at);

// One character of a text at text[at] as a terminal takes it: its bytes,
// and whether it could act there as a command: a control character (a
// byte below 0x20, 0x7F, or U+0080-U+009F written in UTF-8) or a byte that
// is not part of valid UTF-8 (0x80-0x9F on its own is a control character
// to an 8-bit terminal). `at` must lie inside the text.
struct rle_text_piece {
  std::size_t length = 1;
  bool control = false;
};
rle_text_piece rle_piece_at(std::string_view text, std::size_t at);

// Reports that `what` could not be allocated and ends the process with status 1.
[[noreturn]] void rle_alloc_error(std::string_view command, std::string_view what);

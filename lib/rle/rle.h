// Reader for images in the Utah RLE format.
//
// The format, as this reader decodes it, is written down at the top of
// rle_decode.cpp. A caller sets up a header record with its input (`source`: a
// stream, a file descriptor, memory or a read function), reads an image's
// header into it with rle_next_image, and then takes the image one scanline
// at a time with rle_getrow, bottom row first, or none; rle_end_image tells
// how the image's data ended and whether another image follows (see "images
// one after another" below). Every scanline is fully defined whatever the
// data holds: pixels the data does not write are "empty" (0, or the
// background value in clear-to-background mode; alpha 0).
//
// The reader never prints and never ends the process: every failure is a
// status or a value. Memory that cannot be had is one too (out_of_memory,
// or for the data a read error with ENOMEM), never an exception; only what
// returns a new value (a record's or a set's copy, rle_hdr_init, a text)
// throws std::bad_alloc, as any C++ value does. The long-standing calls that
// end the process (rle_get_setup, rle_alloc_error) are in rle_legacy.h. It keeps no state outside the
// records it is given, so that records of different inputs may be used in
// different threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Index of the alpha array in a channel set.
inline constexpr int RLE_ALPHA = -1;
// Largest colormap channel length accepted, as log2 of the entry count.
inline constexpr int RLE_MAX_MAP_LENGTH_LOG2 = 16;

// The header's flag byte: where it lies in the fixed header, and its bits.
// Other bits are undefined and ignored.
inline constexpr std::size_t RLE_FLAGS_OFFSET = 10;
inline constexpr uint8_t RLE_FLAG_CLEAR_FIRST = 0x01;
inline constexpr uint8_t RLE_FLAG_NO_BACKGROUND = 0x02;
inline constexpr uint8_t RLE_FLAG_ALPHA = 0x04;
inline constexpr uint8_t RLE_FLAG_COMMENT = 0x08;
inline constexpr uint8_t RLE_DEFINED_FLAGS = 0x0F;

enum class rle_status {
  ok,
  empty_input,
  not_rle,
  truncated_header,
  bad_pixelbits,
  bad_map_length,
  read_error,
  out_of_memory,   // rle_status_message names what could not be allocated
  no_more_images,  // rle_next_image: the image before was the input's last
  over_limit,      // the header asks for more than rle_header::limits allow
};

// What one image may make the reader allocate, set by the caller; 0 is no
// limit. Each is checked before anything that size is allocated, and a
// header over one is refused with rle_status::over_limit.
struct rle_limits {
  uint64_t pixels = 0;            // width x height
  uint64_t image_bytes = 0;       // the samples of every row (rle_rows_bytes)
  uint64_t comment_bytes = 0;     // the comment block
  uint64_t colormap_entries = 0;  // ncmap x 2^cmaplen
};

// One of rle_limits.
enum class rle_limit { none, pixels, image_bytes, comment_bytes, colormap_entries };

// How an image's data broke off before its end-of-image mark.
enum class rle_damage_kind {
  cut_instruction,  // the input ends inside an instruction
  no_end_mark,      // the input ends where an instruction would begin
  unknown_opcode,
  read_error,  // reading the input failed; rle_damage::read_errno tells why
};

// Why and where the scanline data ended before its end-of-image mark.
struct rle_damage {
  bool found = false;
  rle_damage_kind kind = rle_damage_kind::cut_instruction;
  int64_t row = 0;      // row coordinate the instruction stream stood on when it broke off
  uint64_t offset = 0;  // input offset, earlier images included, of the first byte of the
                        // instruction that could not be completed or is unknown
  int read_errno = 0;   // for a read error
};

// The damage in words: "input ends inside an instruction", "input ends
// before the image's end mark", "unknown instruction", or "read error:
// <the system's reason>".
std::string rle_damage_text(const rle_damage& damage);

// The four kinds of image the converter handles, told apart by the header's
// channel counts, with their long-standing codes.
enum image_kind : int {
  KIND_GRAY = 1,
  KIND_MAPPED = 8,
  KIND_RGB_MAPPED = 9,
  KIND_RGB = 100,
};

// Where an input's bytes come from: a stdio stream (read through its file
// descriptor when it has one), a file descriptor, a block of memory the
// caller keeps for as long as it is read, or a function the caller supplies
// (a decompressor, a Python file object). None of them needs a temporary
// file, and the reader never closes one.
enum class rle_source_type { none, stream, descriptor, memory, function };

// Puts up to `room` bytes at `into` and returns how many; 0 at the end of
// the input; -1 for a failure, with errno set (EINTR: called again).
using rle_read_function = std::ptrdiff_t (*)(void* context, uint8_t* into, std::size_t room);

struct rle_source {
  rle_source_type from = rle_source_type::none;
  FILE* stream = nullptr;
  int fd = -1;
  std::span<const uint8_t> memory;
  rle_read_function read = nullptr;
  void* context = nullptr;
};

// A source of each type; a null stream or function, or a negative file
// descriptor, gives none.
rle_source rle_source_stream(FILE* stream);
rle_source rle_source_descriptor(int fd);
rle_source rle_source_memory(std::span<const uint8_t> bytes);
rle_source rle_source_function(rle_read_function read, void* context);

// Whether two sources read the same input in the same way.
bool rle_same_source(const rle_source& a, const rle_source& b);

// A number of samples and where the first of them was found.
struct rle_tally {
  uint64_t samples = 0;
  uint64_t first = 0;  // input offset of the first instruction that had one
};

// What a validator learns about an image's samples without storing them,
// filled when rle_observe has given it. rle_skip_image, which keeps no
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

// Where reading and decoding stand: the buffered input, the place in the
// image's data, its damage. Private to the reader; callers learn of it
// through rle_input, rle_damage_so_far and rle_end_image.
struct rle_decoder;

// Owns a record's rle_decoder. A copy of a record copies its decoding state,
// so that the copy goes on where the original stands.
class rle_decoder_state {
 public:
  rle_decoder_state();
  rle_decoder_state(const rle_decoder_state& other);
  rle_decoder_state& operator=(const rle_decoder_state& other);
  rle_decoder_state(rle_decoder_state&& other) noexcept;
  rle_decoder_state& operator=(rle_decoder_state&& other) noexcept;
  ~rle_decoder_state();

  rle_decoder& operator*() const { return *state_; }
  rle_decoder* operator->() const { return state_.get(); }

 private:
  std::unique_ptr<rle_decoder> state_;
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
  // The input when set; otherwise input_stream is read.
  rle_source source;
  std::string command_name = "rle";
  std::string file_name;  // the input's name for messages; empty for standard input
  int32_t pixelbits = 8;
  uint8_t flags = RLE_FLAG_CLEAR_FIRST;  // the flag byte as the header holds it
  // False: rle_read_header reads past the colormap without keeping it, for a
  // caller that needs only its size (a map can take 32 MiB).
  bool keep_colormap = true;
  rle_limits limits;
  rle_decoder_state decoder;
};

// What every caller derives from a header, each stated here once.

// Columns and rows: x_last - x_first + 1 and y_last - y_first + 1. Never
// negative for a header read from an input; a record set by hand may make
// them so.
int64_t rle_width(const rle_header& header);
int64_t rle_height(const rle_header& header);

// Whether the header carries a background value per colour channel (else
// the record holds zeros in their place).
bool rle_has_background_values(const rle_header& header);

// Why an image is not one the converter handles.
enum class rle_refusal {
  none,
  channels,  // its pair of colour and colormap channel counts is none of the four kinds
  alpha,     // its alpha flag is neither 0 nor 1 (a record set by hand)
};

struct rle_kind {
  std::optional<image_kind> kind;  // none for an unknown pair of channel counts
  rle_refusal refusal = rle_refusal::none;
};

// The kind of image the header describes, or why it is none of the four.
rle_kind rle_kind_of(const rle_header& header);

// The kind's name as the programs and the Python module give it: "gray",
// "rgb", "mapped" or "rgb-mapped".
const char* rle_kind_name(image_kind kind);

// Whether the kind looks its colour samples up in the colormap.
inline bool rle_is_mapped(image_kind kind) { return kind == KIND_MAPPED || kind == KIND_RGB_MAPPED; }

// Entries per colormap channel: 2^map_length_log2.
int32_t rle_map_length(const rle_header& header);

// The colormap rule: the 8-bit value that `sample` stands for in colormap
// channel `channel` (its table at channel * map_length): the upper byte of
// the entry, or 0 where the sample lies outside the channel's entries or
// the entry outside `colormap`.
uint8_t rle_map_value(std::span<const uint16_t> colormap, int32_t map_length, int channel, int32_t sample);

// rle_map_value for every 8-bit sample of colormap channels 0, 1 and 2 (red,
// green, blue), so that a row is looked up without bounds checks.
using rle_map_table = std::array<uint8_t, 256>;
std::array<rle_map_table, 3> rle_map_tables(std::span<const uint16_t> colormap, int32_t map_length);

// The sample channel that colour `color` (0 red, 1 green, 2 blue) of an
// image of `kind` shows: a one-channel mapped image looks its one channel up
// in all three colormap channels. Alpha is never looked up.
inline int rle_color_source(image_kind kind, int color) { return kind == KIND_MAPPED ? 0 : color; }

// The first sample value of a colour channel that rle_map_value shows as 0
// for want of an entry: the colormap's length for a mapped image whose map
// has fewer than 256 entries; 256 (no 8-bit sample) otherwise.
int32_t rle_sample_limit(const rle_header& header);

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
// belongs to the long-standing interface, whose callers pass 0: the reader
// numbers nothing by it.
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

// The limit that a header refused with rle_status::over_limit is over, so
// that a caller can word the refusal as its own; rle_limit::none after any
// other status.
rle_limit rle_exceeded_limit(const rle_header& header);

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
// damage, which it records as rle_getrow does (rle_end_image then tells how
// the data ended and whether another image follows). It goes on where
// rle_getrow stopped (data for rows above the image included), or reads the
// whole image's data right after rle_read_header; when the data has already
// ended it does nothing. Its time grows with the input read, not the rows.
void rle_skip_image(rle_header& header);

// ---- images one after another ----
//
// The one way to go from image to image:
//
//   for (;;) {
//     status = rle_next_image(h);      // no_more_images: done; other than ok: refused
//     ... rle_rows_alloc / rle_getrow: the rows wanted, bottom row first (or none)
//     end = rle_end_image(h);          // intact or damaged, another image or not
//   }
//
// A caller that must say more at the end of an input (which image was the
// last, what follows it) reads that from the rle_image_end values.

// Reads the header of the input's next image: its first, or the one that
// follows the image before, whose data it first reads to its end
// (rle_end_image) if the caller has not. no_more_images when the image
// before was damaged or no other image follows its end mark; otherwise the
// status of rle_read_header.
rle_status rle_next_image(rle_header& header);

// How an image's data ended.
struct rle_image_end {
  rle_damage damage;        // found: the data broke off before its end mark
  bool next_image = false;  // the end mark is followed by another image's header
  bool trailing = false;    // intact, with bytes after the end mark that begin no image
  uint64_t offset = 0;      // input offset just past the end mark; for damage, of the damage
};

// Reads the rest of the image's data as rle_skip_image does and tells how
// it ended. Called again, it gives the same value.
rle_image_end rle_end_image(rle_header& header);

// The damage the rows read so far have met, if any, without reading on.
const rle_damage& rle_damage_so_far(const rle_header& header);

// Where reading stands in the input, counted from where the record began
// reading it.
struct rle_input_state {
  uint64_t position = 0;  // the first byte the reader has not taken
  uint64_t read = 0;      // bytes read from the input, taken or not
  bool ended = false;     // the input's end (or a failed read) was met
  int read_errno = 0;     // errno of a failed read, 0 if none
};
rle_input_state rle_input(const rle_header& header);

// Has the samples of the image's data that follows tallied in `observer`
// (null: no longer); see rle_observer.
void rle_observe(rle_header& header, rle_observer* observer);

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

// What the page asks of the library, as plain C calls over one record per
// opened file: the validator's report, each image's header report, its
// pixels, and its PNG but for the deflating, which the browser does. Every
// text is the programs' own, made by the same code.
#include <emscripten/emscripten.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.h"
#include "damage.h"
#include "image.h"
#include "memory_limits.h"
#include "png/rows.h"
#include "png/text.h"
#include "report.h"
#include "rle.h"
#include "rle_compressed.h"
#include "rows/scanlines.h"
#include "shown.h"

namespace {

// The most memory the page's WebAssembly may grow to (MAXIMUM_MEMORY).
constexpr uint64_t kMemoryLimit = uint64_t{2} << 30;

struct c_free {
  void operator()(void* p) const { std::free(p); }
};

// A stdio stream written to memory, read back as a string.
class memory_stream {
 public:
  memory_stream() { stream_ = open_memstream(&data_, &size_); }
  memory_stream(const memory_stream&) = delete;
  memory_stream& operator=(const memory_stream&) = delete;
  ~memory_stream() {
    if (stream_ != nullptr) std::fclose(stream_);
    std::free(data_);
  }
  FILE* get() const { return stream_; }
  std::string text() {
    if (stream_ == nullptr) throw std::bad_alloc();
    std::fflush(stream_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  FILE* stream_ = nullptr;
};

}  // namespace

// One opened file: its bytes (decompressed), and the image being shown.
struct web_file {
  std::unique_ptr<uint8_t, c_free> bytes;
  std::size_t size = 0;
  std::string name;  // the file's name, as rleconv and rlecheck would be given it
  rle_compression compression = rle_compression::none;
  double file_size = 0;  // of the file as opened, compressed or not

  rle_header header;
  int64_t number = 0;  // of the image whose header `header` holds
  image_info image;
  scanline_store store;
  std::size_t rows_read = 0;
  bool pixels_wanted = false;  // the store holds an image being read

  std::string text;          // the last text asked for
  std::vector<uint8_t> out;  // the last bytes asked for
  int64_t spoiled = 0;       // top rows the damage leaves empty or incomplete
};

namespace {

std::string about(const web_file& f) { return shown_name(f.name) + ": "; }

// The page's one limit on memory: what its WebAssembly may grow to, beside
// what is allocated now.
std::vector<memory_cap> page_caps() {
  const struct mallinfo info = mallinfo();
  return {memory_cap{kMemoryLimit, memory_use::nothing, {}, static_cast<uint64_t>(info.uordblks)}};
}

void start_reading(web_file& f) {
  release_scanlines(f.header, f.store);
  f.header = rle_hdr_init(nullptr);
  rle_names(f.header, "rleconv", f.name.c_str(), 0);
  f.header.source = rle_source_memory({f.bytes.get(), f.size});
  f.number = 0;
  f.pixels_wanted = false;
}

// Reads the next image's header: 1 for an image the converter converts, 2
// for one it does not (f.text holds the header report and the refusal), 0
// when no image follows, -1 for a header refused (f.text holds rleconv's
// message).
int next_image(web_file& f) {
  release_scanlines(f.header, f.store);
  f.pixels_wanted = false;
  f.spoiled = 0;
  const std::vector<memory_cap> caps = page_caps();
  f.header.limits = header_limits(caps);
  const rle_status status = rle_next_image(f.header);
  if (status == rle_status::no_more_images) return 0;
  ++f.number;
  if (status != rle_status::ok) {
    f.text = about(f) + header_refusal(f.header, status).value_or(rle_status_message(f.header, status));
    return -1;
  }
  const bool supported = describe_image(f.header, f.image);
  f.text = header_report_text(f.header, controls::sent);
  return supported ? 1 : 2;
}

png_settings settings_of(const web_file& f) {
  return {f.image, f.header.alpha != 0, f.header.alpha != 0, kPngDefaultLevel};
}

// Has the store for the image: 0, or -1 with rleconv's words in f.text.
int begin_pixels(web_file& f) {
  const uint64_t display = static_cast<uint64_t>(f.image.width) * static_cast<uint64_t>(f.image.height) * 4;
  const uint64_t needed = image_room(scanline_store_bytes(f.header, f.image.height) + display);
  const std::vector<memory_cap> caps = page_caps();
  if (const auto refusal = memory_refusal(needed, caps)) {
    f.text = about(f) + *refusal;
    return -1;
  }
  scanline_allocation rows = allocate_scanlines(f.header, f.image.height);
  if (rows.failed != nullptr) {
    f.text = about(f) + lacking_memory(rows.failed);
    return -1;
  }
  f.store = std::move(rows.store);
  f.rows_read = 0;
  f.pixels_wanted = true;
  return 0;
}

// Reads up to `count` more rows, bottom first; returns how many are left.
int read_rows(web_file& f, int count) {
  for (; count > 0 && f.rows_read < f.store.size(); --count, ++f.rows_read) {
    rle_getrow(f.header, f.store[f.store.size() - 1 - f.rows_read]);
  }
  return static_cast<int>(f.store.size() - f.rows_read);
}

// The image's data read to its end: what the damage costs, and rleconv's
// message about it in f.text (empty when whole).
void end_image(web_file& f) {
  const rle_image_end end = rle_end_image(f.header);
  f.text.clear();
  f.spoiled = 0;
  if (end.damage.found) {
    f.text = about(f) + damage_line(f.header, end.damage);
    f.spoiled = rows_spoiled(f.header, end.damage);
  }
}

// The image as RGBA, top row first, for the canvas: the values of the PNG
// with alpha, gray spread over red, green and blue.
void rgba_pixels(web_file& f) {
  png_settings settings = settings_of(f);
  settings.with_alpha = true;
  const png_form form = png_image_form(settings, f.store);
  const png_maps maps = png_maps_of(f.image);
  const auto width = static_cast<std::size_t>(f.image.width);
  f.out.assign(width * f.store.size() * 4, 0);
  std::vector<uint8_t> scratch(width * form.bpp);
  uint8_t* to = f.out.data();
  for (const rle_channel_set& row : f.store) {
    const std::span<const uint8_t> pixels = png_row_pixels(f.image, form, maps, row, scratch);
    if (form.bpp == 4) {
      std::copy(pixels.begin(), pixels.end(), to);
    } else {
      for (std::size_t x = 0; x < width; ++x) {
        to[4 * x] = to[4 * x + 1] = to[4 * x + 2] = pixels[2 * x];
        to[4 * x + 3] = pixels[2 * x + 1];
      }
    }
    to += width * 4;
  }
}

uint32_t crc_of(const uint8_t* bytes, std::size_t size, uint32_t crc = 0xFFFFFFFFu) {
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Appends a PNG chunk: length, type, data, CRC of type and data.
void put_chunk(std::vector<uint8_t>& out, const char* type, std::span<const uint8_t> data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const std::size_t from = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, crc_of(out.data() + from, out.size() - from) ^ 0xFFFFFFFFu);
}

void put_text(std::vector<uint8_t>& out, const png_note& note) {
  std::vector<uint8_t> data(note.keyword.begin(), note.keyword.end());
  data.push_back(0);
  if (note.international) data.insert(data.end(), {0, 0, 0, 0});  // no compression, no language
  data.insert(data.end(), note.text.begin(), note.text.end());
  put_chunk(out, note.international ? "iTXt" : "tEXt", data);
}

// What comes before the image data of the image's PNG: the signature, the
// header, the palette and the texts, in f.out; the filtered rows in `rows`.
void png_parts(web_file& f, std::vector<uint8_t>& rows) {
  if (const auto refusal = png_size_refusal(f.image)) throw std::runtime_error(*refusal);
  const png_settings settings = settings_of(f);
  const png_form form = png_image_form(settings, f.store);
  rows.assign(png_filtered_bytes(settings, form), 0);
  if (!png_image_rows(settings, form, f.store, rows)) throw std::bad_alloc();
  f.out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> head;
  put32(head, static_cast<uint32_t>(f.image.width));
  put32(head, static_cast<uint32_t>(f.image.height));
  head.insert(head.end(), {8, static_cast<uint8_t>(form.color_type), 0, 0, 0});
  put_chunk(f.out, "IHDR", head);
  if (!form.palette.empty()) {
    std::vector<uint8_t> palette;
    for (const auto& entry : form.palette) palette.insert(palette.end(), entry.begin(), entry.end());
    put_chunk(f.out, "PLTE", palette);
  }
  for (const png_note& note : image_notes(f.header, about(f), {})) put_text(f.out, note);
}

// A failure of the checker's report, thrown for guarded to tell.
void fail_on(const report_outcome& failed) {
  if (!failed) return;
  if (failed->out_of_memory) throw std::bad_alloc();
  throw std::runtime_error(failed->text);
}

template <class F>
int guarded(web_file& f, F&& call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    f.text = about(f) + "out of memory";
  } catch (const std::exception& e) {
    f.text = about(f) + e.what();
  }
  return -1;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE int web_compression(const uint8_t* start, uint32_t size) {
  return static_cast<int>(rle_compression_of({start, size}));
}

EMSCRIPTEN_KEEPALIVE const char* web_compression_name(int compression) {
  return rle_compression_name(static_cast<rle_compression>(compression));
}

// Takes `bytes` (from malloc) for the file's life.
EMSCRIPTEN_KEEPALIVE web_file* web_open(const char* name, uint8_t* bytes, uint32_t size, int compression,
                                        double file_size) {
  std::unique_ptr<uint8_t, c_free> owned(bytes);
  try {
    auto f = std::make_unique<web_file>();
    f->bytes = std::move(owned);
    f->size = size;
    f->name = name;
    f->compression = static_cast<rle_compression>(compression);
    f->file_size = file_size;
    start_reading(*f);
    return f.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

EMSCRIPTEN_KEEPALIVE void web_close(web_file* f) {
  if (f == nullptr) return;
  release_scanlines(f->header, f->store);
  delete f;
}

EMSCRIPTEN_KEEPALIVE const char* web_text(web_file* f) { return f->text.c_str(); }
EMSCRIPTEN_KEEPALIVE const uint8_t* web_bytes(web_file* f) { return f->out.data(); }
EMSCRIPTEN_KEEPALIVE uint32_t web_bytes_size(web_file* f) { return static_cast<uint32_t>(f->out.size()); }

// rlecheck's report on the file, as its text output gives it, in web_text;
// 0, or -1 when it could not be made (web_text says why).
EMSCRIPTEN_KEEPALIVE int web_check(web_file* f) {
  return guarded(*f, [&] {
    input_report report;
    report.file = f->name;
    const std::unique_ptr<FILE, int (*)(FILE*)> in(fmemopen(f->bytes.get(), f->size, "rb"), &std::fclose);
    if (!in) throw std::bad_alloc();
    if (f->size > 0) {
      fail_on(check_stream(in.get(), report));
    } else {
      // An empty buffer cannot be opened as a stream on every C library;
      // an empty stream reads the same.
      const std::unique_ptr<FILE, int (*)(FILE*)> empty(fmemopen(nullptr, 1, "rb"), &std::fclose);
      fail_on(check_stream(empty.get(), report));
    }
    report.compression = f->compression;
    report.size = static_cast<uint64_t>(f->file_size);
    memory_stream out;
    fail_on(write_report(report, out.get()));
    f->text = out.text();
    return 0;
  });
}

EMSCRIPTEN_KEEPALIVE int web_restart(web_file* f) {
  return guarded(*f, [&] {
    start_reading(*f);
    return 0;
  });
}

EMSCRIPTEN_KEEPALIVE int web_next_image(web_file* f) {
  return guarded(*f, [&] { return next_image(*f); });
}

EMSCRIPTEN_KEEPALIVE int web_width(web_file* f) { return f->image.width; }
EMSCRIPTEN_KEEPALIVE int web_height(web_file* f) { return f->image.height; }
EMSCRIPTEN_KEEPALIVE int web_number(web_file* f) { return static_cast<int>(f->number); }

EMSCRIPTEN_KEEPALIVE int web_begin_pixels(web_file* f) {
  return guarded(*f, [&] { return begin_pixels(*f); });
}

EMSCRIPTEN_KEEPALIVE int web_read_rows(web_file* f, int count) {
  return guarded(*f, [&] { return read_rows(*f, count); });
}

// Ends the image (web_text: rleconv's damage message, or empty) and makes
// its RGBA pixels (web_bytes); returns the rows the damage spoils, or -1.
EMSCRIPTEN_KEEPALIVE int web_end_pixels(web_file* f) {
  return guarded(*f, [&] {
    end_image(*f);
    const std::string message = f->text;
    rgba_pixels(*f);
    f->text = message;
    return static_cast<int>(f->spoiled);
  });
}

// The PNG of the image just read (web_end_pixels): web_bytes holds what
// comes before its image data, and the filtered rows follow in a buffer of
// their own, returned (free it with web_free), `rows_size` its size.
EMSCRIPTEN_KEEPALIVE uint8_t* web_png_parts(web_file* f, uint32_t* rows_size) {
  std::vector<uint8_t> rows;
  const int done = guarded(*f, [&] {
    png_parts(*f, rows);
    return 0;
  });
  if (done != 0) return nullptr;
  auto* copy = static_cast<uint8_t*>(std::malloc(rows.empty() ? 1 : rows.size()));
  if (copy == nullptr) return nullptr;
  std::copy(rows.begin(), rows.end(), copy);
  *rows_size = static_cast<uint32_t>(rows.size());
  return copy;
}

// Why the image just read has no PNG, in rleconv's words; null when it has.
EMSCRIPTEN_KEEPALIVE const char* web_png_refusal(web_file* f) {
  const auto refusal = png_size_refusal(f->image);
  if (!refusal) return nullptr;
  f->text = about(*f) + *refusal;
  return f->text.c_str();
}

// A chunk of `type` around `size` bytes of `data`, in web_bytes.
EMSCRIPTEN_KEEPALIVE int web_chunk(web_file* f, const char* type, const uint8_t* data, uint32_t size) {
  return guarded(*f, [&] {
    f->out.clear();
    put_chunk(f->out, type, {data, size});
    return 0;
  });
}

EMSCRIPTEN_KEEPALIVE void* web_malloc(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
EMSCRIPTEN_KEEPALIVE void web_free(void* p) { std::free(p); }

}  // extern "C"

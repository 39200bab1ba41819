#include "rle_compressed.h"

#include <archive.h>
#include <dlfcn.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>

namespace {

// How libarchive reads each compression that it decompresses.
struct compression_format {
  rle_compression compression;
  int filter_code;     // libarchive's ARCHIVE_FILTER_*
  const char* enable;  // the call that enables its decompressor
};

const std::array<compression_format, 5> kFormats = {{
    {rle_compression::gzip, ARCHIVE_FILTER_GZIP, "archive_read_support_filter_gzip"},
    {rle_compression::compress, ARCHIVE_FILTER_COMPRESS, "archive_read_support_filter_compress"},
    {rle_compression::bzip2, ARCHIVE_FILTER_BZIP2, "archive_read_support_filter_bzip2"},
    {rle_compression::xz, ARCHIVE_FILTER_XZ, "archive_read_support_filter_xz"},
    {rle_compression::zstd, ARCHIVE_FILTER_ZSTD, "archive_read_support_filter_zstd"},
}};

const compression_format* format_of(rle_compression compression) {
  for (const compression_format& f : kFormats) {
    if (f.compression == compression) return &f;
  }
  return nullptr;
}

// libarchive is loaded only for a compressed input: linked into the
// programs, it and the libraries it needs (libxml2, ICU among them) would
// cost every run several milliseconds to load, as much as converting a small
// image. Its major version is part of the name it is loaded by.
static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000);
constexpr const char* kLibrary = "libarchive.so.13";

// The calls of libarchive's reading interface that are used.
struct libarchive_calls {
  void* library = nullptr;
  decltype(&archive_read_new) read_new = nullptr;
  decltype(&archive_read_free) read_free = nullptr;
  decltype(&archive_read_support_format_raw) support_format_raw = nullptr;
  decltype(&archive_read_support_format_empty) support_format_empty = nullptr;
  decltype(&archive_read_open) read_open = nullptr;
  decltype(&archive_read_next_header) read_next_header = nullptr;
  decltype(&archive_read_data) read_data = nullptr;
  decltype(&archive_error_string) error_string = nullptr;
  decltype(&archive_set_error) set_error = nullptr;
  decltype(&archive_filter_count) filter_count = nullptr;
  decltype(&archive_filter_code) filter_code = nullptr;
};

template <typename Call>
bool find_call(void* library, const char* name, Call& call) {
  call = reinterpret_cast<Call>(dlsym(library, name));
  return call != nullptr;
}

// Loads libarchive; the reason when it cannot be had.
std::optional<std::string> load(libarchive_calls& calls) {
  calls.library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (calls.library == nullptr) {
    const char* const reason = dlerror();
    return std::string("libarchive cannot be loaded") + (reason != nullptr ? std::string(": ") + reason : "");
  }
  void* const l = calls.library;
  if (find_call(l, "archive_read_new", calls.read_new) &&
      find_call(l, "archive_read_free", calls.read_free) &&
      find_call(l, "archive_read_support_format_raw", calls.support_format_raw) &&
      find_call(l, "archive_read_support_format_empty", calls.support_format_empty) &&
      find_call(l, "archive_read_open", calls.read_open) &&
      find_call(l, "archive_read_next_header", calls.read_next_header) &&
      find_call(l, "archive_read_data", calls.read_data) &&
      find_call(l, "archive_error_string", calls.error_string) &&
      find_call(l, "archive_set_error", calls.set_error) &&
      find_call(l, "archive_filter_count", calls.filter_count) &&
      find_call(l, "archive_filter_code", calls.filter_code)) {
    return std::nullopt;
  }
  return std::string(kLibrary) + " lacks a call this program needs";
}

struct loaded_libarchive {
  libarchive_calls calls;
  std::optional<std::string> failure;  // why it could not be loaded
};

// libarchive, loaded at the first compressed input, once for the process
// whatever its threads, and never unloaded: an input read on another thread,
// or a run ended by exit() while one is read, may still be in its code.
const loaded_libarchive& libarchive() {
  static const loaded_libarchive loaded = [] {
    loaded_libarchive l;
    l.failure = load(l.calls);
    return l;
  }();
  return loaded;
}

// A reader that frees itself through the loaded library.
struct reader_free {
  decltype(&archive_read_free) read_free = nullptr;
  void operator()(archive* a) const { read_free(a); }
};
using reader_pointer = std::unique_ptr<archive, reader_free>;

// The compressed bytes libarchive is handed at a time, and for gzip the
// bytes read and decompressed at a time.
constexpr std::size_t kReadSize = std::size_t{1} << 16;

// gzip goes through zlib rather than libarchive, whose gzip reader (3.6)
// checks neither the CRC-32 nor the length in a member's trailer: data that
// is silently wrong would pass as whole. inflate's gzip wrapper checks both.
struct gzip_stream {
  z_stream z{};
  gz_header header{};  // header.done tells a refused header from later faults
  bool initialised = false;

  gzip_stream() = default;
  gzip_stream(const gzip_stream&) = delete;
  gzip_stream& operator=(const gzip_stream&) = delete;
  ~gzip_stream() {
    if (initialised) inflateEnd(&z);
  }
};

// xz goes through liblzma rather than libarchive, whose xz reader (3.6) gives
// the decoder no memory limit: the dictionary a file declares, up to 4 GiB,
// would be allocated whatever the process may have, and a failed allocation
// reported as corrupt data.
struct xz_stream {
  lzma_stream z = LZMA_STREAM_INIT;
  bool initialised = false;

  xz_stream() = default;
  xz_stream(const xz_stream&) = delete;
  xz_stream& operator=(const xz_stream&) = delete;
  ~xz_stream() {
    if (initialised) lzma_end(&z);
  }
};

}  // namespace

struct rle_opened_state {
  int fd = -1;
  // What is read in place of a descriptor (rle_open_function).
  rle_read_function read = nullptr;
  void* read_context = nullptr;
  rle_compression compression = rle_compression::none;
  // The first bytes, read to tell the compression, which the reading gets
  // before anything else of the descriptor.
  std::array<uint8_t, RLE_SIGNATURE_BYTES> start{};
  std::size_t start_size = 0;
  std::size_t start_given = 0;
  uint64_t bytes_read = 0;  // from the descriptor, `start` included
  int read_errno = 0;       // the descriptor's failed read

  // A compressed input's reader, opened at the first read.
  const libarchive_calls* calls = nullptr;
  reader_pointer reader;
  bool opened = false;
  bool ended = false;
  std::vector<uint8_t> compressed;  // what libarchive was handed last
  std::string failure;              // the compressed data's fault

  // gzip's and xz's: the compressed bytes read and not yet decompressed lie
  // in `compressed` (z.next_in, z.avail_in); decompressed ones are handed on
  // from `out`, which is given out only once filled or at the data's end, so
  // that a failure in its piece keeps the piece back.
  gzip_stream gzip;
  xz_stream xz;
  rle_input_limits limits;
  bool input_ended = false;  // the descriptor has no more
  std::vector<uint8_t> out;
  std::size_t out_given = 0;
  std::size_t out_size = 0;
};

namespace {

// Reads the descriptor once, past interruptions; -1 with read_errno set on
// failure.
ssize_t read_descriptor(rle_opened_state& s, uint8_t* into, std::size_t room) {
  ssize_t got = 0;
  do {
    got = s.read != nullptr ? s.read(s.read_context, into, room) : ::read(s.fd, into, room);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    s.read_errno = errno != 0 ? errno : EIO;
    return -1;
  }
  s.bytes_read += static_cast<uint64_t>(got);
  return got;
}

// The bytes read to tell the compression, then the descriptor's.
std::ptrdiff_t read_plain(void* context, uint8_t* into, std::size_t room) {
  rle_opened_state& s = *static_cast<rle_opened_state*>(context);
  if (s.start_given < s.start_size) {
    const std::size_t n = std::min(room, s.start_size - s.start_given);
    std::memcpy(into, s.start.data() + s.start_given, n);
    s.start_given += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  const ssize_t got = read_descriptor(s, into, room);
  if (got < 0) errno = s.read_errno;
  return got;
}

// libarchive's source of compressed bytes.
la_ssize_t give_compressed(archive* a, void* context, const void** buffer) {
  rle_opened_state& s = *static_cast<rle_opened_state*>(context);
  if (s.start_given < s.start_size) {
    *buffer = s.start.data() + s.start_given;
    const std::size_t n = s.start_size - s.start_given;
    s.start_given = s.start_size;
    return static_cast<la_ssize_t>(n);
  }
  const ssize_t got = read_descriptor(s, s.compressed.data(), s.compressed.size());
  if (got < 0) {
    s.calls->set_error(a, s.read_errno, "%s", std::strerror(s.read_errno));
    return ARCHIVE_FATAL;
  }
  *buffer = s.compressed.data();
  return got;
}

void fail(rle_opened_state& s, const char* detail) {
  const char* const name = rle_compression_name(s.compression);
  s.failure = std::string("corrupt ") + name + " data";
  if (detail != nullptr && *detail != '\0') s.failure += std::string(": ") + detail;
}

// Sets up libarchive's reader and reads to where the data begins; false,
// with the failure recorded, when it cannot.
bool open_reader(rle_opened_state& s) {
  s.opened = true;
  const compression_format& wanted = *format_of(s.compression);
  const char* const name = rle_compression_name(s.compression);
  const loaded_libarchive& library = libarchive();
  if (library.failure) {
    s.failure = std::string("cannot read ") + name + " data: " + *library.failure;
    return false;
  }
  s.calls = &library.calls;
  const libarchive_calls& c = *s.calls;
  const auto new_reader = [&c] {
    reader_pointer reader(c.read_new(), reader_free{c.read_free});
    if (!reader) throw std::bad_alloc();
    return reader;
  };
  // A decompressor that libarchive would run as an external program is not
  // enabled: enabling one says so with a warning, on a reader of its own.
  std::vector<int (*)(archive*)> built_in;
  {
    const reader_pointer probe = new_reader();
    for (const compression_format& f : kFormats) {
      const auto enable = reinterpret_cast<int (*)(archive*)>(dlsym(c.library, f.enable));
      if (enable == nullptr || enable(probe.get()) != ARCHIVE_OK) {
        if (&f == &wanted) {
          s.failure = std::string("cannot read ") + name +
                      " data: this system's libarchive reads it only through an external program";
          return false;
        }
        continue;
      }
      built_in.push_back(enable);
    }
  }
  s.reader = new_reader();
  archive* const a = s.reader.get();
  // The raw format takes any data but none: empty data is the empty
  // format's.
  if (c.support_format_raw(a) != ARCHIVE_OK || c.support_format_empty(a) != ARCHIVE_OK) {
    s.failure = "cannot set up libarchive";
    return false;
  }
  for (int (*enable)(archive*) : built_in) enable(a);
  s.compressed.resize(kReadSize);
  if (c.read_open(a, &s, nullptr, give_compressed, nullptr) != ARCHIVE_OK) {
    if (s.read_errno == 0) fail(s, c.error_string(a));
    return false;
  }
  archive_entry* entry = nullptr;
  const int status = c.read_next_header(a, &entry);
  if (status != ARCHIVE_OK && status != ARCHIVE_EOF) {
    if (s.read_errno == 0) fail(s, c.error_string(a));
    return false;
  }
  // Where the decompressor does not take the data for its own (a gzip
  // signature before a header it refuses), the raw format would pass the
  // compressed bytes on as they are. The outermost filter is the last but
  // the one that reads the source.
  const int filters = c.filter_count(a);
  if (filters < 2 || c.filter_code(a, filters - 2) != wanted.filter_code) {
    fail(s, "its header is not one the decompressor reads");
    return false;
  }
  s.ended = status == ARCHIVE_EOF;
  return true;
}

// Sets up inflate for gzip alone, its wrapper checking each member's CRC-32
// and length; the bytes taken to tell the compression are its first input.
bool open_gzip(rle_opened_state& s) {
  s.opened = true;
  s.compressed.resize(kReadSize);
  s.out.resize(kReadSize);
  z_stream& z = s.gzip.z;
  const int status = inflateInit2(&z, 16 + MAX_WBITS);
  if (status == Z_MEM_ERROR) throw std::bad_alloc();
  if (status != Z_OK) {
    s.failure = "cannot read gzip data: zlib cannot be set up";
    return false;
  }
  s.gzip.initialised = true;
  inflateGetHeader(&z, &s.gzip.header);
  const std::size_t pending = s.start_size - s.start_given;
  if (pending > 0) std::memcpy(s.compressed.data(), s.start.data() + s.start_given, pending);
  s.start_given = s.start_size;
  z.next_in = s.compressed.data();
  z.avail_in = static_cast<uInt>(pending);
  return true;
}

// Makes at least `count` compressed bytes wait for the decompressor's stream
// `z` (zlib's or liblzma's), as far as the descriptor holds them; false when
// its reading fails.
template <typename Stream>
bool stream_input(rle_opened_state& s, Stream& z, std::size_t count) {
  if (z.avail_in >= count || s.input_ended) return true;
  if (z.avail_in > 0) std::memmove(s.compressed.data(), z.next_in, z.avail_in);
  z.next_in = s.compressed.data();
  while (z.avail_in < count && !s.input_ended) {
    const ssize_t got =
        read_descriptor(s, s.compressed.data() + z.avail_in, s.compressed.size() - z.avail_in);
    if (got < 0) return false;
    if (got == 0) s.input_ended = true;
    z.avail_in += static_cast<decltype(z.avail_in)>(got);
  }
  return true;
}

bool gzip_input(rle_opened_state& s, std::size_t count) { return stream_input(s, s.gzip.z, count); }

// Decompresses into `out` until it is full or the data has ended; false,
// the failure recorded, when the data or its reading fails, and then
// nothing of the piece is handed on. Members follow one another as gzip -d
// reads them, as one stream; what follows the last member (anything that
// does not begin with gzip's signature) is not gzip data and is left unread,
// as gzip ignores it.
bool fill_gzip(rle_opened_state& s) {
  z_stream& z = s.gzip.z;
  s.out_given = 0;
  s.out_size = 0;
  z.next_out = s.out.data();
  z.avail_out = static_cast<uInt>(s.out.size());
  while (z.avail_out > 0) {
    if (!gzip_input(s, 1)) return false;
    const int status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      // The member's trailer matched its data.
      if (!gzip_input(s, 2)) return false;
      if (z.avail_in < 2 || z.next_in[0] != 0x1F || z.next_in[1] != 0x8B) {
        s.ended = true;
        break;
      }
      inflateReset(&z);
      inflateGetHeader(&z, &s.gzip.header);
      continue;
    }
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
    if (status != Z_OK && status != Z_BUF_ERROR) {
      fail(s, s.gzip.header.done == 0 ? "its header is not one the decompressor reads" : z.msg);
      return false;
    }
    if (z.avail_in == 0 && s.input_ended) {
      fail(s,
           s.gzip.header.done == 0 ? "its header is not one the decompressor reads" : "truncated gzip input");
      return false;
    }
  }
  s.out_size = s.out.size() - z.avail_out;
  return true;
}

// The decompressed gzip data; -1 on failure.
std::ptrdiff_t read_gzip(rle_opened_state& s, uint8_t* into, std::size_t room) {
  if (!s.opened && !open_gzip(s)) return -1;
  if (room == 0) return 0;
  if (s.out_given == s.out_size) {
    if (s.ended) return 0;
    if (!fill_gzip(s)) return -1;
  }
  const std::size_t n = std::min(room, s.out_size - s.out_given);
  std::memcpy(into, s.out.data() + s.out_given, n);
  s.out_given += n;
  return static_cast<std::ptrdiff_t>(n);
}

// Sets up liblzma's decoder for xz, under the memory limit; the bytes taken
// to tell the compression are its first input. Streams one after another
// are one, as xz -d reads them.
bool open_xz(rle_opened_state& s) {
  s.opened = true;
  s.compressed.resize(kReadSize);
  s.out.resize(kReadSize);
  lzma_stream& z = s.xz.z;
  // A limit of 0 liblzma takes as 1 byte, which nothing fits under.
  const uint64_t limit = s.limits.decompressor_memory.value_or(std::numeric_limits<uint64_t>::max());
  const lzma_ret status = lzma_stream_decoder(&z, limit, LZMA_CONCATENATED);
  if (status == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (status != LZMA_OK) {
    s.failure = "cannot read xz data: liblzma cannot be set up";
    return false;
  }
  s.xz.initialised = true;
  const std::size_t pending = s.start_size - s.start_given;
  if (pending > 0) std::memcpy(s.compressed.data(), s.start.data() + s.start_given, pending);
  s.start_given = s.start_size;
  z.next_in = s.compressed.data();
  z.avail_in = pending;
  return true;
}

// The data refused for the memory its decoder needs.
void refuse_for_memory(rle_opened_state& s) {
  const uint64_t needed = lzma_memusage(&s.xz.z);
  const uint64_t limit = lzma_memlimit_get(&s.xz.z);
  if (s.limits.memory_refusal != nullptr) {
    s.failure = s.limits.memory_refusal(needed, limit);
  } else {
    s.failure = "cannot decompress xz data: it needs " + std::to_string(needed) +
                " bytes of memory, more than the limit of " + std::to_string(limit) + " bytes";
  }
}

// liblzma's reason, in xz's own words.
const char* xz_reason(lzma_ret status) {
  switch (status) {
    case LZMA_FORMAT_ERROR:
      return "file format not recognized";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_DATA_ERROR:
      return "compressed data is corrupt";
    case LZMA_BUF_ERROR:
      return "unexpected end of input";
    default:
      return "unknown error";
  }
}

// Decompresses into `out` until it is full or the data has ended, as
// fill_gzip does.
bool fill_xz(rle_opened_state& s) {
  lzma_stream& z = s.xz.z;
  s.out_given = 0;
  s.out_size = 0;
  z.next_out = s.out.data();
  z.avail_out = s.out.size();
  while (z.avail_out > 0) {
    if (!stream_input(s, z, 1)) return false;
    // Only the end of the input tells that no stream follows the last.
    const lzma_ret status = lzma_code(&z, z.avail_in == 0 && s.input_ended ? LZMA_FINISH : LZMA_RUN);
    if (status == LZMA_STREAM_END) {
      s.ended = true;
      break;
    }
    if (status == LZMA_OK) continue;
    if (status == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (status == LZMA_MEMLIMIT_ERROR) {
      refuse_for_memory(s);
    } else {
      fail(s, xz_reason(status));
    }
    return false;
  }
  s.out_size = s.out.size() - z.avail_out;
  return true;
}

// The decompressed xz data; -1 on failure.
std::ptrdiff_t read_xz(rle_opened_state& s, uint8_t* into, std::size_t room) {
  if (!s.opened && !open_xz(s)) return -1;
  if (room == 0) return 0;
  if (s.out_given == s.out_size) {
    if (s.ended) return 0;
    if (!fill_xz(s)) return -1;
  }
  const std::size_t n = std::min(room, s.out_size - s.out_given);
  std::memcpy(into, s.out.data() + s.out_given, n);
  s.out_given += n;
  return static_cast<std::ptrdiff_t>(n);
}

// The decompressed data; once failed, it fails again.
std::ptrdiff_t read_decompressed(void* context, uint8_t* into, std::size_t room) {
  rle_opened_state& s = *static_cast<rle_opened_state*>(context);
  const auto failed = [&s] {
    errno = s.read_errno != 0 ? s.read_errno : EIO;
    return std::ptrdiff_t{-1};
  };
  if (s.read_errno != 0 || !s.failure.empty()) return failed();
  if (s.compression == rle_compression::gzip || s.compression == rle_compression::xz) {
    const std::ptrdiff_t got =
        s.compression == rle_compression::gzip ? read_gzip(s, into, room) : read_xz(s, into, room);
    return got < 0 ? failed() : got;
  }
  if (!s.opened && !open_reader(s)) return failed();
  if (s.ended || room == 0) return 0;
  const la_ssize_t got = s.calls->read_data(s.reader.get(), into, room);
  if (got < 0) {
    if (s.read_errno == 0) fail(s, s.calls->error_string(s.reader.get()));
    return failed();
  }
  if (got == 0) s.ended = true;
  return static_cast<std::ptrdiff_t>(got);
}

// Tells the compression of an input whose state is set up to read it, and
// chooses the reader's source: the bytes read to tell it first.
void open_state(rle_opened_input& input) {
  rle_opened_state& s = *input.state;
  if (input.compression == rle_compression::none) {
    // Anything else that is read is taken as it is read.
    while (s.start_size < s.start.size()) {
      const ssize_t got = read_descriptor(s, s.start.data() + s.start_size, s.start.size() - s.start_size);
      if (got <= 0) break;
      s.start_size += static_cast<std::size_t>(got);
    }
    // A failure is met again by the reader's next read.
    s.read_errno = 0;
    input.compression = rle_compression_of(std::span(s.start.data(), s.start_size));
  }
  s.compression = input.compression;
  input.source =
      rle_source_function(input.compression == rle_compression::none ? read_plain : read_decompressed, &s);
}

}  // namespace

rle_opened_input rle_open_input(int fd, const rle_input_limits& limits) {
  rle_opened_input input;
  if (fd < 0) return input;
  std::array<uint8_t, RLE_SIGNATURE_BYTES> start{};
  std::size_t start_size = 0;
  // A regular file's first bytes are looked at in place: an uncompressed one
  // is then read by the reader's own path, untouched.
  struct stat about {};
  const off_t position = lseek(fd, 0, SEEK_CUR);
  if (position >= 0 && fstat(fd, &about) == 0 && S_ISREG(about.st_mode)) {
    ssize_t got = 0;
    do {
      got = pread(fd, start.data(), start.size(), position);
    } while (got < 0 && errno == EINTR);
    // A failure here is the reader's to meet and report.
    start_size = got > 0 ? static_cast<std::size_t>(got) : 0;
    input.compression = rle_compression_of(std::span(start.data(), start_size));
    if (input.compression == rle_compression::none) {
      input.source = rle_source_descriptor(fd);
      return input;
    }
    start_size = 0;  // read again, from the descriptor
  }
  input.state = std::make_shared<rle_opened_state>();
  input.state->fd = fd;
  input.state->limits = limits;
  open_state(input);
  return input;
}

rle_opened_input rle_open_function(rle_read_function read, void* context, const rle_input_limits& limits) {
  rle_opened_input input;
  if (read == nullptr) return input;
  input.state = std::make_shared<rle_opened_state>();
  input.state->read = read;
  input.state->read_context = context;
  input.state->limits = limits;
  open_state(input);
  return input;
}

std::string rle_decompression_failure(const rle_opened_input& input) {
  return input.state ? input.state->failure : std::string();
}

uint64_t rle_bytes_read(const rle_opened_input& input) { return input.state ? input.state->bytes_read : 0; }

rle_input_rest rle_read_rest(const rle_opened_input& input) {
  rle_input_rest rest;
  if (input.compression == rle_compression::none || !input.state) return rest;
  std::vector<uint8_t> buffer(kReadSize);
  for (;;) {
    const std::ptrdiff_t n = read_decompressed(input.state.get(), buffer.data(), buffer.size());
    if (n < 0) {
      rest.read_errno = errno != 0 ? errno : EIO;
      return rest;
    }
    if (n == 0) return rest;
    rest.bytes += static_cast<uint64_t>(n);
  }
}

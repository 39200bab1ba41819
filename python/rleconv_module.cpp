// The compiled part of the Python package rleconv: a reader over an input's
// images, each decoded into a numpy array as the converter shows it. The
// package's __init__.py turns what it raises into rleconv's exceptions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "damage.h"
#include "image.h"
#include "memory_limits.h"
#include "rle.h"
#include "rle_compressed.h"
#include "rle_text.h"
#include "shown.h"

namespace py = pybind11;

namespace {

// Raised as Failure(code, message); code names the rleconv.Error subclass.
PyObject* failure_type = nullptr;

[[noreturn]] void fail(const char* code, const std::string& message) {
  PyErr_SetObject(failure_type, py::make_tuple(code, message).ptr());
  throw py::error_already_set();
}

// The error OSError raises for `name`, which is given to it as os.fsdecode
// gives it: a name that is not UTF-8 is still the file's name.
[[noreturn]] void fail_os(int error, const std::string& name) {
  if (error == 0) error = EIO;
  PyObject* args = nullptr;
  if (name.empty()) {
    args = py::make_tuple(error, std::strerror(error)).release().ptr();
  } else {
    const py::object decoded = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<py::ssize_t>(name.size())));
    if (!decoded) throw py::error_already_set();
    args = py::make_tuple(error, std::strerror(error), decoded).release().ptr();
  }
  // OSError(errno, ...) makes the subclass that the errno calls for.
  PyErr_SetObject(PyExc_OSError, args);
  Py_DECREF(args);
  throw py::error_already_set();
}

const char* status_code(rle_status status) {
  switch (status) {
    case rle_status::empty_input:
    case rle_status::not_rle:
      return "not-rle";
    case rle_status::truncated_header:
      return "header-cut";
    case rle_status::bad_pixelbits:
      return "pixel-size";
    case rle_status::bad_map_length:
      return "colormap-length";
    case rle_status::out_of_memory:
    case rle_status::over_limit:
      return "memory-limit";
    default:
      return "error";
  }
}

// One decoded row, top row first in `out`: the colour samples of each pixel
// (one for gray, three for the others, looked up as the converter does),
// then its alpha sample when the image has alpha.
void put_row(const rle_channel_set& row, image_kind kind, const std::array<rle_map_table, 3>& maps,
             bool alpha, uint8_t* __restrict out, std::size_t width) {
  const uint8_t* a = alpha ? row[RLE_ALPHA].data() : nullptr;
  if (kind == KIND_GRAY) {
    const uint8_t* g = row[0].data();
    if (a == nullptr) {
      std::memcpy(out, g, width);
      return;
    }
    for (std::size_t x = 0; x < width; ++x) {
      out[2 * x] = g[x];
      out[2 * x + 1] = a[x];
    }
    return;
  }
  const uint8_t* c0 = row[rle_color_source(kind, 0)].data();
  const uint8_t* c1 = row[rle_color_source(kind, 1)].data();
  const uint8_t* c2 = row[rle_color_source(kind, 2)].data();
  const std::size_t depth = a == nullptr ? 3 : 4;
  if (rle_is_mapped(kind)) {
    for (std::size_t x = 0; x < width; ++x) {
      out[depth * x] = maps[0][c0[x]];
      out[depth * x + 1] = maps[1][c1[x]];
      out[depth * x + 2] = maps[2][c2[x]];
    }
  } else {
    for (std::size_t x = 0; x < width; ++x) {
      out[depth * x] = c0[x];
      out[depth * x + 1] = c1[x];
      out[depth * x + 2] = c2[x];
    }
  }
  if (a != nullptr) {
    for (std::size_t x = 0; x < width; ++x) out[4 * x + 3] = a[x];
  }
}

// The bytes of a buffer the reader has been handed, for a compressed one,
// which is read through a function.
struct memory_cursor {
  const uint8_t* at = nullptr;
  std::size_t left = 0;
};

std::ptrdiff_t read_memory(void* context, uint8_t* into, std::size_t room) {
  memory_cursor& m = *static_cast<memory_cursor*>(context);
  const std::size_t n = std::min(room, m.left);
  std::memcpy(into, m.at, n);
  m.at += n;
  m.left -= n;
  return static_cast<std::ptrdiff_t>(n);
}

class reader {
 public:
  // `type`: "descriptor" (source is an int), "memory" (a buffer) or "file"
  // (an object with readinto or read). `name`, the file's name as the
  // system has it (os.fsencode), names it in messages. Compressed data is
  // told by its first bytes and decompressed, as rleconv does.
  reader(const std::string& type, py::object source, const py::bytes& name, uint64_t max_pixels)
      : source_(std::move(source)), name_(name) {
    header_.file_name = name;
    header_.command_name = "rleconv";
    header_.input_stream = nullptr;
    // What the header has the reader allocate stays within the memory the
    // process may have, as in rleconv; max_pixels is the caller's own bound.
    header_.limits = header_limits(caps_);
    header_.limits.pixels = max_pixels;
    // And so does what a decompressor takes.
    const rle_input_limits limits = decompressor_limits(memory_room(caps_));
    if (type == "descriptor") {
      const int fd = source_.cast<int>();
      py::gil_scoped_release release;
      input_ = rle_open_input(fd, limits);
    } else if (type == "memory") {
      buffer_ = py::buffer(source_).request();
      const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(buffer_.ptr),
                                           static_cast<std::size_t>(buffer_.size * buffer_.itemsize));
      if (rle_compression_of(bytes.first(std::min(bytes.size(), RLE_SIGNATURE_BYTES))) ==
          rle_compression::none) {
        input_.source = rle_source_memory(bytes);
      } else {
        memory_ = {bytes.data(), bytes.size()};
        input_ = rle_open_function(&read_memory, &memory_, limits);
      }
    } else {
      readinto_ = py::hasattr(source_, "readinto");
      {
        py::gil_scoped_release release;
        input_ = rle_open_function(&read_file, this, limits);
      }
      // What the file object raised while its first bytes were read.
      raise_pending();
    }
    header_.source = input_.source;
  }

  // The next image's description as a dict, or None after the last; its
  // pixels come from decode_image.
  py::object next_image() {
    if (ended_) return py::none();
    rle_status status = rle_status::ok;
    {
      py::gil_scoped_release release;
      status = rle_next_image(header_);
    }
    if (status == rle_status::no_more_images) {
      ended_ = true;
      if (!damaged_) finish_input();
      return py::none();
    }
    if (status != rle_status::ok) {
      ended_ = true;
      raise_pending();
      if (status == rle_status::read_error) {
        const std::string failure = rle_decompression_failure(input_);
        if (!failure.empty()) fail("compressed", about() + failure);
        fail_os(rle_input(header_).read_errno, name_);
      }
      fail(status_code(status),
           about() + header_refusal(header_, status).value_or(rle_status_message(header_, status)));
    }
    if (const std::optional<std::string> refusal = kind_refusal(header_)) fail("kind", about() + *refusal);
    const rle_kind kind = rle_kind_of(header_);
    py::dict image;
    image["width"] = rle_width(header_);
    image["height"] = rle_height(header_);
    image["xpos"] = header_.x_first;
    image["ypos"] = header_.y_first;
    image["kind"] = rle_kind_name(*kind.kind);
    image["has_alpha"] = header_.alpha != 0;
    py::list comments;
    for (const std::string& text : header_.comment_texts) comments.append(py::bytes(text));
    image["comments"] = comments;
    if (rle_has_background_values(header_)) {
      py::list background;
      for (int c = 0; c < header_.ncolors; ++c) {
        const auto i = static_cast<std::size_t>(c);
        background.append(i < header_.background_values.size() ? header_.background_values[i] : 0);
      }
      image["background"] = background;
    } else {
      image["background"] = py::none();
    }
    if (header_.ncmap > 0) {
      const auto length = static_cast<py::ssize_t>(rle_map_length(header_));
      py::array_t<uint16_t> map({static_cast<py::ssize_t>(header_.ncmap), length});
      std::copy(header_.colormap.begin(), header_.colormap.end(), map.mutable_data());
      image["colormap"] = map;
    } else {
      image["colormap"] = py::none();
    }
    kind_ = *kind.kind;
    return image;
  }

  // The pixels of the image that next_image described, and its damage:
  // (array, None or a dict). Called once per image, before the next.
  py::tuple decode_image() {
    py::array pixels = decode(kind_);
    const rle_image_end end = rle_end_image(header_);
    raise_pending();
    if (end.damage.found) {
      damaged_ = true;
      // A fault of compressed data is damage, as rleconv reports it; a
      // failure to read the file is the system's error.
      const std::string failure = rle_decompression_failure(input_);
      if (end.damage.kind == rle_damage_kind::read_error && failure.empty())
        fail_os(end.damage.read_errno, name_);
      py::dict damage;
      damage["kind"] = rle_damage_kind_name(end.damage.kind);
      damage["offset"] = end.damage.offset;
      damage["row"] = end.damage.row;
      damage["message"] = about() + damage_line(header_, end.damage, failure);
      return py::make_tuple(pixels, damage);
    }
    return py::make_tuple(pixels, py::none());
  }

  void close() { ended_ = true; }

 private:
  // After the last image, a compressed input is read on to its end, as
  // rleconv reads it: some of its checks come only there (gzip's CRC-32
  // and length follow the data they check).
  void finish_input() {
    rle_input_rest rest;
    {
      py::gil_scoped_release release;
      rest = rle_read_rest(input_);
    }
    if (rest.read_errno == 0) return;
    raise_pending();
    const std::string failure = rle_decompression_failure(input_);
    if (failure.empty()) fail_os(rest.read_errno, name_);
    fail("compressed", about() + failure + ", past the data converted: the output may be wrong");
  }

  std::string about() const { return name_.empty() ? std::string() : shown_name(name_) + ": "; }

  py::array decode(image_kind kind) {
    const auto width = static_cast<std::size_t>(rle_width(header_));
    const auto height = static_cast<std::size_t>(rle_height(header_));
    const bool alpha = header_.alpha != 0;
    const std::size_t depth = (kind == KIND_GRAY ? 1 : 3) + (alpha ? 1 : 0);
    // The array is refused, as rleconv refuses a store, when it cannot fit
    // beside what the process holds: touched page by page, it would have the
    // system kill the interpreter without a word.
    if (!caps_.empty()) {
      const uint64_t needed =
          image_room(static_cast<uint64_t>(height) * width * depth + rle_rows_bytes(header_, 1));
      read_memory_in_use(caps_, "/proc/self/statm");
      if (const std::optional<std::string> refusal = memory_refusal(needed, caps_)) {
        ended_ = true;
        fail("memory-limit", about() + *refusal);
      }
    }
    py::array_t<uint8_t> pixels;
    try {
      pixels = py::array_t<uint8_t>({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width),
                                     static_cast<py::ssize_t>(depth)});
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_MemoryError)) throw;
      ended_ = true;
      fail("memory-limit", about() + "out of memory: cannot allocate pixel memory");
    }
    uint8_t* const out = pixels.mutable_data();
    rle_channel_set row;
    if (height > 0 && rle_row_alloc(header_, row) < 0) throw std::bad_alloc();
    const std::array<rle_map_table, 3> maps = rle_is_mapped(kind)
                                                  ? rle_map_tables(header_.colormap, rle_map_length(header_))
                                                  : std::array<rle_map_table, 3>{};
    {
      py::gil_scoped_release release;
      // Rows arrive bottom first; the array holds the top row first.
      for (std::size_t y = height; y > 0; --y) {
        rle_getrow(header_, row);
        put_row(row, kind, maps, alpha, out + (y - 1) * width * depth, width);
      }
      rle_skip_image(header_);
    }
    return pixels;
  }

  void raise_pending() {
    if (!pending_) return;
    py::error_already_set error = std::move(*pending_);
    pending_.reset();
    ended_ = true;
    throw error;
  }

  [[noreturn]] static void raise_python(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
  }

  // The count a file object's readinto() returned, held to what Python's
  // own buffered readers take: an int from 0 to `room`; -1 for None, which
  // a non-blocking file gives with nothing to read now (the reader cannot
  // wait for it).
  static std::ptrdiff_t read_count(const py::object& count, std::size_t room) {
    if (count.is_none()) return -1;
    if (!PyIndex_Check(count.ptr())) {
      raise_python(PyExc_TypeError,
                   std::string("rleconv.open: the file's readinto() must return an int or None, not ") +
                       Py_TYPE(count.ptr())->tp_name);
    }
    const py::int_ n = py::reinterpret_steal<py::int_>(PyNumber_Index(count.ptr()));
    if (!n) throw py::error_already_set();
    // A count beyond the room would have the reader take bytes that were
    // never written.
    const py::ssize_t value = PyNumber_AsSsize_t(n.ptr(), nullptr);
    if (value < 0 || static_cast<std::size_t>(value) > room) {
      raise_python(PyExc_ValueError, "rleconv.open: the file's readinto() returned " +
                                         py::str(py::handle(n)).cast<std::string>() +
                                         ", a count out of range (0 to " + std::to_string(room) + ")");
    }
    return value;
  }

  // Reads a Python file object, with the interpreter's lock held meanwhile.
  // readinto() is given a view of memory of its own, released after the
  // call as Python's buffered readers release theirs: a file object that
  // keeps the view cannot write through it into the reader's buffer, which
  // may be freed by then, and gets ValueError when it tries.
  static std::ptrdiff_t read_file(void* context, uint8_t* into, std::size_t room) {
    auto& self = *static_cast<reader*>(context);
    py::gil_scoped_acquire gil;
    try {
      if (self.readinto_) {
        const auto size = static_cast<py::ssize_t>(room);
        const auto chunk = py::reinterpret_steal<py::bytearray>(PyByteArray_FromStringAndSize(nullptr, size));
        if (!chunk) throw py::error_already_set();
        std::memset(PyByteArray_AS_STRING(chunk.ptr()), 0, room);
        const py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(chunk.ptr()));
        if (!view) throw py::error_already_set();
        py::object count;
        try {
          count = self.source_.attr("readinto")(view);
        } catch (py::error_already_set&) {
          release(view);
          throw;
        }
        release(view);
        const std::ptrdiff_t n = read_count(count, room);
        if (n < 0) {
          errno = EAGAIN;
          return -1;
        }
        std::memcpy(into, PyByteArray_AS_STRING(chunk.ptr()), static_cast<std::size_t>(n));
        return n;
      }
      py::object data = self.source_.attr("read")(room);
      if (data.is_none()) {
        errno = EAGAIN;
        return -1;
      }
      if (!py::isinstance<py::bytes>(data)) {
        raise_python(PyExc_TypeError,
                     std::string("rleconv.open: the file's read() must return bytes (a binary file), not ") +
                         Py_TYPE(data.ptr())->tp_name);
      }
      char* bytes = nullptr;
      py::ssize_t size = 0;
      if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) != 0) throw py::error_already_set();
      const auto n = static_cast<std::size_t>(size);
      // Bytes beyond what was asked for would be lost to the reader.
      if (n > room) {
        raise_python(PyExc_ValueError, "rleconv.open: the file's read(" + std::to_string(room) +
                                           ") returned " + std::to_string(n) + " bytes, more than asked for");
      }
      std::memcpy(into, bytes, n);
      return static_cast<std::ptrdiff_t>(n);
    } catch (py::error_already_set& error) {
      self.pending_ = std::move(error);
      errno = EIO;
      return -1;
    }
  }

  // Releases a memoryview handed to a file object. One it has made a view
  // or an export of stays valid over its own bytearray, which nothing reads
  // after this call.
  static void release(const py::object& view) {
    PyObject* const done = PyObject_CallMethod(view.ptr(), "release", nullptr);
    if (done == nullptr) {
      PyErr_Clear();
    } else {
      Py_DECREF(done);
    }
  }

  py::object source_;
  py::buffer_info buffer_;
  memory_cursor memory_;
  std::string name_;
  bool readinto_ = false;
  bool ended_ = false;
  bool damaged_ = false;  // the last image read was damaged
  image_kind kind_ = KIND_GRAY;
  std::vector<memory_cap> caps_ = read_memory_caps();
  std::optional<py::error_already_set> pending_;
  rle_header header_;
  // The input as the reader reads it, opened (its first bytes read,
  // through read_file for a file object) once every other member is set up.
  rle_opened_input input_;
};

}  // namespace

PYBIND11_MODULE(_rleconv, m) {
  m.doc() = "The Utah RLE reader behind the rleconv package.";
  failure_type = PyErr_NewException("rleconv._rleconv.Failure", PyExc_ValueError, nullptr);
  m.attr("Failure") = py::handle(failure_type);
  py::class_<reader>(m, "Reader")
      .def(py::init<const std::string&, py::object, const py::bytes&, uint64_t>(), py::arg("type"),
           py::arg("source"), py::arg("name"), py::arg("max_pixels"))
      .def("next_image", &reader::next_image)
      .def("decode_image", &reader::decode_image)
      .def("close", &reader::close);
}

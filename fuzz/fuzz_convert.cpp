// Fuzzes the conversion as the program runs it: the image loop
// (convert_images) with its header reports, memory refusal, damage and
// several images per input, and the output stage writing PPM and PGM (raw or
// plain), the alpha image, PAM or PNG (decoded back with libspng; its data
// stored, or deflated at the default level on one input in eight).
// Everything written goes to memory streams and is checked against a second
// reading of the same input: its images, read one after another with the
// library's iteration, tell which images the run must write and its exit
// status; their rows, decoded again and converted here on their own, what
// it must write for each. An image whose data ends without its end mark
// never leaves the run successful.
//
// The first input byte picks the run's options (see below); the rest is the
// RLE input. The memory limit refuses images above about 2^16 samples, as a
// smaller machine refuses larger ones: they would cost time, not coverage.
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DRLECONV_FUZZ=ON -DRLECONV_TESTS=OFF
//   cmake --build build-fuzz -j2 --target fuzz_convert
//   mkdir -p /tmp/convert-new
//   build-fuzz/fuzz/fuzz_convert -close_fd_mask=2 -max_total_time=600 -rss_limit_mb=2048 -timeout=20 \
//       /tmp/convert-new fuzz/corpus/convert
//
// -close_fd_mask=2 silences the program's warnings about damaged inputs;
// libFuzzer's own output and the sanitizers' reports still get through.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "front/images.h"
#include "memory_limits.h"
#include "png/writer.h"
#include "png_check.h"
#include "pnm_check.h"
#include "rle.h"
#include "run.h"

namespace {

// The options byte.
constexpr uint8_t kPlain = 0x01;      // -plain
constexpr uint8_t kAlphaFile = 0x02;  // -alphaout FILE
constexpr uint8_t kAlphaOnly = 0x04;  // -alphaout -: the alpha image alone, in place of the image
constexpr uint8_t kVerbose = 0x08;    // -verbose
constexpr uint8_t kPam = 0x10;        // -withalpha, which rules out -plain and -alphaout
// With kPam, the three lowest bits, which -withalpha leaves unused, ask for
// -format=png: kPlain then stands for -withalpha, unless kAlphaFile or
// kAlphaOnly ask for the alpha image as they do without kPam. -image=all,
// which PNG refuses, then means no -image.
constexpr uint8_t kPngBits = 0x07;
constexpr uint8_t kImages = 0x60;      // none: no -image; 0x20: -image=all; 0x40: -image=2; 0x60: -image=3
constexpr uint8_t kHeaderDump = 0x80;  // -headerdump
constexpr uint8_t kTerminal = 0x88;    // -verbose and -headerdump: the report goes to a terminal

// Room for the output's margin and 2^16 bytes of image.
constexpr uint64_t kMemoryLimit = kOutputMargin + (1 << 16);
// What the scanline store takes for each row besides its samples, at most.
constexpr uint64_t kRowOverhead = 64;
// What the output rows take for each column, at most: a PAM image's pixels
// and tuples.
constexpr uint64_t kColumnOverhead = 32;
// A PNG run also holds the filtered image and its deflated stream (twice
// height x (width x 1 to 4 bytes + 1), and a 64th) and kPngFixedBytes: its
// limit leaves room for those of an image of about 2^16 pixels.
constexpr uint64_t kPngMemoryLimit = kMemoryLimit + kPngFixedBytes + 9 * (uint64_t{1} << 16);

void check(bool holds) {
  if (!holds) __builtin_trap();
}

command_line options_from(uint8_t flags, std::size_t input_size) {
  command_line options;
  options.input_path = "input.rle";
  options.verbose = (flags & kVerbose) != 0 ? 1 : 0;
  options.headerdump = (flags & kHeaderDump) != 0 ? 1 : 0;
  const bool png = (flags & kPam) != 0 && (flags & kPngBits) != 0;
  if (png) {
    options.format = image_format::png;
    // Deflate at the default level costs most of a PNG run (its compressor
    // sets up tables of hundreds of KiB for each image) and exercises none
    // of the converter's code that stored blocks do not: one input in eight
    // has it, the others are stored (-compression=0), decoded back all the
    // same.
    if (input_size % 8 != 0) options.compression = 0;
    if ((flags & kAlphaOnly) != 0) {
      options.alpha_path = "-";
      options.alpha_to_stdout = true;
    } else if ((flags & kAlphaFile) != 0) {
      options.alpha_path = "alpha.png";
    } else {
      options.withalpha = 1;
    }
  } else if ((flags & kPam) != 0) {
    options.withalpha = 1;
  } else {
    options.plain = (flags & kPlain) != 0 ? 1 : 0;
    if ((flags & kAlphaOnly) != 0) {
      options.alpha_path = "-";
      options.alpha_to_stdout = true;
    } else if ((flags & kAlphaFile) != 0) {
      options.alpha_path = "alpha.pgm";
    }
  }
  switch (flags & kImages) {
    case 0x20:
      options.images.all = !png;
      break;
    case 0x40:
      options.images.number = 2;
      break;
    case 0x60:
      options.images.number = 3;
      break;
    default:
      break;
  }
  return options;
}

// An output stream in memory, so that what was written can be checked.
struct memory_stream {
  char* data = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  memory_stream() = default;
  memory_stream(const memory_stream&) = delete;
  memory_stream& operator=(const memory_stream&) = delete;
  ~memory_stream() {
    if (stream != nullptr) std::fclose(stream);
    std::free(data);
  }

  std::span<const uint8_t> bytes() {
    std::fflush(stream);
    return {reinterpret_cast<const uint8_t*>(data), size};
  }
};

// The images written on one stream, taken in turn.
struct written_images {
  std::vector<pnmcheck::image> images;
  std::size_t taken = 0;

  // A PNG stands as an image of format 'N', its samples (a palette's
  // colours) widened.
  written_images(memory_stream& out, bool png) {
    const std::span<const uint8_t> bytes = out.bytes();
    if (bytes.empty()) return;
    if (png) {
      std::optional<pngcheck::image> decoded = pngcheck::parse(bytes);
      check(decoded.has_value() && decoded->bit_depth == 8);
      pnmcheck::image image;
      image.format = 'N';
      image.width = decoded->width;
      image.height = decoded->height;
      image.maxval = 255;
      image.depth = decoded->channels;
      image.samples.assign(decoded->samples.begin(), decoded->samples.end());
      images.push_back(std::move(image));
      return;
    }
    std::optional<std::vector<pnmcheck::image>> parsed = pnmcheck::parse_stream(bytes);
    check(parsed.has_value());
    images = std::move(*parsed);
  }
  bool more() const { return taken < images.size(); }
  const pnmcheck::image& next() {
    check(more());
    return images[taken++];
  }
};

// What the run wrote: on `images` the image or the PAM image, on `alphas`
// the alpha image.
struct written_output {
  written_images images;
  written_images alphas;
};

const pnmcheck::image& next_image(written_images& written, char format, int width, int height) {
  const pnmcheck::image& got = written.next();
  check(got.format == format && got.width == width && got.height == height && got.maxval == 255);
  return got;
}

// Reads the rows of the image whose header `ref` holds and checks that the
// images written for it hold them, top row first: colour samples looked up
// in the colormap for the mapped kinds, alpha samples as they are (0 in the
// alpha image of an image without an alpha channel, 255 in its PAM tuples).
void check_rows(rle_header& ref, const command_line& options, written_output& written) {
  const auto width = static_cast<int>(rle_width(ref));
  const auto height = static_cast<int>(rle_height(ref));
  const bool gray = ref.ncolors == 1 && ref.ncmap == 0;
  const std::size_t depth = gray ? 1 : 3;
  const bool has_alpha = ref.alpha != 0;

  const pnmcheck::image* colour = nullptr;
  const pnmcheck::image* alpha = nullptr;
  const pnmcheck::image* pam = nullptr;
  if (options.format == image_format::png) {
    // The PNG has alpha exactly when the image has, or -withalpha asks;
    // its colour type is otherwise that of the PGM or PPM.
    if (!options.alpha_to_stdout) {
      const pnmcheck::image* png = &next_image(written.images, 'N', width, height);
      const bool tuples = has_alpha || options.withalpha != 0;
      check(png->depth == static_cast<int>(depth) + (tuples ? 1 : 0));
      (tuples ? pam : colour) = png;
    }
    if (options.alpha_path) {
      alpha = &next_image(written.alphas, 'N', width, height);
      check(alpha->depth == 1);
    }
  } else if (options.withalpha != 0) {
    pam = &next_image(written.images, '7', width, height);
    check(pam->depth == static_cast<int>(depth) + 1);
    check(pam->tupltype == (gray ? "GRAYSCALE_ALPHA" : "RGB_ALPHA"));
  } else {
    // The raw formats are the plain ones plus 3.
    const int raw = options.plain != 0 ? 0 : 3;
    if (!options.alpha_to_stdout)
      colour = &next_image(written.images, static_cast<char>((gray ? '2' : '3') + raw), width, height);
    if (options.alpha_path) alpha = &next_image(written.alphas, static_cast<char>('2' + raw), width, height);
  }

  // Each colormap channel as a table of the 8-bit values.
  const bool mapped = ref.ncmap == 3;
  std::array<std::array<uint32_t, 256>, 3> maps{};
  if (mapped) {
    for (std::size_t k = 0; k < 3; ++k) {
      for (std::size_t v = 0; v < 256; ++v)
        maps[k][v] =
            rle_map_value(ref.colormap, rle_map_length(ref), static_cast<int>(k), static_cast<int32_t>(v));
    }
  }

  // One row of each image written, as it must be.
  const auto columns = static_cast<std::size_t>(width);
  std::vector<uint32_t> colours(columns * depth);
  std::vector<uint32_t> alphas(columns);
  std::vector<uint32_t> tuples(pam != nullptr ? columns * (depth + 1) : 0);
  const auto same = [&](const std::vector<uint32_t>& want, const pnmcheck::image* got, int y) {
    if (got == nullptr) return;
    const auto first = got->samples.begin() + static_cast<std::ptrdiff_t>(want.size()) * y;
    check(std::equal(want.begin(), want.end(), first));
  };

  rle_channel_set row;
  check(rle_row_alloc(ref, row) == 0);
  for (int y = height - 1; y >= 0; --y) {
    rle_getrow(ref, row);
    // A one-channel mapped image looks its samples up in all three maps.
    const std::span<const uint8_t> c0 = row[0];
    const std::span<const uint8_t> c1 = ref.ncolors == 3 ? row[1] : c0;
    const std::span<const uint8_t> c2 = ref.ncolors == 3 ? row[2] : c0;
    const std::span<const uint8_t> a = row[RLE_ALPHA];
    for (std::size_t x = 0; x < columns; ++x) {
      std::array<uint32_t, 3> rgb = {c0[x], c1[x], c2[x]};
      if (mapped) {
        for (std::size_t k = 0; k < 3; ++k) rgb[k] = maps[k][rgb[k]];
      }
      std::copy(rgb.begin(), rgb.begin() + static_cast<std::ptrdiff_t>(depth), colours.begin() + x * depth);
      alphas[x] = has_alpha ? a[x] : 0;
    }
    for (std::size_t x = 0; x < tuples.size() / (depth + 1); ++x) {
      std::copy(colours.begin() + x * depth, colours.begin() + (x + 1) * depth,
                tuples.begin() + x * (depth + 1));
      tuples[x * (depth + 1) + depth] = has_alpha ? alphas[x] : 255;
    }
    same(colours, colour, y);
    same(alphas, alpha, y);
    same(tuples, pam, y);
  }
  rle_row_free(ref, row);
}

// What the reference reading finds of one image: what the run's choices
// depend on, and how its data ended.
struct image_found {
  bool supported = false;  // of a kind the converter handles
  bool no_pixels = false;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t samples = 0;  // of every channel, alpha included
  rle_image_end end;
};

// Every image of the input, read one after another with the library's
// iteration, and what ended it: a header that could not be read, or none
// after the last image (rle_status::no_more_images).
struct input_found {
  std::vector<image_found> images;
  rle_status after_last = rle_status::no_more_images;
};

// Every image is read with the limits the run sets for its headers.
rle_header reference_reader(std::span<const uint8_t> input) {
  rle_header ref = rle_hdr_init(nullptr);
  ref.source = rle_source_memory(input);
  ref.limits = header_limits(run.memory_caps);
  return ref;
}

input_found read_images(std::span<const uint8_t> input) {
  rle_header ref = reference_reader(input);
  input_found found;
  while ((found.after_last = rle_next_image(ref)) == rle_status::ok) {
    image_found image;
    image.supported = rle_kind_of(ref).refusal == rle_refusal::none;
    image.width = static_cast<uint64_t>(std::max<int64_t>(rle_width(ref), 0));
    image.height = static_cast<uint64_t>(std::max<int64_t>(rle_height(ref), 0));
    image.no_pixels = image.width == 0 || image.height == 0;
    image.samples = image.width * image.height * static_cast<uint64_t>(ref.ncolors + ref.alpha);
    image.end = rle_end_image(ref);
    // An image the reader calls intact ends with the two bytes of an end
    // mark: the opcode 7, with or without the long-operand bit 0x40.
    const uint64_t after = image.end.offset;
    check(image.end.damage.found || (after >= 2 && after <= input.size() && (input[after - 2] & ~0x40) == 7));
    found.images.push_back(image);
  }
  return found;
}

// Whether the image was refused for its memory, as the output tells
// (`shown`: it holds the image): the limit lies between the samples and the
// margin alone, and all that with the most that rows and columns can take
// besides, and the page tables for it.
bool refused(const image_found& image, const command_line& options, bool shown) {
  const uint64_t width = image.width;
  const uint64_t height = image.height;
  uint64_t most = image.samples + height * kRowOverhead + width * kColumnOverhead + kOutputMargin;
  uint64_t least = image.samples + kOutputMargin;
  uint64_t limit = kMemoryLimit;
  if (options.format == image_format::png) {
    most += 2 * height * (4 * width + 1) + height * (4 * width + 1) / 64 + kPngFixedBytes;
    least += 2 * height * (width + 1) + kPngFixedBytes;
    limit = kPngMemoryLimit;
  }
  check(shown || most + most / 512 > limit);
  check(!shown || least <= limit);
  return !shown;
}

// What the run must have done with the images found.
struct expected_run {
  int status = 0;
  std::vector<std::size_t> written;  // the images written, by index, in order
  bool end_mark_missing = false;     // in an image the run read
  bool inspected = false;            // the header of an image to write was read
};

// The run's choices, image by image, until one ends it: the images asked
// for are inspected and written unless the converter cannot handle them or
// they do not fit, and every image read to its end must be intact; without
// -image=all the run ends with the one image asked for, whose header alone
// a header dump reads. `shown` is the count of images the output holds.
expected_run expect(const input_found& found, const command_line& options, std::size_t shown) {
  expected_run run;
  const image_choice& choice = options.images;
  const auto wanted = static_cast<std::size_t>(std::max(choice.number, 1) - 1);
  const auto ending = [&](int status) {
    run.status = status;
    return run;
  };
  for (std::size_t k = 0; k < found.images.size(); ++k) {
    const image_found& image = found.images[k];
    const bool asked = choice.all || k == wanted;
    if (asked) {
      run.inspected = true;
      if (!image.supported) return ending(255);
      if (options.headerdump != 0 && !choice.all) return ending(0);
      // A PNG cannot hold an image without pixels: nothing is written.
      if (options.headerdump == 0 && options.format == image_format::png && image.no_pixels) return ending(1);
      if (options.headerdump == 0) {
        if (refused(image, options, run.written.size() < shown)) return ending(1);
        run.written.push_back(k);
      }
    }
    const rle_damage& damage = image.end.damage;
    run.end_mark_missing |= damage.found && damage.kind == rle_damage_kind::no_end_mark;
    if (damage.found) return ending(1);
    if (asked && !choice.all) return ending(0);
  }
  // Past the last image found: a header that could not be read, or, without
  // -image=all, the image asked for is not there.
  return ending(found.after_last != rle_status::no_more_images || !choice.all ? 1 : 0);
}

// Checks what was written for the images `expected` names, reading the input
// again with the library's iteration.
void check_written(std::span<const uint8_t> input, const command_line& options, const expected_run& expected,
                   written_output& written) {
  rle_header ref = reference_reader(input);
  auto next = expected.written.begin();
  for (std::size_t k = 0; next != expected.written.end() && rle_next_image(ref) == rle_status::ok; ++k) {
    if (k != *next) continue;
    check_rows(ref, options, written);
    ++next;
  }
  check(next == expected.written.end());
}

}  // namespace

// AddressSanitizer holds freed memory back for 256 MiB of frees before it
// hands it out again, so that a late use of it is caught. A run here frees
// a few hundred KiB (the streams, the reader's buffers, the PNG's rows), and
// fresh pages for each one, faulted in and filled, took half of a run's
// time: 16 MiB still hold back what dozens of runs freed, each run's own
// uses after free among them. ASAN_OPTIONS overrides it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::span<const uint8_t> input(data + 1, size - 1);
  FILE* in = fmemopen(const_cast<uint8_t*>(input.data()), input.size(), "rb");
  if (in == nullptr) return 0;

  // The run as main sets it up.
  run = run_state{};
  run.options = options_from(flags, input.size());
  const command_line& options = run.options;
  memory_stream image;
  memory_stream alpha;
  memory_stream report;
  run_streams streams;
  streams.input = in;
  streams.image = options.alpha_to_stdout ? nullptr : image.stream;
  // Open from the start, where the program opens the alpha file before the
  // first image it writes.
  streams.alpha = options.alpha_path ? alpha.stream : nullptr;
  streams.report = report.stream;
  streams.report_to_terminal = (flags & kTerminal) == kTerminal;
  const uint64_t limit = options.format == image_format::png ? kPngMemoryLimit : kMemoryLimit;
  run.memory_caps = {{limit, memory_use::nothing, {}, 0}};
  run.header = rle_hdr_init(nullptr);
  rle_names(run.header, "fuzz_convert", options.input_path->c_str(), 0);
  const int status = convert_images(streams);
  std::fclose(in);

  const bool png = options.format == image_format::png;
  written_output written{written_images(image, png), written_images(alpha, png)};
  const std::size_t shown = (options.alpha_to_stdout ? written.alphas : written.images).images.size();
  const expected_run expected = expect(read_images(input), options, shown);
  check_written(input, options, expected, written);

  check(status == expected.status);
  // No input whose data ends without its end mark is reported intact.
  check(!expected.end_mark_missing || status != 0);
  // Nothing written beyond the images expected.
  check(!written.images.more() && !written.alphas.more());
  // Without -verbose or -headerdump only an unsupported image is reported on.
  const bool reports = reporting(options);
  check(reports || status == 255 || report.bytes().empty());
  check(!reports || !expected.inspected || !report.bytes().empty());
  // What the run holds is freed before the next one, so that whatever is
  // left at the end of a run is a leak.
  run = run_state{};
  return 0;
}

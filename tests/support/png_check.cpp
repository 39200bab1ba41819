/*
 * Turns a PNG in memory into an image in two passes. The first walks the chunks by hand, checks
 * their CRCs, gathers names and texts, and builds a copy of the file without its text chunks. The
 * second gives that copy to libspng for the header, the palette size and the samples. The passes
 * must run in this order, and both fill the same image; the first failure ends the work with its
 * reason stored.
 */
#include "png_check.h"

#include <spng.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

namespace pngcheck {

namespace {

// Each byte is widened to 32 unsigned bits before its shift, so a top byte of 0x80 or more does
// not run into an int's sign bit. The bytes 00 00 01 02 give 258.
uint32_t big_endian(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The constant false lets a caller store the reason and leave in one return statement.
bool fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

// The chunk names and the texts, read by hand; every CRC checked. `pixels`
// gets the file without its text chunks: libspng stops at 1,000 chunks, and
// an RLE comment block can give thousands.
bool walk_chunks(std::span<const uint8_t> bytes, image& out, std::vector<uint8_t>& pixels,
                 std::string* error) {
  static constexpr uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), signature, 8) != 0)
    return fail(error, "no PNG signature");
  pixels.assign(bytes.begin(), bytes.begin() + 8);
  std::size_t at = 8;
  while (at < bytes.size()) {
    // A chunk has 12 bytes around its data: length, name and CRC, 4 each. With that many present,
    // the reads below and the subtraction in the next check stay in range.
    if (bytes.size() - at < 12) return fail(error, "a chunk is cut short");
    const uint32_t length = big_endian(&bytes[at]);
    if (bytes.size() - at - 12 < length) return fail(error, "a chunk is cut short");
    const std::string name(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    const uint8_t* data = &bytes[at + 8];
    const uint32_t crc = big_endian(data + length);
    // The CRC covers the name and the data but not the length field, so the second call carries on
    // from the first one's result.
    if (crc32(crc32(0, &bytes[at + 4], 4), data, length) != crc) return fail(error, "bad CRC in " + name);
    out.chunk_names.push_back(name);
    const std::string body(reinterpret_cast<const char*>(data), length);
    if (name == "tEXt" || name == "zTXt" || name == "iTXt") {
      const std::size_t nul = body.find('\0');
      if (nul == std::string::npos) return fail(error, name + " without a keyword's end");
      text_chunk text{name, body.substr(0, nul), ""};
      if (name == "tEXt") {
        text.text = body.substr(nul + 1);
      } else if (name == "iTXt") {
        // Compression flag and method, language tag, translated keyword.
        if (body.size() < nul + 3 || body[nul + 1] != 0) return fail(error, "compressed or short iTXt");
        // The language tag starts after the keyword's end, the flag and the method. With the
        // keyword "Title" the null is at 5, the tag starts at 8, and with both tags empty the text
        // starts at 10.
        const std::size_t language_end = body.find('\0', nul + 3);
        const std::size_t translated_end =
            language_end == std::string::npos ? language_end : body.find('\0', language_end + 1);
        if (translated_end == std::string::npos) return fail(error, "iTXt cut short");
        text.text = body.substr(translated_end + 1);
      }
      // A zTXt chunk gets here with its text still empty: only its keyword is read.
      out.texts.push_back(text);
    } else {
      pixels.insert(pixels.end(), &bytes[at], &bytes[at] + 12 + length);
    }
    at += 12 + length;
    // The position is already past this chunk, so bytes after IEND leave it short of the file's
    // size.
    if (name == "IEND") break;
  }
  if (at != bytes.size()) return fail(error, "bytes after IEND, or no IEND");
  return true;
}

// Frees the context on every return path of decode, the early failures included.
struct ctx_deleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

bool decode(std::span<const uint8_t> bytes, image& out, std::string* error) {
  const std::unique_ptr<spng_ctx, ctx_deleter> ctx(spng_ctx_new(0));
  if (!ctx) return fail(error, "no libspng context");
  // libspng reads from this buffer during the later calls, so the bytes must stay alive until
  // decoding is done.
  int status = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  spng_ihdr ihdr{};
  if (status == 0) status = spng_get_ihdr(ctx.get(), &ihdr);
  if (status != 0) return fail(error, std::string("libspng: ") + spng_strerror(status));
  out.width = static_cast<int>(ihdr.width);
  out.height = static_cast<int>(ihdr.height);
  out.color_type = ihdr.color_type;
  out.bit_depth = ihdr.bit_depth;
  int format = SPNG_FMT_PNG;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      out.channels = 1;
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      out.channels = 2;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      out.channels = 3;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      out.channels = 4;
      break;
    case SPNG_COLOR_TYPE_INDEXED:
      out.channels = 3;
      // Palette indices are expanded to their colours here; the other colour types keep the
      // channels and bit depth of the file.
      format = SPNG_FMT_RGB8;
      break;
    default:
      return fail(error, "unknown colour type");
  }
  if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
    spng_plte plte{};
    if (spng_get_plte(ctx.get(), &plte) != 0) return fail(error, "palette image without a palette");
    out.palette_entries = plte.n_entries;
  }
  std::size_t size = 0;
  // The size depends on the output format, so this call and the decoding must be given the same
  // one.
  status = spng_decoded_image_size(ctx.get(), format, &size);
  if (status == 0) {
    out.samples.resize(size);
    status = spng_decode_image(ctx.get(), out.samples.data(), size, format, 0);
  }
  if (status != 0) return fail(error, std::string("libspng: ") + spng_strerror(status));
  return true;
}

}  // namespace

std::optional<image> parse(std::span<const uint8_t> bytes, std::string* error) {
  image out;
  std::vector<uint8_t> pixels;
  if (!walk_chunks(bytes, out, pixels, error) || !decode(pixels, out, error)) return std::nullopt;
  return out;
}

}  // namespace pngcheck

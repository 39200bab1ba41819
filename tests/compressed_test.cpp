// Compressed inputs: told by their first bytes, decompressed through
// libarchive for the reader, by both programs. The fixtures are compressed
// here with libarchive's writing side, in each of the five formats.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "compress_fixture.h"
#include "rle.h"
#include "rle_build.h"
#include "rle_compressed.h"
#include "run_rlecheck.h"
#include "run_rleconv.h"
#include "run_rlemigrate.h"
#include "sanitizer.h"
#include "test_files.h"

namespace {

using bytes = std::vector<uint8_t>;
using json = nlohmann::json;
using runprog::rlecheck;
using runprog::rleconv;
using runprog::rlemigrate;
using testfiles::temp_dir;
using testfiles::write_file;

struct format_case {
  std::string name;
  rle_compression compression;
  int (*add_filter)(archive*);
  // Whether a stream cut short is told from one that ends: compress (.Z)
  // has no end mark, so that its cut data just ends sooner.
  bool cut_is_seen;
};

void PrintTo(const format_case& c, std::ostream* os) { *os << c.name; }

const format_case kFormats[] = {
    {"gzip", rle_compression::gzip, archive_write_add_filter_gzip, true},
    {"compress", rle_compression::compress, archive_write_add_filter_compress, false},
    {"bzip2", rle_compression::bzip2, archive_write_add_filter_bzip2, true},
    {"xz", rle_compression::xz, archive_write_add_filter_xz, true},
    {"zstd", rle_compression::zstd, archive_write_add_filter_zstd, true},
};

using rlefix::compressed;

// An RGB image of noise, `width` x `height`: its data hardly compresses, so
// that its compressed stream is about as long as the image.
bytes noise_image(int width, int height) {
  rlefix::planar_image img{width, height, 3, false, {}};
  uint32_t state = 12345;
  for (int c = 0; c < 3; ++c) {
    bytes samples(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (uint8_t& s : samples) {
      state = state * 1664525u + 1013904223u;
      s = static_cast<uint8_t>(state >> 24);
    }
    img.channels.push_back(samples);
  }
  return rlefix::encode({}, img);
}

const bytes& small_image() {
  static const bytes image = rlefix::encode(
      {}, rlefix::planar_image{
              3,
              2,
              3,
              true,
              {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, {0, 0, 0, 1, 1, 1}, {255, 128, 0, 255, 128, 0}}});
  return image;
}

// ---- telling the compression -----------------------------------------------------------

TEST(CompressionOf, SignaturesAndTheirPrefixes) {
  struct start_case {
    bytes start;
    rle_compression want;
  };
  const start_case cases[] = {
      {{0x1F, 0x8B, 0x08, 0x08, 0x00, 0x00}, rle_compression::gzip},
      {{0x1F, 0x9D, 0x90, 0x52, 0x98}, rle_compression::compress},
      {{'B', 'Z', 'h', '9', '1', 'A'}, rle_compression::bzip2},
      {{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}, rle_compression::xz},
      {{0x28, 0xB5, 0x2F, 0xFD, 0x04, 0x58}, rle_compression::zstd},
      // Too short for the signatures they begin, or another.
      {{0x1F}, rle_compression::none},
      {{'B', 'Z'}, rle_compression::none},
      {{0xFD, 0x37, 0x7A, 0x58, 0x5A}, rle_compression::none},
      {{0x28, 0xB5, 0x2F}, rle_compression::none},
      {{0x1F, 0x8C, 0x08}, rle_compression::none},
      {{0x52, 0xCC, 0x00, 0x00}, rle_compression::none},
      {{}, rle_compression::none},
  };
  for (const start_case& c : cases) {
    EXPECT_EQ(rle_compression_of(c.start), c.want) << testing::PrintToString(c.start);
  }
  for (const format_case& f : kFormats) EXPECT_EQ(rle_compression_name(f.compression), f.name);
  EXPECT_EQ(rle_compression_name(rle_compression::none), nullptr);
}

// ---- the library: what the reader is handed ----------------------------------------------

// Everything `source` gives, read in pieces of `piece` bytes.
bytes read_all(const rle_source& source, std::size_t piece) {
  bytes all;
  bytes buffer(piece);
  for (;;) {
    const std::ptrdiff_t n = source.read(source.context, buffer.data(), buffer.size());
    EXPECT_GE(n, 0) << std::strerror(errno);
    if (n <= 0) return all;
    all.insert(all.end(), buffer.begin(), buffer.begin() + n);
  }
}

// A pipe holding `content` (small enough for the pipe's buffer), its writing
// end closed; returns the reading end.
int pipe_of(const bytes& content) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  EXPECT_EQ(write(ends[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(ends[1]);
  return ends[0];
}

TEST(OpenInput, AnUncompressedRegularFileIsReadThroughItsDescriptorFromWhereItStands) {
  temp_dir dir;
  const std::string path = dir.file("plain.rle");
  bytes content = {'x', 'y'};
  content.insert(content.end(), small_image().begin(), small_image().end());
  write_file(path, content);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
  const rle_opened_input input = rle_open_input(fd);
  EXPECT_EQ(input.compression, rle_compression::none);
  EXPECT_EQ(input.source.from, rle_source_type::descriptor);
  EXPECT_EQ(input.source.fd, fd);
  // Nothing taken: the reader starts where the caller stood.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2);
  close(fd);
}

TEST(OpenInput, APipeGivesBackTheBytesTakenToTellItsCompression) {
  for (const bytes& content :
       {small_image(), bytes{0x52}, bytes{}, bytes{0x1F, 0x8C, 0x08, 0x00, 0x01, 0x02, 0x03}}) {
    const int fd = pipe_of(content);
    const rle_opened_input input = rle_open_input(fd);
    EXPECT_EQ(input.compression, rle_compression::none);
    ASSERT_EQ(input.source.from, rle_source_type::function);
    EXPECT_EQ(read_all(input.source, 1), content);
    close(fd);
  }
}

class Compressed : public testing::TestWithParam<format_case> {};

TEST_P(Compressed, TheReaderGetsTheDecompressedBytesFromAFileOrAPipe) {
  const format_case& f = GetParam();
  const bytes image = noise_image(100, 100);
  const bytes packed = compressed(f.add_filter, image);
  temp_dir dir;
  const std::string path = dir.file("pic");
  write_file(path, packed);
  const int file = open(path.c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  const rle_opened_input from_file = rle_open_input(file);
  EXPECT_EQ(from_file.compression, f.compression);
  EXPECT_EQ(read_all(from_file.source, 1000), image);
  EXPECT_EQ(rle_decompression_failure(from_file), "");
  EXPECT_EQ(rle_bytes_read(from_file), packed.size());
  close(file);

  const bytes small = compressed(f.add_filter, small_image());
  const int pipe = pipe_of(small);
  const rle_opened_input from_pipe = rle_open_input(pipe);
  EXPECT_EQ(from_pipe.compression, f.compression);
  EXPECT_EQ(read_all(from_pipe.source, 7), small_image());
  close(pipe);
}

// A caller's source over memory that gives at most three bytes a call, as a
// file object of an interpreter may.
struct trickle {
  std::span<const uint8_t> rest;
};

std::ptrdiff_t give_trickle(void* context, uint8_t* into, std::size_t room) {
  trickle& t = *static_cast<trickle*>(context);
  const std::size_t n = std::min({room, t.rest.size(), std::size_t{3}});
  std::copy_n(t.rest.begin(), n, into);
  t.rest = t.rest.subspan(n);
  return static_cast<std::ptrdiff_t>(n);
}

TEST_P(Compressed, AFunctionSourceIsOpenedAsADescriptorIs) {
  const format_case& f = GetParam();
  const bytes packed = compressed(f.add_filter, small_image());
  trickle source{packed};
  const rle_opened_input input = rle_open_function(give_trickle, &source);
  EXPECT_EQ(input.compression, f.compression);
  EXPECT_EQ(read_all(input.source, 5), small_image());
  EXPECT_EQ(rle_decompression_failure(input), "");
  EXPECT_EQ(rle_bytes_read(input), packed.size());

  // Uncompressed bytes come back whole, the ones taken to tell it first.
  trickle plain{small_image()};
  const rle_opened_input as_is = rle_open_function(give_trickle, &plain);
  EXPECT_EQ(as_is.compression, rle_compression::none);
  EXPECT_EQ(read_all(as_is.source, 4), small_image());
}

// ---- the programs --------------------------------------------------------------------------

// The input as a path of a temporary directory.
struct fixture {
  temp_dir dir;
  std::string plain;
  std::string packed;
};

void make(fixture& x, const format_case& f, const bytes& content) {
  x.plain = x.dir.file("pic.rle");
  x.packed = x.dir.file("pic.rle.any");
  write_file(x.plain, content);
  write_file(x.packed, compressed(f.add_filter, content));
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_P(Compressed, ConvertsByteForByteAsTheUncompressedFileFromAFileOrStandardInput) {
  const format_case& f = GetParam();
  fixture x;
  make(x, f, rlefix::join({small_image(), noise_image(40, 30)}));
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"-image=all", "-withalpha"}, {"-format=png", "-image=2"}}) {
    std::vector<std::string> plain_args = options;
    plain_args.push_back(x.plain);
    const runprog::result plain = rleconv(plain_args);
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    std::vector<std::string> packed_args = options;
    packed_args.push_back(x.packed);
    const runprog::result packed = rleconv(packed_args);
    EXPECT_EQ(packed.exit_code, 0) << packed.err;
    EXPECT_TRUE(packed.out == plain.out) << "options " << testing::PrintToString(options);
    EXPECT_EQ(packed.err, replaced(plain.err, x.plain, x.packed));
    const runprog::result piped = rleconv(options, testfiles::as_bytes(testfiles::read_file(x.packed)));
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_TRUE(piped.out == plain.out) << "options " << testing::PrintToString(options);
  }
}

json check_json(const std::string& path, std::string* text = nullptr) {
  const runprog::result r = rlecheck({"-json", path});
  EXPECT_EQ(r.err, "");
  if (text != nullptr) *text = r.out;
  return json::parse(r.out);
}

TEST_P(Compressed, RlecheckSaysSoAndCountsOffsetsInTheDecompressedData) {
  const format_case& f = GetParam();
  // Intact, then damaged: the second image's data is cut short, and after an
  // intact image, bytes that begin no image.
  const bytes second = noise_image(20, 10);
  const bytes cut(second.begin(), second.end() - 30);
  bytes trailing = small_image();
  trailing.insert(trailing.end(), {'x', 'y', 'z'});
  for (const bytes& content : {small_image(), rlefix::join({small_image(), cut}), trailing}) {
    fixture x;
    make(x, f, content);
    json plain = check_json(x.plain);
    std::string text;
    json packed = check_json(x.packed, &text);
    // The key follows `size`, which stays the file's size.
    EXPECT_NE(text.find(",\"size\":" + std::to_string(std::filesystem::file_size(x.packed)) +
                        ",\"compression\":\"" + f.name + "\","),
              std::string::npos)
        << text;
    EXPECT_EQ(plain["compression"], nullptr);
    EXPECT_EQ(plain["size"], content.size());
    // Everything else as the uncompressed file's, offsets included.
    for (json* j : {&plain, &packed}) {
      j->erase("file");
      j->erase("size");
      j->erase("compression");
    }
    EXPECT_EQ(packed, plain);

    const runprog::result plain_text = rlecheck({x.plain});
    const runprog::result packed_text = rlecheck({x.packed});
    std::vector<std::string> want = testfiles::lines_of(replaced(plain_text.out, x.plain, x.packed));
    ASSERT_FALSE(want.empty());
    want.front() += ", compressed with " + f.name;
    EXPECT_EQ(testfiles::lines_of(packed_text.out), want);
    EXPECT_EQ(packed_text.exit_code, plain_text.exit_code);
  }
}

TEST_P(Compressed, AStreamCutShortIsAReadErrorNamingTheInput) {
  const format_case& f = GetParam();
  fixture x;
  make(x, f, noise_image(20, 20));
  const std::string packed = testfiles::read_file(x.packed);
  write_file(x.packed, testfiles::as_bytes(std::string_view(packed).substr(0, packed.size() * 2 / 3)));
  const runprog::result conv = rleconv({x.packed});
  EXPECT_EQ(conv.exit_code, 1);
  EXPECT_EQ(std::count(conv.err.begin(), conv.err.end(), '\n'), 1) << conv.err;
  EXPECT_TRUE(conv.err.starts_with("rleconv: " + x.packed + ": ")) << conv.err;
  const json report = check_json(x.packed);
  EXPECT_EQ(report["compression"], f.name);
  if (f.cut_is_seen) {
    // Nothing of the cut stream is decompressed: the decompressor's buffer
    // did not fill before the cut.
    EXPECT_EQ(conv.err, "rleconv: " + x.packed + ": corrupt " + f.name + " data: " +
                            report["messages"][0]["text"].get<std::string>().substr(f.name.size() + 15) +
                            "\n");
    EXPECT_EQ(report["status"], "unreadable");
    ASSERT_EQ(report["messages"].size(), 1u) << report.dump();
    EXPECT_EQ(report["messages"][0]["id"], "unreadable");
    EXPECT_TRUE(report["messages"][0]["text"].get<std::string>().starts_with("corrupt " + f.name + " data: "))
        << report.dump();
  } else {
    EXPECT_EQ(report["status"], "damaged") << report.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Compressed, testing::ValuesIn(kFormats),
                         [](const auto& info) { return info.param.name; });

// A stream that breaks off after more than the decompressor's buffer: what
// came before is converted, and the damage's reason is the decompressor's.
TEST(CorruptStream, DamageAfterDataIsReportedWithTheDecompressorsReason) {
  const bytes image = noise_image(200, 200);
  bytes packed = compressed(archive_write_add_filter_gzip, image);
  // Well past the first 64 KiB of output.
  packed.resize(packed.size() * 3 / 4);
  temp_dir dir;
  const std::string path = dir.file("pic.rle.gz");
  write_file(path, packed);
  const runprog::result conv = rleconv({path});
  EXPECT_EQ(conv.exit_code, 1);
  EXPECT_TRUE(conv.err.starts_with("rleconv: " + path + ": damaged image data at input byte ")) << conv.err;
  EXPECT_NE(conv.err.find(" (corrupt gzip data: "), std::string::npos) << conv.err;
  EXPECT_NE(conv.err.find("rows of the output are empty or incomplete\n"), std::string::npos) << conv.err;
  EXPECT_EQ(std::count(conv.err.begin(), conv.err.end(), '\n'), 1) << conv.err;
  EXPECT_FALSE(conv.out.empty());

  const json report = check_json(path);
  EXPECT_EQ(report["status"], "damaged") << report.dump();
  const json& m = report["messages"][0];
  EXPECT_EQ(m["id"], "read-error") << report.dump();
  EXPECT_TRUE(m["text"].get<std::string>().starts_with("corrupt gzip data: ")) << report.dump();
  // Where the decompressed data stopped.
  EXPECT_GT(m["offset"].get<uint64_t>(), 0u);
  EXPECT_LT(m["offset"].get<uint64_t>(), image.size());
}

TEST(CorruptStream, AHeaderTheDecompressorRefusesIsOneLineForAFileOrAPipe) {
  // gzip's signature, then a compression method that is not deflate.
  const bytes start = {0x1F, 0x8B, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c', 'd'};
  temp_dir dir;
  const std::string path = dir.file("pic.rle.gz");
  write_file(path, start);
  const std::string why = "corrupt gzip data: its header is not one the decompressor reads\n";
  const runprog::result named = rleconv({path});
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_EQ(named.err, "rleconv: " + path + ": " + why);
  const runprog::result piped = rleconv({}, start);
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_EQ(piped.err, "rleconv: " + why);
  const runprog::result check = rlecheck({path});
  EXPECT_EQ(check.out, path + ": unreadable: compressed with gzip\n" + path + ": error: unreadable: " + why);
}

TEST(CorruptStream, EmptyDecompressedDataIsAnEmptyInput) {
  temp_dir dir;
  const std::string path = dir.file("empty.gz");
  write_file(path, compressed(archive_write_add_filter_gzip, {}));
  EXPECT_EQ(rleconv({path}).err, "rleconv: " + path + ": input is empty, not an RLE image\n");
}

// ---- gzip's checks and members ----------------------------------------------------------

// `data` as one gzip member, deflated at `level` (0: stored as it is, so
// that a flipped bit in it changes only what it decompresses to).
bytes gzip_member(std::span<const uint8_t> data, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Images whose gzip data is wrong where only its trailer tells: each program
// fails, naming the input, however far the data came out before it.
TEST(GzipChecks, AMemberWhoseTrailerDoesNotMatchItsDataIsAnError) {
  struct content_case {
    std::string name;
    bytes content;
  };
  bytes then_zeros = small_image();
  then_zeros.resize(then_zeros.size() + 200 * 1024, 0);
  const content_case contents[] = {
      // Decompressed in one piece, which the failure keeps back.
      {"small", small_image()},
      // Well past a piece: the failure meets the image's data.
      {"large", noise_image(200, 200)},
      // The image ends long before the trailer.
      {"then zeros", then_zeros},
      // rleconv converts the first and would say that more follow.
      {"two images, then zeros", rlefix::join({small_image(), then_zeros})},
  };
  struct fault_case {
    std::string name;
    std::size_t from_end;  // the byte changed, counted back from the end; 0: the middle
    std::string reason;
  };
  const fault_case faults[] = {
      {"a bit flipped in the data", 0, "incorrect data check"},
      {"a wrong CRC-32", 8, "incorrect data check"},
      {"a wrong length", 4, "incorrect length check"},
  };
  temp_dir dir;
  const std::string path = dir.file("pic.rle.gz");
  for (const content_case& c : contents) {
    for (const fault_case& f : faults) {
      SCOPED_TRACE(c.name + ", " + f.name);
      bytes packed = gzip_member(c.content, 0);
      packed[f.from_end == 0 ? packed.size() / 2 : packed.size() - f.from_end] ^= 0x10;
      write_file(path, packed);
      // Converting the first image, and asking for one past the last.
      for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"-image=3"}}) {
        std::vector<std::string> args = options;
        args.push_back(path);
        const runprog::result conv = rleconv(args);
        EXPECT_EQ(conv.exit_code, 1);
        EXPECT_EQ(std::count(conv.err.begin(), conv.err.end(), '\n'), 1) << conv.err;
        EXPECT_TRUE(conv.err.starts_with("rleconv: " + path + ": ")) << conv.err;
        EXPECT_NE(conv.err.find("corrupt gzip data: " + f.reason), std::string::npos) << conv.err;
      }
      const json report = check_json(path);
      EXPECT_NE(report["status"], "valid") << report.dump();
      EXPECT_NE(report.dump().find("corrupt gzip data: " + f.reason), std::string::npos) << report.dump();
      const runprog::result check = rlecheck({path});
      EXPECT_EQ(check.exit_code, 1) << check.out;
    }
  }
  // Read from a pipe too, and with a header dump, which reads no image data.
  const bytes small_packed = gzip_member(small_image(), 0);
  bytes bad = small_packed;
  bad[bad.size() - 8] ^= 0x01;
  EXPECT_EQ(rleconv({}, bad).err, "rleconv: corrupt gzip data: incorrect data check\n");
  write_file(path, bad);
  EXPECT_EQ(rleconv({"-headerdump", path}).exit_code, 1);
  write_file(path, small_packed);
  EXPECT_EQ(rleconv({"-headerdump", path}).exit_code, 0);
}

// Members one after another are one stream, as gzip -d reads them; what
// follows the last member is not gzip data and is ignored.
TEST(GzipMembers, ConcatenatedMembersDecodeAsTheWhole) {
  const bytes first = small_image();
  const bytes content = rlefix::join({first, noise_image(40, 30)});
  const auto part = [&content](std::size_t from, std::size_t to) {
    return std::span<const uint8_t>(content).subspan(from, to - from);
  };
  const std::size_t middle = first.size() + 100;
  struct member_case {
    std::string name;
    bytes packed;
  };
  const member_case cases[] = {
      {"an image split across members",
       rlefix::join({gzip_member(part(0, middle), 6), gzip_member(part(middle, content.size()), 6)})},
      {"one image a member", rlefix::join({gzip_member(part(0, first.size()), 9),
                                           gzip_member(part(first.size(), content.size()), 1)})},
      {"an empty member between", rlefix::join({gzip_member(part(0, middle), 6), gzip_member({}, 6),
                                                gzip_member(part(middle, content.size()), 0)})},
      {"bytes after the last member",
       rlefix::join({gzip_member(content, 6), bytes{'n', 'o', 't', ' ', 'g', 'z', 'i', 'p'}})},
  };
  temp_dir dir;
  const std::string plain = dir.file("pic.rle");
  const std::string path = dir.file("pic.rle.gz");
  write_file(plain, content);
  const runprog::result want = rleconv({"-image=all", plain});
  ASSERT_EQ(want.exit_code, 0) << want.err;
  for (const member_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.packed);
    const runprog::result got = rleconv({"-image=all", path});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_TRUE(got.out == want.out);
    const runprog::result piped = rleconv({"-image=all"}, c.packed);
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_TRUE(piped.out == want.out);
    const json report = check_json(path);
    EXPECT_EQ(report["status"], "valid") << report.dump();
    EXPECT_EQ(report["images"].size(), 2u) << report.dump();
  }
  // A second member whose header is refused is corrupt, as gzip -d finds it.
  bytes refused = gzip_member(content, 6);
  refused.insert(refused.end(), {0x1F, 0x8B, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 'a', 'b'});
  write_file(path, refused);
  const runprog::result conv = rleconv({"-image=all", path});
  EXPECT_EQ(conv.exit_code, 1);
  EXPECT_NE(conv.err.find("corrupt gzip data: its header is not one the decompressor reads"),
            std::string::npos)
      << conv.err;
}

// ---- xz's dictionary -------------------------------------------------------------------

// `content` in xz, its one block declaring the dictionary that LZMA2's size
// code `code` stands for ((2 | code % 2) << (code / 2 + 11) bytes). Data made
// with a smaller one decodes with it alike: only the memory that the
// decoder asks for grows.
bytes xz_declaring(const bytes& content, uint8_t code) {
  bytes x = compressed(archive_write_add_filter_xz, content);
  constexpr std::size_t kBlock = 12;  // the block header, after the stream header
  const std::size_t size = (std::size_t{x.at(kBlock)} + 1) * 4;
  const uint8_t flags = x.at(kBlock + 1);
  std::size_t at = kBlock + 2;
  const auto skip_number = [&] {
    while ((x.at(at) & 0x80) != 0) ++at;
    ++at;
  };
  if ((flags & 0x40) != 0) skip_number();  // the compressed size
  if ((flags & 0x80) != 0) skip_number();  // the uncompressed size
  EXPECT_EQ(x.at(at), 0x21) << "the filter is LZMA2";
  EXPECT_EQ(x.at(at + 1), 1) << "with one byte of properties";
  x.at(at + 2) = code;
  const uLong crc = crc32(0, x.data() + kBlock, static_cast<uInt>(size - 4));
  for (std::size_t k = 0; k < 4; ++k) x.at(kBlock + size - 4 + k) = static_cast<uint8_t>(crc >> (8 * k));
  return x;
}

constexpr uint8_t k64MiB = 28;
constexpr uint8_t k1GiB = 36;

std::string refused_for_test(uint64_t needed, uint64_t limit) {
  return std::to_string(needed) + " over " + std::to_string(limit);
}

// The dictionary is had only within the limit, which is checked before it is
// allocated; within it the data is read whole.
TEST(XzMemory, TheDictionaryThatTheDataDeclaresIsHadOnlyWithinTheLimit) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const bytes packed = xz_declaring(small_image(), k64MiB);
  struct limit_case {
    rle_input_limits limits;
    std::string failure_start;  // empty: read whole
  };
  const limit_case cases[] = {
      {{}, ""},
      {{128 * kMiB}, ""},
      {{16 * kMiB}, "cannot decompress xz data: it needs 6"},
      {{16 * kMiB, refused_for_test}, "6"},
      {{0}, "cannot decompress xz data: it needs 6"},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.limits.decompressor_memory) + ", " + c.failure_start);
    const int fd = pipe_of(packed);
    const rle_opened_input input = rle_open_input(fd, c.limits);
    bytes buffer(1000);
    const std::ptrdiff_t n = input.source.read(input.source.context, buffer.data(), buffer.size());
    const std::string failure = rle_decompression_failure(input);
    if (c.failure_start.empty()) {
      EXPECT_EQ(n, static_cast<std::ptrdiff_t>(small_image().size()));
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_EQ(n, -1);
      // 64 MiB and liblzma's own few KiB.
      EXPECT_TRUE(failure.starts_with(c.failure_start)) << failure;
      const std::string limit = std::to_string(std::max<uint64_t>(*c.limits.decompressor_memory, 1));
      EXPECT_TRUE(failure.ends_with(c.limits.memory_refusal != nullptr
                                        ? " over " + limit
                                        : " bytes of memory, more than the limit of " + limit + " bytes"))
          << failure;
    }
    close(fd);
  }
}

// Each program refuses xz data whose dictionary the process cannot have, in
// the words of its other refusals for memory, not as corrupt data; xz data
// whose dictionary fits beside it is read as ever.
TEST(XzMemory, EachProgramRefusesADictionaryBeyondTheMemoryItMayHave) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory does not fit under the limit";
  temp_dir dir;
  const std::string plain = dir.file("pic.rle");
  const std::string fits = dir.file("fits.rle.xz");
  const std::string large = dir.file("large.rle.xz");
  write_file(plain, small_image());
  write_file(fits, xz_declaring(small_image(), k64MiB));
  write_file(large, xz_declaring(small_image(), k1GiB));
  runprog::options limited;
  limited.address_space_limit = std::size_t{512} << 20;
  const std::string refusal = "decompressing its xz data needs 1.0 GiB (";

  const runprog::result refused = rleconv({large}, {}, limited);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("rleconv: " + large + ": " + refusal)) << refused.err;
  EXPECT_TRUE(refused.err.ends_with(" bytes) this process may use\n")) << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  const runprog::result read = rleconv({fits}, {}, limited);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_TRUE(read.out == rleconv({plain}).out);

  const runprog::result check = rlecheck({"-json", large, fits}, {}, limited);
  EXPECT_EQ(check.exit_code, 1);
  std::istringstream lines(check.out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(json::parse(line)["status"], "unreadable") << line;
  EXPECT_NE(line.find(refusal), std::string::npos) << line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(json::parse(line)["status"], "valid") << line;

  const runprog::result migrated =
      rlemigrate({"-o", dir.file("out"), "-json", "-jobs=1", large, fits}, {}, limited);
  EXPECT_EQ(migrated.exit_code, 1);
  EXPECT_NE(migrated.out.find(refusal), std::string::npos) << migrated.out;
  EXPECT_TRUE(std::filesystem::exists(dir.file("out") + fits + ".png")) << migrated.out << migrated.err;
}

// ---- decompression bombs ---------------------------------------------------------------

// A gzip stream that decompresses to far more than the memory the program
// may have: it is streamed, never held.
TEST(Bomb, DataLargerThanTheMemoryLimitIsStreamed) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory does not fit under the limit";
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kTimes = 512;  // pieces of 1 MiB: 512 MiB
  rlefix::header_spec header;
  header.xsize = 4;
  header.ysize = 4;
  bytes set_colors;  // SetColor 0, over and over: data that never ends the image
  for (uint64_t k = 0; k < kMiB / 2; ++k) set_colors.insert(set_colors.end(), {0x02, 0x00});
  temp_dir dir;
  runprog::options limited;
  limited.address_space_limit = 256 * kMiB;
  limited.timeout_seconds = 240;

  // Zeros after an intact image: neither program decompresses them all.
  const std::string after = dir.file("after.gz");
  write_file(after, rlefix::gzip_repeated(small_image(), bytes(kMiB, 0), kTimes));
  const runprog::result conv = rleconv({after}, {}, limited);
  EXPECT_EQ(conv.exit_code, 0) << conv.err;
  EXPECT_TRUE(conv.out == rleconv({}, small_image()).out);
  const runprog::result check = rlecheck({after}, {}, limited);
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_NE(check.out.find("at least 1048576 bytes after the last end mark begin no image"),
            std::string::npos)
      << check.out;

  // An image whose data goes on for all of it: read to its end, in bounded
  // memory.
  const std::string inside = dir.file("inside.gz");
  write_file(inside, rlefix::gzip_repeated(rlefix::header_bytes(header), set_colors, kTimes));
  const runprog::result long_check = rlecheck({"-json", inside}, {}, limited);
  ASSERT_EQ(long_check.signal, 0);
  const json report = json::parse(long_check.out);
  ASSERT_EQ(report["messages"].size(), 2u) << report.dump();
  EXPECT_EQ(report["messages"][0]["id"], "no-end-mark") << report.dump();
  EXPECT_EQ(report["messages"][0]["offset"], rlefix::header_bytes(header).size() + kTimes * kMiB);
  const runprog::result long_conv = rleconv({inside}, {}, limited);
  EXPECT_EQ(long_conv.exit_code, 1);
  EXPECT_NE(long_conv.err.find("input ends before the image's end mark"), std::string::npos) << long_conv.err;
}

}  // namespace

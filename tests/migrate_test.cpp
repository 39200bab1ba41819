// The pieces of rlemigrate's manifest: SHA-256 digests of files, the base64
// that carries names which are not UTF-8, and reading and appending the
// manifest, torn lines and foreign lines included.
#include "migrate/migrate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base64.h"
#include "migrate/folder.h"
#include "migrate/manifest.h"
#include "migrate/names.h"
#include "migrate/sha256.h"
#include "test_files.h"

namespace {

using testfiles::as_bytes;
using testfiles::read_file;
using testfiles::temp_dir;

// Digests from sha256sum.
constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Of kMillion below.
constexpr std::string_view kMillionDigest =
    "a7c4bea888022868c93104055fd56077cc81fe9eb624820fe2f717f313188782";

// A million bytes and three: no multiple of the digest's 64-byte blocks nor of
// any read size, and a period of 251 that lines up with neither.
std::string million() {
  // 1,000,003 is 15,625 blocks of 64 bytes and three bytes over, so hashing it ends with a block
  // that is partly filled.
  std::string bytes(1000003, '\0');
  // k % 251 runs from 0 to 250, so the pattern includes bytes above 127, which turn negative where
  // char is signed. The bits stay the same, and the digest sees just those.
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k % 251);
  return bytes;
}

// A descriptor closed at the end of the test.
class fd_closer {
 public:
  // Takes over the descriptor, including the -1 of a failed open, which get() then hands on
  // unchanged for the test to check.
  explicit fd_closer(int fd) : fd_(fd) {}
  ~fd_closer() {
    // A failed open left -1 here, and there is nothing to close.
    if (fd_ >= 0) close(fd_);
  }
  // Two copies would close the same number twice, and the second close could hit a descriptor
  // opened in the meantime. Declaring these also leaves the class without a move.
  fd_closer(const fd_closer&) = delete;
  fd_closer& operator=(const fd_closer&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The object is built straight in the caller's variable, which is why a class with neither copy
// nor move can be returned. A failed open is not reported here: the caller holds -1 and meets the
// error at its first use.
fd_closer open_read(const std::string& path) { return fd_closer(open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// ---- SHA-256 ------------------------------------------------------------

TEST(Sha256, KnownDigests) {
  const struct {
    std::string input;
    std::string_view digest;
  } cases[] = {{"", kEmptyDigest}, {"abc", kAbcDigest}, {million(), kMillionDigest}};
  for (const auto& c : cases) {
    // The size stands for the input in a failure message, since the last input would print a
    // million bytes.
    SCOPED_TRACE(c.input.size());
    sha256 digest;
    digest.update(as_bytes(c.input));
    EXPECT_EQ(digest.hex(), c.digest);
  }
}

// Pieces of every size around the 64-byte block, so that bytes kept between
// calls are hashed once and in order.
TEST(Sha256, PiecesGiveTheWholeDigest) {
  // Same bytes and same expected digest as the one-call case above, so a difference can come only
  // from how the input was cut.
  const std::string bytes = million();
  sha256 digest;
  std::size_t at = 0;
  // Sizes run 0 to 129 and start over, so they include an empty piece, 63, 64 and 65, and 127, 128
  // and 129. One round is 8385 bytes, one more than 131 blocks, so the next round starts one byte
  // further into a block. In the 119 full rounds each size therefore meets each of the 64 possible
  // fill levels.
  for (std::size_t piece = 0; at < bytes.size(); piece = (piece + 1) % 130) {
    // Caps the last piece. After 119 rounds and the sizes up to 65, 43 bytes are left when the
    // size is 66, so 43 are passed.
    const std::size_t n = std::min(piece, bytes.size() - at);
    digest.update(as_bytes(std::string_view(bytes).substr(at, n)));
    // An empty piece leaves the position where it was, but the next size is 1, so the loop still
    // ends.
    at += n;
  }
  EXPECT_EQ(digest.hex(), kMillionDigest);
}

// hex() closes the digest and puts the object back to its starting state. A second hex() with no
// update between gives the empty input's digest, not the previous one again, so a caller that
// needs the text twice must keep it.
TEST(Sha256, StartsAnewAfterEachDigest) {
  sha256 digest;
  digest.update(as_bytes("abc"));
  EXPECT_EQ(digest.hex(), kAbcDigest);
  EXPECT_EQ(digest.hex(), kEmptyDigest);
  digest.update(as_bytes("abc"));
  EXPECT_EQ(digest.hex(), kAbcDigest);
}

// digest_of reads from wherever the descriptor stands to the end and does not rewind, before or
// after. A caller that wants the whole file must pass a descriptor at position 0.
TEST(DigestOf, FileFromItsCurrentPosition) {
  temp_dir dir;
  const std::string bytes = million();
  testfiles::write_file(dir.file("big"), as_bytes(bytes));
  testfiles::write_file(dir.file("small"), as_bytes("xyzabc"));

  const fd_closer big = open_read(dir.file("big"));
  const file_digest whole = digest_of(big.get());
  EXPECT_EQ(whole.error, 0);
  // The size is counted from the bytes read, so it belongs to the same reading as the digest.
  EXPECT_EQ(whole.size, bytes.size());
  EXPECT_EQ(whole.sha256, kMillionDigest);

  const fd_closer small = open_read(dir.file("small"));
  // Skips "xyz", so what remains is "abc", whose digest is known. Asserted, because without the
  // seek the checks below would say nothing about the position.
  ASSERT_EQ(lseek(small.get(), 3, SEEK_SET), 3);
  const file_digest tail = digest_of(small.get());
  EXPECT_EQ(tail.error, 0);
  // Three, the bytes hashed, and not six, the length of the file.
  EXPECT_EQ(tail.size, 3u);
  EXPECT_EQ(tail.sha256, kAbcDigest);
  // At the end there is nothing left: the empty input's digest.
  const file_digest none = digest_of(small.get());
  EXPECT_EQ(none.size, 0u);
  EXPECT_EQ(none.sha256, kEmptyDigest);
}

// An error comes back as an errno value in the result, with the digest left empty so that part of
// a file cannot pass for the whole.
TEST(DigestOf, FailedReadGivesItsErrorAndNoDigest) {
  temp_dir dir;
  // Linux lets a directory be opened for reading and refuses the read itself, so this reaches the
  // failure inside digest_of and not at the open.
  const fd_closer directory = open_read(dir.path().string());
  const file_digest result = digest_of(directory.get());
  EXPECT_EQ(result.error, EISDIR);
  EXPECT_EQ(result.sha256, "");

  const file_digest closed = digest_of(-1);
  EXPECT_EQ(closed.error, EBADF);
}

// ---- base64 -------------------------------------------------------------

TEST(Base64, RoundTrips) {
  std::string every_byte;
  // An int counter, since one of an unsigned byte would wrap at 255 and never reach 256. The 256
  // bytes make 85 groups of three and one byte over, so the round trip includes padding too.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const struct {
    std::string bytes;
    std::string text;  // empty: not checked, only the round trip
  } cases[] = {
      // RFC 4648's examples: each padding.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The last two digits of the alphabet, and a zero byte.
      {"\xfb\xff", "+/8="},
      {"\xff\xfe\xfd", "//79"},
      {std::string(1, '\0'), "AA=="},
      {"caf\xe9.rle", "Y2Fm6S5ybGU="},
      {every_byte, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = base64_encode(c.bytes);
    // An empty text means "not checked" except for the empty input, whose encoding really is
    // empty.
    if (!c.text.empty() || c.bytes.empty()) {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(base64_decode(text), c.bytes);
  }
}

TEST(Base64, RejectsWhatTheEncoderNeverWrites) {
  // Each name has exactly one accepted text. In "Zh==", Z is 25 (011001) and h is 33 (100001): the
  // first eight bits are 01100110, the letter f, and 0001 is left over. A lenient decoder would
  // give f for this as well as for "Zg==".
  const std::string_view cases[] = {
      "Zg",          // padding left out
      "Zg=",         // padding cut short
      "Zg===",       // too much padding
      "Z===",        // a byte needs two digits
      "====",        // padding alone
      "Zm=v",        // padding inside a group
      "=Zm9",        // padding first
      "Zg==Zm9v",    // padding before the end
      "Zh==",        // bits after the one byte that are not zero
      "Zm9=",        // bits after the two bytes that are not zero
      "Zm9v\n",      // a line end
      "Zm 9v",       // a space
      "Zm-v",        // the URL alphabet's digits
      "Zm_v",        //
      "Zm\xc3\xa9",  // a character outside ASCII
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(text);
    // A refusal is nullopt, which differs from the empty string that an empty text decodes to.
    EXPECT_EQ(base64_decode(text), std::nullopt);
  }
  // A zero byte, which a C string would have ended at.
  EXPECT_EQ(base64_decode(std::string_view("Zm9v\0AAA", 8)), std::nullopt);
}

// ---- reading the manifest -------------------------------------------------

// A manifest written to a file and read back.
struct manifest_file {
  // Declared before path because members are initialised in this order and path is made from dir.
  temp_dir dir;
  std::string path = dir.file("rlemigrate.jsonl");

  // Writes the content to the same path anew and reads it into a fresh index, so nothing carries
  // over from one call to the next. With no error pointer, a status other than 0 fails the test;
  // with one, the status goes to the caller to judge.
  manifest_index read(const std::string& content, int* error = nullptr) const {
    testfiles::write_file(path, as_bytes(content));
    const fd_closer fd = open_read(path);
    manifest_index index;
    const int status = read_manifest(fd.get(), index);
    if (error != nullptr) {
      *error = status;
    } else {
      EXPECT_EQ(status, 0);
    }
    return index;
  }
};

// A record of the shape rlemigrate writes, without its line end; `file` is
// the JSON of the name.
std::string record_text(std::string_view file, uint64_t size, std::string_view outcome,
                        std::string_view images = "[]") {
  // The name goes in as it is, so the caller brings the JSON quotes: "\"a.rle\"" for a string, or
  // a bare null. This lets a test put in a name that is not valid JSON.
  return "{\"file\":" + std::string(file) + ",\"file_bytes\":null,\"size\":" + std::to_string(size) +
         ",\"mtime\":1700000000123456789,\"outcome\":\"" + std::string(outcome) +
         "\",\"images\":" + std::string(images) + "}";
}

std::string record(std::string_view file, uint64_t size, std::string_view outcome,
                   std::string_view images = "[]") {
  // The line end is kept apart from the text because some tests need a record glued to other bytes
  // or cut short.
  return record_text(file, size, outcome, images) + "\n";
}

const std::string kDigestA(64, 'a');

// Names that are not UTF-8 cannot be JSON strings, so they travel as base64 under the _bytes keys
// while the plain key is null. Unknown keys, such as "extra" here, are passed over without
// refusing the record.
TEST(ReadManifest, RecordWithEveryKindOfImage) {
  const manifest_file manifest;
  const std::string line =
      "{\"file\":null,\"file_bytes\":\"Y2Fm6S5ybGU=\",\"size\":12,\"mtime\":-5,\"outcome\":\"converted\","
      "\"extra\":{\"ignored\":[1,2]},\"images\":["
      "{\"output\":null,\"output_bytes\":\"Y2Fm6S5ybGUucG5n\",\"output_size\":100,\"output_sha256\":\"" +
      kDigestA +
      "\"},"
      "{\"output\":null,\"output_bytes\":null,\"output_size\":null,\"output_sha256\":null},"
      "{\"output\":null,\"output_bytes\":\"Y2Fm6S5ybGUuMy5wbmc=\",\"output_size\":7,\"output_sha256\":\"" +
      std::string(kAbcDigest) +
      "\"},"
      "{\"output\":null,\"output_bytes\":\"Y2Fm6S5ybGUuNC5wYXJ0aWFsLnBuZw==\",\"output_size\":null,"
      "\"output_sha256\":null},"
      "{\"output\":null}]}\n";
  const manifest_index index = manifest.read(line);
  ASSERT_EQ(index.size(), 1u);
  // The key is the decoded name, byte for byte, not its base64 text.
  ASSERT_EQ(index.count("caf\xe9.rle"), 1u);
  const manifest_entry& entry = index.at("caf\xe9.rle");
  EXPECT_EQ(entry.size, 12u);
  // The time is signed, so one before the epoch is kept as it is.
  EXPECT_EQ(entry.mtime, -5);
  EXPECT_EQ(entry.outcome, "converted");
  // Five images give three outputs. The second and the last name no output, and they are left out
  // without leaving a gap, so a position in outputs is not an image number.
  ASSERT_EQ(entry.outputs.size(), 3u);
  EXPECT_EQ(entry.outputs[0].path, "caf\xe9.rle.png");
  EXPECT_EQ(entry.outputs[0].size, 100u);
  EXPECT_EQ(entry.outputs[0].sha256, kDigestA);
  EXPECT_EQ(entry.outputs[1].path, "caf\xe9.rle.3.png");
  EXPECT_EQ(entry.outputs[1].size, 7u);
  EXPECT_EQ(entry.outputs[1].sha256, kAbcDigest);
  EXPECT_EQ(entry.outputs[2].path, "caf\xe9.rle.4.partial.png");
  // A null size and digest are read as 0 and the empty string; the output itself still counts.
  EXPECT_EQ(entry.outputs[2].size, 0u);
  EXPECT_EQ(entry.outputs[2].sha256, "");
}

TEST(ReadManifest, LaterRecordSupersedes) {
  const manifest_file manifest;
  // Four lines give three entries, since the two for a.rle share one key and the later one wins
  // although another input's record stands between them.
  const manifest_index index =
      manifest.read(record("\"a.rle\"", 1, "failed") + record("\"b.rle\"", 2, "converted") +
                    record("\"a.rle\"", 3, "converted",
                           R"([{"output":"a.rle.png","output_size":5,"output_sha256":null}])") +
                    record("\"c.rle\"", 4, "skipped"));
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index.at("a.rle").size, 3u);
  EXPECT_EQ(index.at("a.rle").outcome, "converted");
  ASSERT_EQ(index.at("a.rle").outputs.size(), 1u);
  EXPECT_EQ(index.at("b.rle").size, 2u);
  EXPECT_EQ(index.at("c.rle").outcome, "skipped");
  // Checked to the last digit because the number is above 2^53: passed through a double, it would
  // come back changed.
  EXPECT_EQ(index.at("a.rle").mtime, 1700000000123456789);
}

// A run killed mid-write leaves a prefix of its record, without a line end.
// Cut anywhere, it must neither count nor replace the record before it; whole
// but without its line end, it counts.
TEST(ReadManifest, TornLastLine) {
  const manifest_file manifest;
  const std::string earlier = record("\"a.rle\"", 1, "failed") + record("\"b.rle\"", 2, "converted");
  const std::string last =
      record("\"a.rle\"", 9, "converted", R"([{"output":"a.rle.png","output_size":5,"output_sha256":"x"}])");
  // The record ends in "}" and a line end, so size() - 1 is its length without the line end. The
  // longest cut tried is one shorter still and lacks the closing brace; a cut of 0 adds nothing at
  // all.
  for (std::size_t cut = 0; cut < last.size() - 1; ++cut) {
    SCOPED_TRACE(last.substr(0, cut));
    const manifest_index index = manifest.read(earlier + last.substr(0, cut));
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index.at("a.rle").size, 1u);
    EXPECT_EQ(index.at("a.rle").outcome, "failed");
  }
  // With the closing brace present the record is complete, and a missing line end alone does not
  // discard it.
  const manifest_index whole = manifest.read(earlier + last.substr(0, last.size() - 1));
  EXPECT_EQ(whole.at("a.rle").size, 9u);
  EXPECT_EQ(whole.at("a.rle").outputs.size(), 1u);
}

// Each line stands after a good record for the same path: ignored, it leaves
// that record in place, and the good record after it is still read.
TEST(ReadManifest, LinesOfOtherShapesAreIgnored) {
  // The two long numbers are the first that do not fit: 18446744073709551616 is 2^64, one past an
  // unsigned 64-bit size, and 9223372036854775808 is 2^63, one past a signed 64-bit time.
  // "YS5ybGU" is the base64 of a.rle without its padding, so it is refused like any other
  // malformed text.
  const std::string cases[] = {
      "",
      "\r",
      "not json",
      "[1,2]",
      "\"a.rle\"",
      "{}",
      "{\"file\":\"a.rle\"}",
      std::string(100, '\0'),
      std::string("{\"file\":\"a.rle\",\"size\":1,\0", 25),
      // A record cut and another glued to it, as after a crash.
      "{\"file\":\"a.rle\",\"si" + record_text("\"a.rle\"", 5, "x"),
      record_text("\"a.rle\"", 5, "x") + "{",
      // Each key missing or of the wrong type.
      R"({"size":5,"mtime":0,"outcome":"x","images":[]})",
      R"({"file":5,"size":5,"mtime":0,"outcome":"x","images":[]})",
      R"({"file":null,"size":5,"mtime":0,"outcome":"x","images":[]})",
      R"({"file":null,"file_bytes":null,"size":5,"mtime":0,"outcome":"x","images":[]})",
      R"({"file":null,"file_bytes":"YS5ybGU","size":5,"mtime":0,"outcome":"x","images":[]})",
      R"({"file":null,"file_bytes":5,"size":5,"mtime":0,"outcome":"x","images":[]})",
      R"({"file":"a.rle","mtime":0,"outcome":"x","images":[]})",
      R"({"file":"a.rle","size":-5,"mtime":0,"outcome":"x","images":[]})",
      R"({"file":"a.rle","size":5.0,"mtime":0,"outcome":"x","images":[]})",
      R"({"file":"a.rle","size":"5","mtime":0,"outcome":"x","images":[]})",
      R"({"file":"a.rle","size":18446744073709551616,"mtime":0,"outcome":"x","images":[]})",
      R"({"file":"a.rle","size":5,"outcome":"x","images":[]})",
      R"({"file":"a.rle","size":5,"mtime":1.5,"outcome":"x","images":[]})",
      R"({"file":"a.rle","size":5,"mtime":9223372036854775808,"outcome":"x","images":[]})",
      R"({"file":"a.rle","size":5,"mtime":0,"images":[]})",
      R"({"file":"a.rle","size":5,"mtime":0,"outcome":null,"images":[]})",
      R"({"file":"a.rle","size":5,"mtime":0,"outcome":"x"})",
      R"({"file":"a.rle","size":5,"mtime":0,"outcome":"x","images":{}})",
      R"({"file":"a.rle","size":5,"mtime":0,"outcome":"x","images":[5]})",
      R"({"file":"a.rle","size":5,"mtime":0,"outcome":"x","images":[{}]})",
      R"({"file":"a.rle","size":5,"mtime":0,"outcome":"x","images":[{"output":5}]})",
      R"({"file":"a.rle","size":5,"mtime":0,"outcome":"x","images":[{"output":null,"output_bytes":"=="}]})",
      R"({"file":"a.rle","size":5,"mtime":0,"outcome":"x","images":[{"output":"a.rle.png","output_size":-1}]})",
      R"({"file":"a.rle","size":5,"mtime":0,"outcome":"x","images":[{"output":"a.rle.png","output_size":"1"}]})",
      R"({"file":"a.rle","size":5,"mtime":0,"outcome":"x","images":[{"output":"a.rle.png","output_sha256":5}]})",
      // A good image does not save a bad one beside it.
      R"({"file":"a.rle","size":5,"mtime":0,"outcome":"x","images":[{"output":"a.rle.png"},{"output":7}]})",
      // A string that is not UTF-8 is not JSON.
      record_text("\"caf\xe9.rle\"", 5, "x"),
  };
  const manifest_file manifest;
  for (const std::string& line : cases) {
    SCOPED_TRACE(line);
    // No error pointer is passed, so this also checks that a line of another shape does not make
    // the whole read fail.
    const manifest_index index =
        manifest.read(record("\"a.rle\"", 1, "failed") + line + "\n" + record("\"b.rle\"", 2, "converted"));
    ASSERT_EQ(index.size(), 2u);
    // The near-records for a.rle carry the size 5, so a 1 here shows that the earlier record was
    // not replaced.
    EXPECT_EQ(index.at("a.rle").size, 1u);
    EXPECT_EQ(index.at("b.rle").size, 2u);
  }
}

TEST(ReadManifest, EmptyFileAndFailedRead) {
  const manifest_file manifest;
  EXPECT_TRUE(manifest.read("").empty());

  // Goes to read_manifest directly, since the helper always reads the file it has just written.
  // The read's errno comes back as the status.
  const fd_closer directory = open_read(manifest.dir.path().string());
  manifest_index index;
  EXPECT_EQ(read_manifest(directory.get(), index), EISDIR);
}

// Lines that cross the reader's blocks, one longer than several blocks.
TEST(ReadManifest, LargeManifest) {
  const manifest_file manifest;
  const std::string padding(90, 'p');
  std::string content;
  constexpr int kRecords = 20000;
  for (int i = 0; i < kRecords; ++i) {
    // About 200 bytes a record and 4 MB in all, with the number in both the name and the size so
    // that a line joined wrongly shows up as a missing key or a wrong value.
    content += record("\"" + padding + std::to_string(i) + "\"", static_cast<uint64_t>(i), "converted");
  }
  const std::string long_name(300000, 'n');
  content += record("\"" + long_name + "\"", 7, "converted");
  // Stands after the 300,000-byte name to show that reading picks up again at the right place
  // behind a very long line.
  content += record("\"last\"", 8, "converted");

  const manifest_index index = manifest.read(content);
  // The numbered records, the long name and "last".
  ASSERT_EQ(index.size(), kRecords + 2u);
  for (int i = 0; i < kRecords; ++i) {
    const auto found = index.find(padding + std::to_string(i));
    ASSERT_NE(found, index.end()) << i;
    EXPECT_EQ(found->second.size, static_cast<uint64_t>(i));
  }
  EXPECT_EQ(index.at(long_name).size, 7u);
  EXPECT_EQ(index.at("last").size, 8u);
}

// Each bad line is said with its number, once, and not used; the records
// around it are.
TEST(ReadManifest, BadLinesAreSaidWithTheirNumbers) {
  // Paths are checked while the manifest is read, under images and removed alike: they must lie
  // below the output folder, and an image's must also be a name its own input could have been
  // given. One bad path drops the whole record. The nested case reaches five levels, counting the
  // record, images, the image, comments and the inner array.
  const struct {
    std::string line;
    std::string said;
  } cases[] = {
      {"not json", "not a JSON object"},
      {R"({"file":"a.rle","si)", "not a JSON object"},
      {R"({"file":"a.rle","size":5,"mtime":0,"outcome":"x"})", "not a record: images is not an array"},
      {record_text("\"a.rle\"", 5, "migrated", R"([{"output":"../a.rle.png"}])"),
       "output ../a.rle.png is not below the output folder"},
      {record_text("\"a.rle\"", 5, "migrated", R"([{"output":"/a.rle.png"}])"),
       "output /a.rle.png is not below the output folder"},
      {record_text("\"a.rle\"", 5, "migrated", R"([{"output":"x//a.rle.png"}])"),
       "output x//a.rle.png is not below the output folder"},
      {record_text("\"a.rle\"", 5, "migrated", R"([{"output":"b.rle.png"}])"),
       "output b.rle.png is not a name of the PNGs of a.rle"},
      {record_text("\"a.rle\"", 5, "migrated", R"([{"output":"rlemigrate.jsonl"}])"),
       "output rlemigrate.jsonl is not a name of the PNGs of a.rle"},
      {R"({"file":"a.rle","size":5,"mtime":0,"outcome":"x","images":[],"removed":[{"output":"./a.rle.png"}]})",
       "removed ./a.rle.png is not below the output folder"},
      {R"({"file":"a.rle","size":5,"mtime":0,"outcome":"x","images":[],"removed":[5]})",
       "not a record: a removed output is not a path"},
      {R"({"file":"a.rle","size":5,"mtime":0,"outcome":"x","images":[],"permanent":1})",
       "not a record: permanent is not true or false"},
      // Deeper than a record nests, inside one and on its own.
      {R"({"file":"a.rle","size":5,"mtime":0,"outcome":"x","images":[{"comments":[[1]]}]})",
       "nested deeper than a record"},
      {std::string(5000000, '['), "nested deeper than a record"},
  };
  const manifest_file manifest;
  for (const auto& c : cases) {
    // Cut to 200 bytes, as one of the lines is five million brackets long.
    SCOPED_TRACE(c.line.substr(0, 200));
    testfiles::write_file(manifest.path, as_bytes(record("\"a.rle\"", 1, "failed") + "\n" + c.line + "\n" +
                                                  record("\"b.rle\"", 2, "migrated")));
    const fd_closer fd = open_read(manifest.path);
    manifest_index index;
    std::vector<manifest_line_problem> problems;
    // Bad lines go into the optional list and the status stays 0; the status is for failures of
    // the read itself.
    ASSERT_EQ(read_manifest(fd.get(), index, &problems), 0);
    ASSERT_EQ(problems.size(), 1u);
    // Lines are counted from 1, and the empty line before this one is counted without being
    // reported as a problem.
    EXPECT_EQ(problems[0].line, 3u);
    EXPECT_EQ(problems[0].text, c.said);
    EXPECT_EQ(index.at("a.rle").size, 1u);
    EXPECT_EQ(index.at("b.rle").size, 2u);
  }
}

// Outputs stay the input's own until a record says they were removed,
// however many records name none in between; the latest record that
// migrated it whole is kept for what it read then.
TEST(ReadManifest, OwnershipAndTheWholeReadingCarryForward) {
  const std::string a1 = R"({"output":"a.rle.png","output_size":5,"output_sha256":"one"})";
  const std::string a2 = R"({"output":"a.rle.2.png","output_size":6,"output_sha256":"two"})";
  const std::string a1_again = R"({"output":"a.rle.png","output_size":7,"output_sha256":"three"})";
  const std::string whole =
      R"({"file":"a.rle","size":1,"mtime":0,"sha256":"s1","outcome":"migrated","images":[)" + a1 + "," + a2 +
      "]}";
  const std::string failed = R"({"file":"a.rle","size":2,"mtime":0,"sha256":"s2","outcome":"failed",)"
                             R"("permanent":true,"images":[{"output":null}]})";
  const std::string replaced =
      R"({"file":"a.rle","size":3,"mtime":0,"sha256":"s3","outcome":"partial","images":[)" + a1_again +
      R"(],"removed":[{"output":"a.rle.2.png"}]})";
  const manifest_file manifest;

  // The failed record names no output, so outputs, which mirrors the latest record, is empty,
  // while owned still holds both PNGs from the record before.
  manifest_index index = manifest.read(whole + "\n" + failed + "\n");
  // A copy, so it does not depend on the index, which is assigned again below.
  manifest_entry entry = index.at("a.rle");
  EXPECT_TRUE(entry.outputs.empty());
  EXPECT_EQ(entry.outcome, "failed");
  EXPECT_TRUE(entry.permanent);
  EXPECT_EQ(entry.sha256, "s2");
  ASSERT_EQ(entry.owned.size(), 2u);
  EXPECT_EQ(entry.owned.at("a.rle.png").sha256, "one");
  EXPECT_EQ(entry.owned.at("a.rle.2.png").size, 6u);
  // From the latest record whose outcome is "migrated", not from the latest record, whose digest
  // is s2.
  EXPECT_EQ(entry.whole_sha256, "s1");
  EXPECT_EQ(entry.whole_images, 2u);

  index = manifest.read(whole + "\n" + failed + "\n" + replaced + "\n");
  entry = index.at("a.rle");
  // Like outcome and outputs, permanent belongs to the latest record alone and does not carry over
  // when that record leaves it out.
  EXPECT_FALSE(entry.permanent);
  // The third record drops a.rle.2.png through removed and names a.rle.png again, whose new size
  // and digest replace the old ones.
  ASSERT_EQ(entry.owned.size(), 1u);
  EXPECT_EQ(entry.owned.at("a.rle.png").sha256, "three");
  // A "partial" record does not count as whole, so s1 stays and s3 does not take its place.
  EXPECT_EQ(entry.whole_sha256, "s1");
}

// A record of 200,000 outputs, and one of them again with every output
// removed: read in one pass over each line.
TEST(ReadManifest, RecordOfManyOutputs) {
  // Large enough that searching a list for each name would take on the order of 200,000 times
  // 200,000 comparisons, which would show as a test that hardly ends.
  constexpr int kOutputs = 200000;
  std::string images = "[";
  std::string removed = "[";
  for (int k = 1; k <= kOutputs; ++k) {
    // The reader refuses names that the input could not have been given, so they are made by
    // output_name itself: a.rle.png for 1, a.rle.2.png for 2 and so on.
    const std::string name = output_name("a.rle", k, false);
    images += (k > 1 ? ",{\"output\":\"" : "{\"output\":\"") + name +
              "\",\"output_size\":1,\"output_sha256\":null}";
    removed += (k > 1 ? ",{\"output\":\"" : "{\"output\":\"") + name + "\"}";
  }
  images += "]";
  removed += "]";
  const manifest_file manifest;
  manifest_index index = manifest.read(record("\"a.rle\"", 1, "migrated", images));
  EXPECT_EQ(index.at("a.rle").outputs.size(), static_cast<std::size_t>(kOutputs));
  EXPECT_EQ(index.at("a.rle").owned.size(), static_cast<std::size_t>(kOutputs));
  EXPECT_EQ(index.at("a.rle").outputs.back().path, "a.rle.200000.png");
  // Both records are in this manifest: the first makes the 200,000 names owned, and the second
  // takes them all away again.
  index = manifest.read(record("\"a.rle\"", 1, "migrated", images) +
                        R"({"file":"a.rle","size":2,"mtime":0,"outcome":"failed","images":[],"removed":)" +
                        removed + "}\n");
  EXPECT_TRUE(index.at("a.rle").owned.empty());
}

// ---- appending to the manifest -------------------------------------------

TEST(ManifestWriter, AppendsAcrossWriters) {
  const manifest_file manifest;
  const std::string first = record("\"a.rle\"", 1, "converted");
  const std::string second = record("\"b.rle\"", 2, "failed");
  const std::string third = record("\"a.rle\"", 3, "converted");
  {
    // This writer goes out of scope without a call to close(), and its records must still be in
    // the file when the next writer opens it.
    manifest_writer writer;
    ASSERT_EQ(writer.open(manifest.path), 0);
    ASSERT_EQ(writer.append(first, true), 0);
    ASSERT_EQ(writer.append(second, false), 0);
  }
  manifest_writer writer;
  // Opening a manifest that exists keeps its content and adds behind it.
  ASSERT_EQ(writer.open(manifest.path), 0);
  ASSERT_EQ(writer.append(third, false), 0);
  // close() has a status of its own, and the file is read back only after it.
  EXPECT_EQ(writer.close(), 0);
  EXPECT_EQ(read_file(manifest.path), first + second + third);
}

TEST(ManifestWriter, TornLineGetsItsLineEndFirst) {
  const manifest_file manifest;
  const std::string good = record("\"a.rle\"", 1, "failed");
  const std::string torn = "{\"file\":\"a.rle\",\"size\":5,\"mti";
  testfiles::write_file(manifest.path, as_bytes(good + torn));
  const std::string next = record("\"a.rle\"", 2, "converted");
  const std::string after = record("\"b.rle\"", 3, "converted");
  {
    manifest_writer writer;
    ASSERT_EQ(writer.open(manifest.path), 0);
    // Without a line end first, this record would be glued to the torn text and the two would make
    // one unreadable line, losing the new record as well.
    ASSERT_EQ(writer.append(next, false), 0);
    // The missing line end is supplied once, before the first append; a second one here would
    // leave an empty line, which the comparison below would catch.
    ASSERT_EQ(writer.append(after, false), 0);
  }
  const std::string content = read_file(manifest.path);
  EXPECT_EQ(content, good + torn + "\n" + next + after);

  const fd_closer fd = open_read(manifest.path);
  manifest_index index;
  ASSERT_EQ(read_manifest(fd.get(), index), 0);
  // The torn line stays in the file and is passed over when read, so the entries are a.rle, from
  // its newer record, and b.rle.
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("a.rle").size, 2u);
}

TEST(ManifestWriter, Errors) {
  const manifest_file manifest;
  manifest_writer writer;
  // Appending before open() is an error value, not a crash, and the same writer can go on to
  // open() afterwards.
  EXPECT_EQ(writer.append("{}\n", false), EBADF);
  // The folder must exist already: open() does not create it.
  EXPECT_EQ(writer.open(manifest.dir.file("missing/rlemigrate.jsonl")), ENOENT);
  EXPECT_EQ(writer.open(manifest.dir.path().string()), EISDIR);
}

}  // namespace

// ---- where outputs go ---------------------------------------------------------

TEST(OutputNames, StemsAsTarStoresNames) {
  // Leading slashes, leading "..", "." and doubled slashes are dropped. A ".." after a name is
  // refused and not worked out, so "a/../b" has no stem rather than b. A path with nothing left,
  // such as "/", has none either.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"archive/1991/frame.RLE", "archive/1991/frame.RLE"},
      {"./a//b/./c.rle", "a/b/c.rle"},
      {"/abs/x.rle", "abs/x.rle"},
      {"../../up/x.rle", "up/x.rle"},
      {"./../x", "x"},
      {"a/../b", std::nullopt},
      {"a/b/..", std::nullopt},
      {"..", std::nullopt},
      {"/", std::nullopt},
      {"name with space", "name with space"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(output_stem(path), stem) << path;
}

// One rule for every name below the output folder.
TEST(OutputNames, BelowTheFolder) {
  const std::pair<std::string_view, bool> cases[] = {
      {"a", true},      {"a/b.png", true}, {"a/.b/c..d", true}, {"", false},     {"/a", false},
      {"a/", false},    {"a//b", false},   {".", false},        {"..", false},   {"./a", false},
      {"a/./b", false}, {"a/../b", false}, {"../a", false},     {"a/..", false}, {"/", false},
  };
  // This judges a name and does not tidy it: "./a" is refused here although output_stem turns it
  // into a. Dots matter only when they are a whole component, so ".b" and "c..d" pass.
  for (const auto& [path, below] : cases) EXPECT_EQ(is_below(path), below) << path;
}

// What a manifest may claim as an input's PNG: what output_name gives it.
TEST(OutputNames, OutputsOfAnInput) {
  const struct {
    std::string_view input;
    std::string_view name;
    bool its;
  } cases[] = {
      {"archive/x.rle", "archive/x.rle.png", true},
      {"./archive//x.rle", "archive/x.rle.partial.png", true},
      {"archive/x.rle", "archive/x.rle.2.png", true},
      {"archive/x.rle", "archive/x.rle.12.partial.png", true},
      {"../x.rle", "x.rle.png", true},
      {"archive/x.rle", "archive/x.rle", false},
      {"archive/x.rle", "archive/x.png", false},
      {"archive/x.rle", "archive/x.rle.1.png", false},
      {"archive/x.rle", "archive/x.rle.02.png", false},
      {"archive/x.rle", "archive/x.rle.-3.png", false},
      {"archive/x.rle", "archive/x.rle.partial.2.png", false},
      {"archive/x.rle", "archive/x.rle..png", false},
      {"archive/x.rle", "archive/x.rle.99999999999999999999.png", false},
      {"archive/x.rle", "archive/x.rlex.png", false},
      {"archive/x.rle", "archive/y.rle.png", false},
      {"archive/x.rle", "rlemigrate.jsonl", false},
      {"archive/x.rle", "../archive/x.rle.png", false},
      {"archive/x.rle", "/archive/x.rle.png", false},
      {"a/../x.rle", "x.rle.png", false},
  };
  // The input is reduced to its stem first, while the name must match exactly as written. Numbers
  // count only in the form output_name writes: 1 is left out of a name, 02 has a leading zero, and
  // the 20-digit one is too large for 64 bits. An input without a stem, such as a/../x.rle, has no
  // outputs.
  for (const auto& c : cases) EXPECT_EQ(is_output_of(c.input, c.name), c.its) << c.input << " " << c.name;
}

// The first image carries no number, and "partial" follows the number when both are present.
// is_output_of accepts just these forms, so the two have to change together.
TEST(OutputNames, ImageNumberAndDamage) {
  EXPECT_EQ(output_name("a/frame.RLE", 1, false), "a/frame.RLE.png");
  EXPECT_EQ(output_name("a/frame.RLE", 2, false), "a/frame.RLE.2.png");
  EXPECT_EQ(output_name("a/frame.RLE", 1, true), "a/frame.RLE.partial.png");
  EXPECT_EQ(output_name("a/frame.RLE", 12, true), "a/frame.RLE.12.partial.png");
}

TEST(ManifestReading, InputsWithoutSizeOrTimeAreRecordsToo) {
  // The line end is a separate literal because a raw string would keep the backslash and the n as
  // two characters.
  const std::string line = R"({"file":"a/pipe","size":null,"mtime":null,"outcome":"skipped","images":[]})"
                           "\n";
  // The temporary manifest_file is gone at the end of this statement; the index is returned by
  // value and outlives it.
  const manifest_index index = manifest_file().read(line);
  ASSERT_EQ(index.count("a/pipe"), 1u);
  // A null size is kept as "no size", distinct from 0. The key must still be there: a record
  // without it is refused in the cases further up.
  EXPECT_FALSE(index.at("a/pipe").size.has_value());
  EXPECT_EQ(index.at("a/pipe").outcome, "skipped");
}

// ---- opening below the output folder -----------------------------------------

// A link anywhere on the way, or a name that leaves the folder, opens
// nothing, with openat2 and with the walk that stands in for it.
TEST(OpenBeneath, NoLinkAndNoWayOut) {
  temp_dir dir;
  const std::filesystem::path root = dir.path() / "out";
  std::filesystem::create_directories(root / "a/b");
  std::filesystem::create_directories(dir.path() / "outside");
  testfiles::write_file((root / "a/b/file").string(), as_bytes("inside"));
  testfiles::write_file((dir.path() / "outside/file").string(), as_bytes("outside"));
  testfiles::write_file((dir.path() / "victim").string(), as_bytes("outside"));
  std::filesystem::create_directory_symlink("../outside", root / "a/folder-link");
  // This target lies inside the folder, and the link is refused all the same: the rule is no
  // links, not merely no links that lead out.
  std::filesystem::create_symlink("b/file", root / "a/file-link");
  std::filesystem::create_symlink(dir.path() / "victim", root / "absolute-link");
  const fd_closer folder(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);

  const struct {
    std::string_view path;
    int error;  // 0: opens
  } cases[] = {
      {"a/b/file", 0},         {"a/folder-link/file", ELOOP},
      {"a/file-link", ELOOP},  {"absolute-link", ELOOP},
      {"../victim", EINVAL},   {"a/../../victim", EINVAL},
      {"/etc/passwd", EINVAL}, {"", EINVAL},
      {"a/b/missing", ENOENT},
  };
  // Both functions take the same arguments and must give the same errno for the same path, so a
  // caller need not know which one ran.
  for (const auto open_with : {open_beneath, open_beneath_by_walk}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      // Cleared so that a value left by an earlier case cannot pass for this one's.
      errno = 0;
      const unique_fd fd = open_with(folder.get(), c.path, O_RDONLY);
      if (c.error == 0) {
        ASSERT_TRUE(fd);
        char bytes[6] = {};
        // The file holds exactly six bytes. The files outside begin with "outsid", so the content
        // also shows which file was opened.
        EXPECT_EQ(read(fd.get(), bytes, sizeof bytes), 6);
        EXPECT_EQ(std::string_view(bytes, 6), "inside");
      } else {
        EXPECT_FALSE(fd);
        // ELOOP means a link was met on the way, at the end or before it. EINVAL means the name
        // itself is refused: absolute, empty or with a "..".
        EXPECT_EQ(errno, c.error);
      }
    }
  }
}

// A folder of PNGs replaced by a link between their writing and their
// naming: nothing is placed through the link, and each PNG's refusal says
// which folder could not be reached, not that a descriptor was bad.
TEST(CommitOutputs, FolderReplacedByALinkIsSaid) {
  temp_dir dir;
  const std::filesystem::path root = dir.path() / "out";
  std::filesystem::create_directories(root / "sub");
  std::filesystem::create_directories(dir.path() / "elsewhere");
  testfiles::write_file((root / "sub/.rlemigrate.t.0.tmp").string(), as_bytes("a PNG"));
  std::filesystem::rename(root / "sub", root / "moved");
  // The target is resolved from the link's own folder, out, so it leads to the elsewhere folder
  // beside it. The temporary file has gone along to out/moved.
  std::filesystem::create_directory_symlink("../elsewhere", root / "sub");
  const fd_closer folder(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  migrate_settings settings;
  // Only the number is handed over. The fd_closer keeps ownership and has to outlive the commit.
  settings.output_folder = folder.get();
  // Used for the wording of problems, as the "out/sub" below shows; files are reached through the
  // descriptor.
  settings.output_path = "out";
  input_result result;
  result.job.path = "sub/a.rle";
  result.status = input_status::valid;
  result.images = 1;
  result.sha256 = std::string(64, '0');
  // The folder is opened again by this name below the output folder, and by now the name is a
  // link.
  result.folder = "sub";
  result.outputs.push_back(
      {1, "sub/a.rle.png", ".rlemigrate.t.0.tmp", false, 5, std::string(64, '0'), false});
  claimed_names claimed;
  commit_outputs(result, settings, claimed);
  // The input was read as valid with its one image written, and still counts as failed because
  // that PNG could not be given its name.
  EXPECT_EQ(result.result, outcome::failed);
  // One output waiting for its name, one problem.
  ASSERT_EQ(result.problems.size(), 1u);
  // The text for ENOTDIR: opened without following links, a link is not a directory, even when it
  // points to one.
  EXPECT_EQ(result.problems[0].text, "cannot open the folder out/sub: Not a directory");
  // The check that matters most: nothing was created in the folder the link leads to.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "elsewhere"));
}

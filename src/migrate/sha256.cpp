#include "migrate/sha256.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

sha256::sha256() { sha256_init(&context_); }

void sha256::update(std::span<const uint8_t> bytes) { sha256_update(&context_, bytes.size(), bytes.data()); }

std::string sha256::hex() {
  std::array<uint8_t, SHA256_DIGEST_SIZE> digest;
  // nettle starts the context anew once it gives the digest.
  sha256_digest(&context_, digest.size(), digest.data());
  constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (const uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

file_digest digest_of(int fd) {
  file_digest result;
  sha256 digest;
  // Large enough that the system calls cost little beside the hashing, and
  // on the heap, out of a worker thread's stack.
  std::vector<uint8_t> block(std::size_t{1} << 17);
  for (;;) {
    const ssize_t n = read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = errno;
      return result;
    }
    if (n == 0) break;
    digest.update(std::span(block.data(), static_cast<std::size_t>(n)));
    result.size += static_cast<uint64_t>(n);
  }
  result.sha256 = digest.hex();
  return result;
}

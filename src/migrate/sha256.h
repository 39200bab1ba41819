// SHA-256 digests of the files rlemigrate writes, which its manifest records
// so that a later run can tell an output that is still whole from one that
// was changed or cut short. The digest itself is nettle's.
#pragma once

#include <nettle/sha2.h>

#include <cstdint>
#include <span>
#include <string>

class sha256 {
 public:
  sha256();
  void update(std::span<const uint8_t> bytes);
  // The digest of every byte given since the last call (or since the start)
  // as 64 lowercase hex digits; the next bytes start a digest of their own.
  std::string hex();

 private:
  sha256_ctx context_;
};

struct file_digest {
  std::string sha256;  // empty when `error` is set
  uint64_t size = 0;   // the bytes read, up to the error if there is one
  int error = 0;       // errno of a failed read
};

// Reads `fd` from its current position to its end, so that a file just
// written can be checked through the descriptor that wrote it once it is
// rewound, and a pipe as well as a file.
file_digest digest_of(int fd);

// How the anymap library writes: every write goes through put, and a failure
// is reported by its reason.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>

// A failed call's reason: errno is cleared before the call, and a stream
// that fails without setting it still fails.
inline int failure_reason() { return errno != 0 ? errno : EIO; }

// Every write of the library goes through here; its status is the write's
// own reason, which the callers hand back at once.
inline int put(FILE* stream, const void* bytes, std::size_t count) {
  if (count == 0) return 0;
  errno = 0;
  return std::fwrite(bytes, 1, count, stream) == count ? 0 : failure_reason();
}

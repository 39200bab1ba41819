// A shared object built on the position-independent reader, as an extension
// module is.
#include "decode_digest.h"

extern "C" __attribute__((visibility("default"))) uint64_t probe_decode_digest(const uint8_t* data,
                                                                               std::size_t size) {
  return decode_digest({data, size});
}

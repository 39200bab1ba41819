// The calls of the reader's long-standing interface that end the process on
// failure, kept apart from the reader, which never prints and never exits.
#include "rle_legacy.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int rle_get_setup(rle_header& header) {
  const rle_status status = rle_read_header(header);
  if (status != rle_status::ok) {
    const std::string name = header.file_name.empty() ? std::string() : header.file_name + ": ";
    std::fprintf(stderr, "%s: %s%s\n", header.command_name.c_str(), name.c_str(),
                 rle_status_message(header, status).c_str());
    std::exit(1);
  }
  return 0;
}

void rle_alloc_error(std::string_view command, std::string_view what) {
  std::fprintf(stderr, "%.*s: out of memory: cannot allocate %.*s\n", static_cast<int>(command.size()),
               command.data(), static_cast<int>(what.size()), what.data());
  std::exit(1);
}

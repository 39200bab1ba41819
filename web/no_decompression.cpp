// The page's inputs reach the reader uncompressed: the browser decompresses
// gzip before the reader sees a byte, and the page reads no other
// compression (it names it, and the program that reads it). So the calls
// that open and decompress a descriptor have nothing to do here.
#include "rle_compressed.h"

rle_opened_input rle_open_input(int, const rle_input_limits&) { return {}; }

std::string rle_decompression_failure(const rle_opened_input&) { return {}; }

uint64_t rle_bytes_read(const rle_opened_input&) { return 0; }

rle_input_rest rle_read_rest(const rle_opened_input&) { return {}; }

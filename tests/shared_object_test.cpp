// The reader built position-independent and linked into a shared object
// decodes every input the tests know as the programs' build does.
#include <gtest/gtest.h>

#include <cstdint>

#include "decode_digest.h"
#include "hardening_fixtures.h"

extern "C" uint64_t probe_decode_digest(const uint8_t* data, std::size_t size);

namespace {

TEST(SharedObject, DecodesEveryFixtureAsTheProgramsReader) {
  std::vector<hardening::fixture> all = hardening::example_files(RLECONV_SOURCE_DIR);
  for (hardening::fixture& f : hardening::small_fixtures()) all.push_back(std::move(f));
  ASSERT_GT(all.size(), 10u);
  for (const hardening::fixture& f : all) {
    EXPECT_EQ(probe_decode_digest(f.bytes.data(), f.bytes.size()), decode_digest(f.bytes)) << f.name;
  }
}

}  // namespace

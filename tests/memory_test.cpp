// The memory limit the program holds itself to: control group trees of every
// layout built in a temporary directory, and the refusal message's figures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory_limits.h"
#include "rle_build.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using testfiles::as_bytes;
using testfiles::temp_dir;
using testfiles::write_file;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// What version 1 shows for a group without a limit.
const std::string kV1Unlimited = "9223372036854771712\n";

std::string line(uint64_t bytes) { return std::to_string(bytes) + "\n"; }

// ---- control group trees ----------------------------------------------------------

struct tree_case {
  std::string name;
  std::string self_cgroup;  // the text of /proc/self/cgroup
  // Files under the control group root, "../" reaching above it; no
  // contents: a directory in the file's place, which not even root can read.
  std::vector<std::pair<std::string, std::optional<std::string>>> files;
  std::optional<uint64_t> expected;
};

const std::optional<std::string> kUnreadable;

std::vector<tree_case> tree_cases() {
  std::vector<tree_case> cases = {
      {"V2LimitOnTheParentOnly",
       "0::/user.slice/app.scope\n",
       {{"user.slice/memory.max", line(kGiB)}, {"user.slice/app.scope/memory.max", "max\n"}},
       kGiB},
      {"V2SmallestOnThePathWinsAndOtherGroupsDoNotCount",
       "0::/a/b/c\n",
       {{"a/memory.max", line(3 * kGiB)},
        {"a/b/memory.max", line(kGiB)},
        {"a/b/c/memory.max", line(2 * kGiB)},
        {"a/b/c/child/memory.max", line(kMiB)},
        {"a/sibling/memory.max", line(kMiB)}},
       kGiB},
      {"V2MaxEverywhere", "0::/a\n", {{"a/memory.max", "max\n"}}, std::nullopt},
      {"V2RootGroupWhereItHasTheFile", "0::/\n", {{"memory.max", line(5000)}}, 5000},
      {"V2NoFiles", "0::/a/b\n", {}, std::nullopt},
      {"V1",
       "4:memory:/user.slice/x\n1:cpu:/\n",
       {{"memory/memory.limit_in_bytes", kV1Unlimited},
        {"memory/user.slice/memory.limit_in_bytes", line(512 * kMiB)},
        {"memory/user.slice/x/memory.limit_in_bytes", kV1Unlimited}},
       512 * kMiB},
      {"V1HierarchyOfSeveralControllers",
       "3:cpu,memory,pids:/a\n",
       {{"memory/a/memory.limit_in_bytes", line(300 * kMiB)}},
       300 * kMiB},
      {"V1OnlyTheMemoryControllersPath",
       "9:name=systemd:/session\n5:cpu:/session\n4:memory:/app\n",
       {{"memory/session/memory.limit_in_bytes", line(kMiB)},
        {"memory/app/memory.limit_in_bytes", line(2 * kGiB)}},
       2 * kGiB},
      {"V1From2To62IsNoLimit",
       "4:memory:/a\n",
       {{"memory/a/memory.limit_in_bytes", "4611686018427387904\n"}},
       std::nullopt},
      {"V1JustBelow2To62",
       "4:memory:/a\n",
       {{"memory/a/memory.limit_in_bytes", "4611686018427387903\n"}},
       4611686018427387903},
      // Inside a container, the container's own group is mounted as the root
      // while the path still names it from the host.
      {"V1ContainerGroupMountedAsTheRoot",
       "4:memory:/docker/abc\n",
       {{"memory/memory.limit_in_bytes", line(256 * kMiB)}},
       256 * kMiB},
      // The memory controller on version 1, version 2 in "unified" beside it:
      // the layout of many machines.
      {"HybridMemoryOnV1",
       "4:memory:/a/b\n1:name=systemd:/a/b\n0::/a/b\n",
       {{"memory/a/memory.limit_in_bytes", line(300 * kMiB)}, {"memory.max", line(kMiB)}},
       300 * kMiB},
      {"HybridMemoryOnV2",
       "1:name=systemd:/a\n0::/a\n",
       {{"unified/a/memory.max", line(200 * kMiB)}, {"a/memory.max", line(kMiB)}},
       200 * kMiB},
      {"UnreadableFileLeavesTheOtherLevels",
       "0::/a/b\n",
       {{"a/b/memory.max", kUnreadable}, {"a/memory.max", line(kGiB)}},
       kGiB},
      {"UnreadableFileIsNoLimit",
       "4:memory:/a\n",
       {{"memory/a/memory.limit_in_bytes", kUnreadable}},
       std::nullopt},
      // A group outside this control group namespace: nothing above the
      // root is read.
      {"PathAboveTheRoot", "0::/../outside\n", {{"../outside/memory.max", line(kMiB)}}, std::nullopt},
      {"NoGroupsKnown", "", {{"memory.max", line(kMiB)}}, std::nullopt},
  };
  // Each file that makes no sense is no limit at its own level only.
  const std::string malformed[] = {"",
                                   "\n",
                                   "12abc\n",
                                   "-5\n",
                                   " 100\n",
                                   "100 \n",
                                   "1e9\n",
                                   "0x10\n",
                                   "max max\n",
                                   "100\n200\n",
                                   "18446744073709551616\n"};
  for (std::size_t i = 0; i < std::size(malformed); ++i) {
    cases.push_back({"MalformedV2Value" + std::to_string(i),
                     "0::/a/b\n",
                     {{"a/b/memory.max", malformed[i]}, {"a/memory.max", line(2 * kGiB)}},
                     2 * kGiB});
    cases.push_back({"MalformedV1Value" + std::to_string(i),
                     "4:memory:/a/b\n",
                     {{"memory/a/b/memory.limit_in_bytes", malformed[i]},
                      {"memory/a/memory.limit_in_bytes", line(2 * kGiB)}},
                     2 * kGiB});
  }
  return cases;
}

void PrintTo(const tree_case& c, std::ostream* os) { *os << c.name; }

class ControlGroupTree : public testing::TestWithParam<tree_case> {};

TEST_P(ControlGroupTree, SmallestLimitOnThePathToTheRoot) {
  const tree_case& c = GetParam();
  temp_dir dir;
  const fs::path root = dir.path() / "cgroup";
  fs::create_directories(root);
  for (const auto& [name, contents] : c.files) {
    const fs::path path = root / name;
    if (!contents) {
      fs::create_directories(path);
      continue;
    }
    fs::create_directories(path.parent_path());
    write_file(path.string(), as_bytes(*contents));
  }
  EXPECT_EQ(memory_limit({std::nullopt, std::nullopt, root.string(), c.self_cgroup}), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ControlGroupTree, testing::ValuesIn(tree_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(MemoryLimit, SmallestOfPhysicalMemoryAddressSpaceAndControlGroup) {
  temp_dir dir;
  write_file(dir.file("memory.max"), as_bytes(line(512 * kMiB)));
  const std::string root = dir.path().string();
  struct limit_case {
    memory_bounds bounds;
    std::optional<uint64_t> expected;
  };
  const limit_case cases[] = {
      {{8 * kGiB, std::nullopt, root, ""}, 8 * kGiB},
      {{8 * kGiB, kGiB, root, ""}, kGiB},
      {{std::nullopt, 2 * kGiB, root, ""}, 2 * kGiB},
      {{8 * kGiB, kGiB, root, "0::/\n"}, 512 * kMiB},
      {{256 * kMiB, kGiB, root, "0::/\n"}, 256 * kMiB},
      {{std::nullopt, std::nullopt, root, "0::/\n"}, 512 * kMiB},
      {{std::nullopt, std::nullopt, root, ""}, std::nullopt},
  };
  for (const limit_case& c : cases) EXPECT_EQ(memory_limit(c.bounds), c.expected);
}

// ---- what already counts against each limit --------------------------------------------

// A tree laid out as in ControlGroupTree, with what the process holds; the
// most that still fits beside what is in use, and the limit that taking a
// byte more passes.
struct usage_case {
  std::string name;
  std::optional<uint64_t> physical;
  std::optional<uint64_t> address_space;
  std::string self_cgroup;
  std::vector<std::pair<std::string, std::optional<std::string>>> files;
  process_memory self;
  uint64_t room;
  uint64_t limit;
};

std::string stat_line(const std::string& key, uint64_t bytes) { return key + " " + line(bytes); }

uint64_t page_size() { return static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE)); }

std::vector<usage_case> usage_cases() {
  return {
      // Page cache the kernel takes back when the group needs room; anon
      // memory it cannot. anon_thp is a part of anon, not anon itself.
      {"V2AnonCountsPageCacheDoesNot",
       std::nullopt,
       std::nullopt,
       "0::/a\n",
       {{"a/memory.max", line(50 * kMiB)},
        {"a/memory.stat",
         stat_line("anon_thp", 2 * kMiB) + stat_line("anon", 10 * kMiB) + stat_line("file", 30 * kMiB)}},
       {},
       40 * kMiB,
       50 * kMiB},
      // What other processes hold in a group above counts against its limit.
      {"V2ParentWithLessRoom",
       std::nullopt,
       std::nullopt,
       "0::/a/b\n",
       {{"a/b/memory.max", line(100 * kMiB)},
        {"a/b/memory.stat", stat_line("anon", 5 * kMiB)},
        {"a/memory.max", line(60 * kMiB)},
        {"a/memory.stat", stat_line("anon", 30 * kMiB)}},
       {},
       30 * kMiB,
       60 * kMiB},
      {"V1TotalRssOfTheSubtree",
       std::nullopt,
       std::nullopt,
       "4:memory:/a\n",
       {{"memory/a/memory.limit_in_bytes", line(50 * kMiB)},
        {"memory/a/memory.stat", stat_line("cache", 30 * kMiB) + stat_line("rss", kMiB) +
                                     stat_line("total_cache", 30 * kMiB) +
                                     stat_line("total_rss", 10 * kMiB)}},
       {},
       40 * kMiB,
       50 * kMiB},
      {"V1RssWhereTheTotalIsMissing",
       std::nullopt,
       std::nullopt,
       "4:memory:/a\n",
       {{"memory/a/memory.limit_in_bytes", line(50 * kMiB)},
        {"memory/a/memory.stat", stat_line("cache", 30 * kMiB) + stat_line("rss", 10 * kMiB)}},
       {},
       40 * kMiB,
       50 * kMiB},
      // The figures are read where the limit was found.
      {"V1ContainerGroupMountedAsTheRoot",
       std::nullopt,
       std::nullopt,
       "4:memory:/docker/abc\n",
       {{"memory/memory.limit_in_bytes", line(256 * kMiB)},
        {"memory/memory.stat", stat_line("total_rss", 56 * kMiB)}},
       {},
       200 * kMiB,
       256 * kMiB},
      {"StatThatCannotBeReadCountsNothing",
       std::nullopt,
       std::nullopt,
       "0::/a\n",
       {{"a/memory.max", line(50 * kMiB)}, {"a/memory.stat", kUnreadable}},
       {},
       50 * kMiB,
       50 * kMiB},
      {"MalformedFigureCountsNothing",
       std::nullopt,
       std::nullopt,
       "0::/a\n",
       {{"a/memory.max", line(50 * kMiB)}, {"a/memory.stat", "anon 12abc\n"}},
       {},
       50 * kMiB,
       50 * kMiB},
      {"AddressSpaceLimitCountsTheAddressSpace",
       std::nullopt,
       kGiB,
       "",
       {},
       {100 * kMiB, 10 * kMiB},
       kGiB - 100 * kMiB,
       kGiB},
      // An address space far beyond what is resident (reserved, never
      // touched) does not count against the physical memory.
      {"PhysicalMemoryCountsWhatIsResident",
       8 * kGiB,
       std::nullopt,
       "",
       {},
       {100 * kGiB, kGiB},
       7 * kGiB,
       8 * kGiB},
      {"TightestOfSeveral",
       8 * kGiB,
       kGiB,
       "0::/a\n",
       {{"a/memory.max", line(512 * kMiB)}, {"a/memory.stat", stat_line("anon", 100 * kMiB)}},
       {300 * kMiB, 50 * kMiB},
       412 * kMiB,
       512 * kMiB},
  };
}

void PrintTo(const usage_case& c, std::ostream* os) { *os << c.name; }

class InUse : public testing::TestWithParam<usage_case> {};

TEST_P(InUse, CountsAgainstTheLimitBesideWhatIsTaken) {
  const usage_case& c = GetParam();
  temp_dir dir;
  const fs::path root = dir.path() / "cgroup";
  fs::create_directories(root);
  for (const auto& [name, contents] : c.files) {
    const fs::path path = root / name;
    fs::create_directories(contents ? path.parent_path() : path);
    if (contents) write_file(path.string(), as_bytes(*contents));
  }
  std::vector<memory_cap> caps = memory_caps({c.physical, c.address_space, root.string(), c.self_cgroup});
  for (memory_cap& cap : caps) cap.in_use = memory_in_use(cap, c.self);
  EXPECT_EQ(memory_refusal(c.room, caps), std::nullopt);
  EXPECT_EQ(memory_refusal(c.room + 1, caps), store_refusal(c.limit + 1, c.limit));
}

INSTANTIATE_TEST_SUITE_P(Layouts, InUse, testing::ValuesIn(usage_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(InUse, LimitPassedFurthestIsNamedAndNothingOverflows) {
  temp_dir dir;
  write_file(dir.file("memory.max"), as_bytes(line(512 * kMiB)));
  write_file(dir.file("memory.stat"), as_bytes(stat_line("anon", 600 * kMiB)));
  // 300 MiB of address space, 50 MiB resident, as /proc/self/statm gives them.
  write_file(dir.file("statm"), as_bytes(std::to_string(300 * kMiB / page_size()) + " " +
                                         std::to_string(50 * kMiB / page_size()) + " 0 0 0 0 0\n"));
  std::vector<memory_cap> caps = memory_caps({8 * kGiB, kGiB, dir.path().string(), "0::/\n"});
  read_memory_in_use(caps, dir.file("statm"));
  // The group holds more than its limit already: nothing more fits.
  EXPECT_EQ(memory_refusal(0, caps), store_refusal(600 * kMiB, 512 * kMiB));
  EXPECT_EQ(memory_refusal(10 * kGiB, caps), store_refusal(10 * kGiB + 600 * kMiB, 512 * kMiB));
  EXPECT_EQ(memory_refusal(UINT64_MAX, caps), store_refusal(UINT64_MAX, 512 * kMiB));
  EXPECT_EQ(memory_refusal(UINT64_MAX, {}), std::nullopt);
  // With the group's memory gone, the address space is the closest limit.
  write_file(dir.file("memory.stat"), as_bytes(stat_line("anon", 0)));
  write_file(dir.file("memory.max"), as_bytes(line(4 * kGiB)));
  caps = memory_caps({8 * kGiB, kGiB, dir.path().string(), "0::/\n"});
  read_memory_in_use(caps, dir.file("statm"));
  EXPECT_EQ(memory_refusal(kGiB - 300 * kMiB, caps), std::nullopt);
  EXPECT_EQ(memory_refusal(kGiB - 300 * kMiB + 1, caps), store_refusal(kGiB + 1, kGiB));
}

// ---- the reader's limits for a header -------------------------------------------

// A colormap or comments that cannot fit beside what is in use are refused
// before the reader allocates them, in the words of the memory they lack;
// with room for them, or no cap at all, the header is read.
TEST(HeaderLimits, ColormapAndCommentsThatCannotFitAreRefusedBeforeTheyAreHad) {
  rlefix::header_spec mapped;  // 3 x 2^16 entries: 384 KiB of map
  mapped.xsize = 1;
  mapped.ysize = 1;
  mapped.ncmap = 3;
  mapped.cmaplen = 16;
  mapped.colormap.assign(std::size_t{3} << 16, 0x1234);
  rlefix::header_spec commented;  // 60,000 bytes of comments
  commented.xsize = 1;
  commented.ysize = 1;
  commented.flags = rlefix::COMMENT;
  commented.comments = {std::string(59999, 'x')};
  const std::string colormap = "out of memory: cannot allocate memory for the colormap";
  const std::string comments = "out of memory: cannot allocate memory for the comments";
  struct limit_case {
    std::string name;
    rlefix::header_spec spec;
    std::vector<memory_cap> caps;
    std::optional<std::string> refusal;
  };
  const auto cap = [](uint64_t limit, uint64_t in_use) {
    return memory_cap{limit, memory_use::nothing, {}, in_use};
  };
  const std::vector<limit_case> cases = {
      {"colormap with room", mapped, {cap(2 * kMiB, 0)}, std::nullopt},
      {"colormap beside what is in use", mapped, {cap(2 * kMiB, kMiB)}, colormap},
      {"colormap under the tightest cap", mapped, {cap(kGiB, 0), cap(2 * kMiB, kMiB)}, colormap},
      {"colormap, what is in use past the limit", mapped, {cap(2 * kMiB, 3 * kMiB)}, colormap},
      {"colormap without caps", mapped, {}, std::nullopt},
      {"comments with room", commented, {cap(2 * kMiB, 0)}, std::nullopt},
      {"comments beside what is in use", commented, {cap(2 * kMiB, 2 * kMiB - 200000)}, comments},
  };
  for (const limit_case& c : cases) {
    const std::vector<uint8_t> input = rlefix::builder(c.spec).eof().bytes();
    rle_header h = rle_hdr_init(nullptr);
    h.source = rle_source_memory(input);
    h.limits = header_limits(c.caps);
    const rle_status status = rle_next_image(h);
    EXPECT_EQ(header_refusal(h, status), c.refusal) << c.name;
    EXPECT_EQ(status, c.refusal ? rle_status::over_limit : rle_status::ok) << c.name;
    // Nothing of the refused colormap or comments was had.
    if (c.refusal) {
      EXPECT_TRUE(h.colormap.empty() && h.comment_texts.empty()) << c.name;
    }
  }
  EXPECT_EQ(header_refusal(rle_hdr_init(nullptr), rle_status::truncated_header), std::nullopt);
}

TEST(ProcessMemory, SizesInPagesFromTheStatmFile) {
  temp_dir dir;
  const uint64_t page = page_size();
  struct statm_case {
    std::optional<std::string> text;  // none: no such file
    uint64_t address_space;
    uint64_t resident;
  };
  const statm_case cases[] = {
      {"25600 12800 300 100 0 500 0\n", 25600 * page, 12800 * page},
      {"7 3", 7 * page, 3 * page},
      {"25600\n", 0, 0},
      {"abc 1\n", 0, 0},
      {"", 0, 0},
      {std::nullopt, 0, 0},
  };
  for (const statm_case& c : cases) {
    const std::string path = dir.file("statm");
    std::filesystem::remove(path);
    if (c.text) write_file(path, as_bytes(*c.text));
    const process_memory self = read_process_memory(path);
    EXPECT_EQ(self.address_space, c.address_space) << c.text.value_or("(none)");
    EXPECT_EQ(self.resident, c.resident) << c.text.value_or("(none)");
  }
}

// ---- the refusal message ------------------------------------------------------------

struct refusal_case {
  uint64_t needed;
  uint64_t limit;
  std::string needed_figure;
  std::string limit_figure;
};

TEST(StoreRefusal, FiguresHaveTheDigitsToTellTheSizesApart) {
  const refusal_case cases[] = {
      {8 * kGiB, kGiB, "8.0 GiB", "1.0 GiB"},
      {kGiB + 1, kGiB, "1.000000001 GiB", "1.000000000 GiB"},
      {kGiB + 40 * kMiB, kGiB, "1.04 GiB", "1.00 GiB"},
      // Never "1024.0 MiB" beside "1.0 GiB".
      {kGiB, kGiB - 40000, "1.00 GiB", "1023.96 MiB"},
      {1536, 1535, "1.500 KiB", "1.499 KiB"},
      {1000, 999, "1000 bytes", "999 bytes"},
      {(uint64_t{2} << 40) + 1, uint64_t{2} << 40, "2.000000000001 TiB", "2.000000000000 TiB"},
  };
  for (const refusal_case& c : cases) {
    EXPECT_EQ(store_refusal(c.needed, c.limit),
              "the image needs " + c.needed_figure + " (" + std::to_string(c.needed) +
                  " bytes) of memory, more than the " + c.limit_figure + " (" + std::to_string(c.limit) +
                  " bytes) this process may use");
  }
}

}  // namespace

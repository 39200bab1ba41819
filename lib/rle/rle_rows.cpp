// The reader's row memory: channel sets and the blocks that hold them.
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "rle.h"
#include "rle_block.h"

namespace {

constexpr std::size_t kLargePage = rle_large_page;

// Samples per set, or nothing when the count does not fit in memory.
std::optional<std::size_t> samples_per_set(int64_t width, int64_t ncolors, bool has_alpha) {
  // Negative counts are taken as 0, and the sum is made in 64 bits, so adding the alpha channel to
  // the largest ncolors cannot overflow.
  const uint64_t channels = static_cast<uint64_t>(std::max<int64_t>(ncolors, 0)) + (has_alpha ? 1 : 0);
  const uint64_t columns = static_cast<uint64_t>(std::max<int64_t>(width, 0));
  // Dividing the limit tests the product before it is formed; the check for zero channels must
  // come first, or the division would be by zero.
  if (channels != 0 && columns > SIZE_MAX / channels) return std::nullopt;
  return static_cast<std::size_t>(columns * channels);
}

// Uninitialised memory for samples: rle_getrow defines every sample of a
// row, so zeroing it first would only write the image twice.
std::shared_ptr<uint8_t[]> sample_block(std::size_t bytes) {
  rle_block block = rle_large_block(bytes);
  // A null block becomes an exception, so the callers meet one kind of failure, whether the size
  // or the memory is at fault.
  if (!block) throw std::bad_alloc();
  return std::shared_ptr<uint8_t[]>(std::move(block));
}

}  // namespace

rle_channel_set::rle_channel_set(int32_t width, int32_t ncolors, bool has_alpha)
    : width_(std::max(width, 0)), ncolors_(std::max(ncolors, 0)), has_alpha_(has_alpha) {
  const std::optional<std::size_t> size = samples_per_set(width, ncolors, has_alpha);
  if (!size) throw std::bad_alloc();
  block_ = sample_block(*size);
  samples_ = block_.get();
}

// Makes a view into a block that other sets may share. Nothing is checked: `samples` must point
// into `block` with size() samples left from there, and holding the block keeps them alive.
rle_channel_set::rle_channel_set(int32_t width, int32_t ncolors, bool has_alpha,
                                 std::shared_ptr<uint8_t[]> block, uint8_t* samples)
    : block_(std::move(block)),
      samples_(samples),
      width_(std::max(width, 0)),
      ncolors_(std::max(ncolors, 0)),
      has_alpha_(has_alpha) {}

// The delegated constructor gets a block of its own, sized for this one set, even when `other` is
// a slice of a block shared by a whole image. An empty or moved-from source may hold a null
// pointer, hence the test before memcpy.
rle_channel_set::rle_channel_set(const rle_channel_set& other)
    : rle_channel_set(other.width_, other.ncolors_, other.has_alpha_) {
  if (size() > 0) std::memcpy(samples_, other.samples_, size());
}

rle_channel_set& rle_channel_set::operator=(const rle_channel_set& other) {
  // The copy is finished before anything here changes, so a failed allocation leaves the target as
  // it was.
  if (this != &other) *this = rle_channel_set(other);
  return *this;
}

// The source is left with zero width and no channels, so its size() is 0 and indexing it gives
// empty spans instead of stale pointers.
rle_channel_set::rle_channel_set(rle_channel_set&& other) noexcept
    : block_(std::move(other.block_)),
      samples_(std::exchange(other.samples_, nullptr)),
      width_(std::exchange(other.width_, 0)),
      ncolors_(std::exchange(other.ncolors_, 0)),
      has_alpha_(std::exchange(other.has_alpha_, false)) {}

rle_channel_set& rle_channel_set::operator=(rle_channel_set&& other) noexcept {
  block_ = std::move(other.block_);
  samples_ = std::exchange(other.samples_, nullptr);
  width_ = std::exchange(other.width_, 0);
  ncolors_ = std::exchange(other.ncolors_, 0);
  has_alpha_ = std::exchange(other.has_alpha_, false);
  return *this;
}

std::size_t rle_channel_set::size() const {
  return static_cast<std::size_t>(width_) * static_cast<std::size_t>(ncolors_ + (has_alpha_ ? 1 : 0));
}

std::span<uint8_t> rle_channel_set::operator[](int channel) {
  const bool valid = channel == RLE_ALPHA ? has_alpha_ : (channel >= 0 && channel < ncolors_);
  if (!valid) return {};
  // With alpha present, the colour channels move up one slot: at width 100, channel 2 begins at
  // sample 300, and at 200 without alpha.
  const std::size_t slot = static_cast<std::size_t>(channel + (has_alpha_ ? 1 : 0));
  return {samples_ + slot * static_cast<std::size_t>(width_), static_cast<std::size_t>(width_)};
}

std::span<const uint8_t> rle_channel_set::operator[](int channel) const {
  // Casting const away is sound here, as the other overload only computes an address and the
  // result is const again.
  return const_cast<rle_channel_set&>(*this)[channel];
}

int rle_row_alloc(const rle_header& header, rle_channel_set& where) {
  const int64_t width = rle_width(header);
  // Refused here because the constructor would turn negative values into an empty set and report
  // success.
  if (width < 0 || header.ncolors < 0) return -1;
  try {
    where = rle_channel_set(static_cast<int32_t>(width), header.ncolors, header.alpha != 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int rle_rows_alloc(const rle_header& header, std::span<rle_channel_set> rows) {
  const int64_t width = rle_width(header);
  if (width < 0 || header.ncolors < 0) return -1;
  const auto columns = static_cast<int32_t>(width);
  const std::optional<std::size_t> per_set = samples_per_set(columns, header.ncolors, header.alpha != 0);
  // Guards the multiplication below; an empty span is let through before it can become a divisor.
  if (!per_set || (!rows.empty() && *per_set > SIZE_MAX / rows.size())) return -1;
  try {
    // One block serves all rows, and each set holds a share of it, so it is freed when the last
    // set lets go. With 640 columns, three colours and alpha, a set takes 2560 samples and rows[2]
    // begins at 5120. If the allocation throws, no entry of `rows` has been touched yet.
    const std::shared_ptr<uint8_t[]> block = sample_block(*per_set * rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i] =
          rle_channel_set(columns, header.ncolors, header.alpha != 0, block, block.get() + i * *per_set);
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

uint64_t rle_rows_bytes(const rle_header& header, uint64_t count) {
  const auto width = static_cast<uint64_t>(std::max<int64_t>(rle_width(header), 0));
  const auto channels = static_cast<uint64_t>(std::max(header.ncolors, 0)) + (header.alpha != 0 ? 1 : 0);
  // At most 65536 x 256 samples a row: no overflow for any count of rows
  // below 2^40.
  const uint64_t bytes = width * channels * count;
  // From a large page upwards the size is rounded up and a page added: one byte more than a page
  // counts as three pages.
  if (bytes < kLargePage) return bytes;
  // The alignment may cost up to a large page more in front.
  return (bytes + kLargePage - 1) / kLargePage * kLargePage + kLargePage;
}

void rle_row_free(const rle_header&, rle_channel_set& row) { row = rle_channel_set(); }

/*
 * Hands out item indexes to worker threads in ascending order, while the caller waits for each and
 * releases it. mutex_ guards the counters and done_. finished() wakes the caller through ready_,
 * release() wakes workers through room_, and stop() wakes both.
 */
#include "migrate/pool.h"

#include <chrono>

work_order::~work_order() { join(); }

void work_order::start(std::size_t workers, const std::function<void(std::size_t)>& job) {
  done_.assign(window_, false);
  for (std::size_t k = 0; k < workers; ++k) {
    threads_.emplace_back([this, job] {
      while (const std::optional<std::size_t> i = take()) {
        job(*i);
        finished(*i);
      }
    });
  }
}

std::optional<std::size_t> work_order::take() {
  std::unique_lock lock(mutex_);
  // With a window of 4 and nothing released, items 0 to 3 may be taken; item 4 shares done_[0]
  // with item 0, so it waits for release(0).
  room_.wait(lock, [&] { return stopped_ || next_ >= count_ || next_ < released_ + window_; });
  if (stopped_ || next_ >= count_) return std::nullopt;
  return next_++;
}

void work_order::finished(std::size_t i) {
  {
    const std::lock_guard lock(mutex_);
    done_[i % window_] = true;
  }
  ready_.notify_all();
}

bool work_order::wait(std::size_t i, const std::function<void()>& idle) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (i >= count_ || (i >= next_ && (stopped_ || threads_.empty()))) return false;
    if (i < next_ && done_[i % window_]) return true;
    if (ready_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout && idle) {
      lock.unlock();
      idle();
      lock.lock();
    }
  }
}

void work_order::release(std::size_t i) {
  {
    const std::lock_guard lock(mutex_);
    // Cleared before item i + window_ can be taken, or wait() would report that one done while it
    // still runs.
    done_[i % window_] = false;
    released_ = i + 1;
  }
  room_.notify_all();
}

void work_order::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  room_.notify_all();
  ready_.notify_all();
}

void work_order::join() {
  stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

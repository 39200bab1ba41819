// Workers that take items in order and hand their results back in the same
// order, whichever finishes first: what a run writes never depends on the
// threads. Workers stay within a window of items ahead of the one handed back
// last, so that the results waiting are bounded, and so is what they hold.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// The order and the threads, whatever the results are.
class work_order {
 public:
  work_order(std::size_t count, std::size_t window) : count_(count), window_(window) {}
  work_order(const work_order&) = delete;
  work_order& operator=(const work_order&) = delete;
  ~work_order();

  // Starts `workers` threads, each running `job` on the items it takes.
  void start(std::size_t workers, const std::function<void(std::size_t)>& job);
  // Waits until item `i` is done, calling `idle` about every tenth of a
  // second meanwhile; false when it never will be (the order was stopped
  // before it was taken).
  bool wait(std::size_t i, const std::function<void()>& idle);
  // Item `i` is handed back: its place in the window is free.
  void release(std::size_t i);
  // No more items are taken; those taken are finished.
  void stop();
  // Waits for the threads to end (stopping the order first).
  void join();

 private:
  std::optional<std::size_t> take();
  void finished(std::size_t i);

  std::size_t count_;
  std::size_t window_;
  std::size_t next_ = 0;      // the next item to take
  std::size_t released_ = 0;  // items handed back
  bool stopped_ = false;
  std::vector<bool> done_;  // by item % window
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::vector<std::thread> threads_;
};

template <class Result>
class ordered_pool {
 public:
  // `work` makes item i's result on a worker; should it throw, `failed`
  // makes one from the exception.
  ordered_pool(std::size_t count, std::size_t workers, std::size_t window,
               std::function<Result(std::size_t)> work,
               std::function<Result(std::size_t, std::exception_ptr)> failed)
      : order_(count, std::max<std::size_t>(window, 1)),
        slots_(std::min(count, std::max<std::size_t>(window, 1))),
        window_(std::max<std::size_t>(window, 1)),
        work_(std::move(work)),
        failed_(std::move(failed)) {
    order_.start(std::min(workers, count), [this](std::size_t i) { run(i); });
  }

  ordered_pool(const ordered_pool&) = delete;
  ordered_pool& operator=(const ordered_pool&) = delete;
  // The workers write into the slots: they end first.
  ~ordered_pool() { order_.join(); }

  // The next item's result, in order; none when every item taken has been
  // handed back and there are no more (all done, or the pool stopped).
  std::optional<Result> next(const std::function<void()>& idle) {
    if (!order_.wait(handed_, idle)) return std::nullopt;
    std::optional<Result> result = std::move(slots_[handed_ % window_]);
    slots_[handed_ % window_].reset();
    order_.release(handed_++);
    return result;
  }

  std::size_t handed_back() const { return handed_; }
  void stop() { order_.stop(); }
  void join() { order_.join(); }

 private:
  void run(std::size_t i) {
    std::optional<Result> result;
    try {
      result = work_(i);
    } catch (...) {
      try {
        result = failed_(i, std::current_exception());
      } catch (...) {
        result.emplace();
      }
    }
    slots_[i % window_] = std::move(result);
  }

  work_order order_;
  std::vector<std::optional<Result>> slots_;
  std::size_t window_;
  std::function<Result(std::size_t)> work_;
  std::function<Result(std::size_t, std::exception_ptr)> failed_;
  std::size_t handed_ = 0;
};

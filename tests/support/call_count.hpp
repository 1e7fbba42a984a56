#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pantograph::testing_support {

// Counts calls that come on other threads (callbacks, events), for a test to wait on.
class CallCount {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // True once there have been at least `count` calls; false when `bound` passes first.
  bool waitFor(int count, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return count_ >= count; });
  }
  int value() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace pantograph::testing_support

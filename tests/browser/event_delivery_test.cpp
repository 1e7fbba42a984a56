#include "browser/event_delivery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pantograph {
namespace {

using ::testing::ElementsAre;

// What the tasks did, for the test thread to wait on.
class Seen {
 public:
  void add(int n) {
    std::lock_guard lock(mutex_);
    values_.push_back(n);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return values_.size() >= count; });
  }
  std::vector<int> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> values_;
  std::vector<std::thread::id> threads_;
};

TEST(EventDelivery, RunsTasksInOrderOnItsOwnThreadPastOneThatThrows) {
  Seen seen;
  EventDelivery delivery(16, [] {});
  for (int n = 0; n < 5; ++n) {
    delivery.push([&seen, n] {
      if (n == 2) throw std::runtime_error("a callback that fails");
      seen.add(n);
    });
  }
  ASSERT_TRUE(seen.waitFor(4));
  EXPECT_THAT(seen.values(), ElementsAre(0, 1, 3, 4));
  for (auto id : seen.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(EventDelivery, AFullQueueSaysSoAndCallsForMoreOnceItHasRoom) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> roomCalls{0};
  Seen seen;
  EventDelivery delivery(2, [&] { ++roomCalls; });

  delivery.push([&, released] {
    started.set_value();
    released.wait();
    seen.add(0);
  });
  started.get_future().wait();  // the first task runs and holds the thread
  delivery.push([&] { seen.add(1); });
  EXPECT_TRUE(delivery.hasRoom());
  delivery.push([&] { seen.add(2); });
  EXPECT_FALSE(delivery.hasRoom());
  EXPECT_EQ(delivery.waiting(), 2u);
  EXPECT_EQ(roomCalls, 0);

  release.set_value();
  ASSERT_TRUE(seen.waitFor(3));
  EXPECT_THAT(seen.values(), ElementsAre(0, 1, 2));
  EXPECT_EQ(roomCalls, 1);  // only the take from the full queue calls for more
  EXPECT_TRUE(delivery.hasRoom());
}

}  // namespace
}  // namespace pantograph

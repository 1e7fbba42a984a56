/*
 * Checks EventDelivery from outside: tasks record numbers in a Collected, and the test waits for
 * those numbers. The first test covers order, thread and a task that throws. The second blocks the
 * delivery's thread with its first task, so that the queue fills in a known way.
 */
#include "browser/protocol/event_delivery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "collected.hpp"

namespace pantograph {
namespace {

using ::testing::ElementsAre;

using Seen = testing_support::Collected<int>;

TEST(EventDelivery, RunsTasksInOrderOnItsOwnThreadPastOneThatThrows) {
  // Declared before the delivery, so destroyed after it; the tasks hold a reference to it.
  Seen seen;
  EventDelivery delivery(16, [] {});
  for (int n = 0; n < 5; ++n) {
    delivery.push([&seen, n] {
      if (n == 2) throw std::runtime_error("a callback that fails");
      seen.add(n);
    });
  }
  // Five tasks are pushed, but n == 2 throws before its add, so no more than four values can
  // arrive.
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
  // The limit of 2 counts waiting tasks: task 0 is running while 1 and 2 wait.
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

#include "run/instance_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "files.hpp"

namespace pantograph {
namespace {

using ::testing::ElementsAre;

// A stand-in for /proc: one directory per process with its stat file.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override { root = testing_support::makeTempDir("pantograph-proc"); }
  void TearDown() override { std::filesystem::remove_all(root); }
  void process(const std::string& pid, const std::string& stat) {
    std::filesystem::create_directories(root / pid);
    std::ofstream(root / pid / "stat") << stat;
  }
  std::filesystem::path root;
};

TEST_F(FakeProc, ListsOtherCopiesByExactCommandNameInIdOrder) {
  process("300", "300 (pantograph) S 1 300");
  process("20", "20 (pantograph) S 1 20");
  process("100", "100 (pantograph) R 1 100");        // ourselves
  process("40", "40 (pantograph2) S 1 40");          // another name
  process("50", "50 (Pantograph) S 1 50");           // case counts
  process("60", "60 (pantograph x) S 1 60");         // the name ends at the first ")"
  process("70", "garbage without brackets");         // unparsable: left out
  std::filesystem::create_directories(root / "80");  // no stat file (exited): left out
  process("self", "1 (pantograph) S");               // not a process id
  process("0x90", "1 (pantograph) S");

  auto copies = otherCopies(root, 100);
  ASSERT_TRUE(copies.has_value());
  EXPECT_THAT(*copies, ElementsAre(20, 300));
}

// A lock name of this test process alone, so that tests running side by side never meet.
std::string uniqueLockName() {
  static int next = 0;
  return "pantograph-test-" + std::to_string(getpid()) + "-" + std::to_string(next++);
}

TEST(RunLock, IsHeldByOneAtATime) {
  const std::string name = uniqueLockName();
  RunLock first(name), second(name);
  EXPECT_EQ(first.tryAcquire(), true);
  EXPECT_EQ(second.tryAcquire(), false);
  first.release();
  EXPECT_EQ(second.tryAcquire(), true);
  EXPECT_EQ(first.tryAcquire(), false);
}

TEST_F(FakeProc, AHeldLockHoldsTheRunBackUntilReleased) {
  const std::string name = uniqueLockName();
  RunLock holder(name), waiter(name);
  ASSERT_EQ(holder.tryAcquire(), true);
  Interruption interruption;
  std::promise<Result<void>> waited;
  std::thread queued([&] { waited.set_value(waitToBeNext(root, std::chrono::milliseconds(5), waiter, WaitContext(interruption))); });
  auto result = waited.get_future();
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  holder.release();
  queued.join();
  EXPECT_TRUE(result.get().has_value());
  EXPECT_EQ(holder.tryAcquire(), false);  // the waiter holds it now
}

TEST_F(FakeProc, TheInterruptionEndsTheWaitAtOnce) {
  // A copy with a smaller id runs, and the look after the next would come only in a minute.
  process("1", "1 (pantograph) S 1 1");
  RunLock waiter(uniqueLockName());
  Interruption interruption;
  std::promise<Result<void>> waited;
  std::thread queued([&] { waited.set_value(waitToBeNext(root, std::chrono::minutes(1), waiter, WaitContext(interruption))); });
  auto result = waited.get_future();
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  interruption.interrupt(SIGTERM);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  queued.join();
  EXPECT_TRUE(result.get().has_value());
}

TEST(InstanceQueue, AnUnreadableProcessListIsTheOneError) {
  RunLock lock(uniqueLockName());
  Interruption interruption;
  auto waited = waitToBeNext("/nonexistent-proc", std::chrono::milliseconds(1), lock, WaitContext(interruption));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().text(), "[ERROR] could not fetch process list: open /nonexistent-proc: no such file or directory");
}

}  // namespace
}  // namespace pantograph

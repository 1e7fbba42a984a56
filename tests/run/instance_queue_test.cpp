#include "run/instance_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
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
  // A stat file that opens but whose read fails, as when the process ends in between: left out.
  std::filesystem::create_directories(root / "90" / "stat");
  process("self", "1 (pantograph) S");               // not a process id
  process("0x90", "1 (pantograph) S");

  auto copies = otherCopies(root, 100);
  ASSERT_TRUE(copies.has_value());
  EXPECT_THAT(*copies, ElementsAre(20, 300));
}

// Counts the waiter's looks at the stand-in /proc: each opens its directory and closes it
// again, which inotify reports. (Opens and closes alternate, so no two events in a row are the
// same and none is merged into the one before.)
class Looks {
 public:
  explicit Looks(const std::filesystem::path& root) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    inotify_add_watch(fd_, root.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
  }
  ~Looks() { close(fd_); }
  Looks(const Looks&) = delete;
  Looks& operator=(const Looks&) = delete;

  // True once at least `count` looks have begun; false when none more comes in 10 s.
  bool waitFor(int count) {
    while (take() < count) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 10'000) <= 0) return false;
    }
    return true;
  }
  // The looks begun so far.
  int take() {
    alignas(inotify_event) char buffer[4096];
    ssize_t size;
    while ((size = read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len == 0 && (event->mask & IN_OPEN)) ++looks_;  // the directory itself
        at += sizeof(inotify_event) + event->len;
      }
    }
    return looks_;
  }

 private:
  int fd_;
  int looks_ = 0;
};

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
  Looks looks(root);
  std::thread queued(
      [&] { waited.set_value(waitToBeNext(root, std::chrono::milliseconds(5), waiter, WaitContext(interruption))); });
  auto result = waited.get_future();
  // A third look: the waiter found the lock held twice, and waits on.
  EXPECT_TRUE(looks.waitFor(3));
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  holder.release();
  queued.join();
  EXPECT_TRUE(result.get().has_value());
  EXPECT_EQ(holder.tryAcquire(), false);  // the waiter holds it now
}

TEST_F(FakeProc, TheInterruptionEndsTheWaitAtOnce) {
  // A copy with a smaller id runs, and the look after the next would come only in a minute.
  process("1", "1 (pantograph) S 1 1");
  const std::string name = uniqueLockName();
  RunLock waiter(name);
  Interruption interruption;
  std::promise<Result<void>> waited;
  Looks looks(root);
  std::thread queued([&] { waited.set_value(waitToBeNext(root, std::chrono::minutes(1), waiter, WaitContext(interruption))); });
  auto result = waited.get_future();
  EXPECT_TRUE(looks.waitFor(1));
  interruption.interrupt(SIGTERM);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  queued.join();
  EXPECT_TRUE(result.get().has_value());
  // It ended in its pause: it looked no more and never took its turn.
  EXPECT_EQ(looks.take(), 1);
  RunLock other(name);
  EXPECT_EQ(other.tryAcquire(), true);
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

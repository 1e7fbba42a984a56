#include "run/instance_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.hpp"

namespace pantograph {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A stand-in for /proc: one directory per process with its stat file.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override { root = testing_support::makeTempDir("pantograph-proc"); }
  void TearDown() override { std::filesystem::remove_all(root); }
  void process(const std::string& pid, const std::string& stat) {
    std::filesystem::create_directories(root / pid);
    std::ofstream(root / pid / "stat") << stat;
  }
  // The status file's lines up to the user ids, as the kernel writes them: real, effective,
  // saved and file-system ids.
  void status(const std::string& pid, const std::string& uids) {
    std::ofstream(root / pid / "status") << "Name:\tpantograph\nState:\tS (sleeping)\nPid:\t" << pid << "\nUid:\t" << uids
                                         << "\nGid:\t0\t0\t0\t0\n";
  }
  QueueSettings settings(std::vector<TurnLock*> locks, std::chrono::milliseconds pause,
                         std::optional<uid_t> user = std::nullopt) const {
    return QueueSettings{root, pause, user, std::move(locks)};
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
  process("self", "1 (pantograph) S");  // not a process id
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

// Both kinds of lock, each as two holders in this process: the abstract socket name, and the
// user's lock file (an flock is held by an open file, so two opens in one process meet too).
struct LockPair {
  std::string what;
  std::unique_ptr<TurnLock> first, second;
};
std::vector<LockPair> lockPairs(const std::filesystem::path& directory) {
  std::vector<LockPair> pairs;
  const std::string name = uniqueLockName();
  pairs.push_back({"run lock", std::make_unique<RunLock>(name), std::make_unique<RunLock>(name)});
  pairs.push_back({"user lock", std::make_unique<UserLock>(directory), std::make_unique<UserLock>(directory)});
  return pairs;
}

TEST_F(FakeProc, ALockIsHeldByOneAtATime) {
  for (LockPair& pair : lockPairs(root)) {
    SCOPED_TRACE(pair.what);
    EXPECT_EQ(pair.first->tryAcquire(), true);
    EXPECT_EQ(pair.second->tryAcquire(), false);
    pair.first->release();
    EXPECT_EQ(pair.second->tryAcquire(), true);
    EXPECT_EQ(pair.first->tryAcquire(), false);
  }
}

TEST_F(FakeProc, AHeldLockHoldsTheRunBackUntilReleased) {
  for (LockPair& pair : lockPairs(root)) {
    SCOPED_TRACE(pair.what);
    TurnLock& holder = *pair.first;
    ASSERT_EQ(holder.tryAcquire(), true);
    Interruption interruption;
    std::promise<Result<void>> waited;
    Looks looks(root);
    std::thread queued([&] { waited.set_value(waitToBeNext(settings({pair.second.get()}, 5ms), WaitContext(interruption))); });
    auto result = waited.get_future();
    // A third look: the waiter found the lock held twice, and waits on.
    EXPECT_TRUE(looks.waitFor(3));
    EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    holder.release();
    queued.join();
    EXPECT_TRUE(result.get().has_value());
    EXPECT_EQ(holder.tryAcquire(), false);  // the waiter holds it now
  }
}

TEST_F(FakeProc, TheInterruptionEndsTheWaitAtOnce) {
  // A copy with a smaller id runs, and the look after the next would come only in a minute.
  process("1", "1 (pantograph) S 1 1");
  const std::string name = uniqueLockName();
  RunLock waiter(name);
  Interruption interruption;
  std::promise<Result<void>> waited;
  Looks looks(root);
  std::thread queued([&] { waited.set_value(waitToBeNext(settings({&waiter}, 1min), WaitContext(interruption))); });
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
  auto waited = waitToBeNext(QueueSettings{"/nonexistent-proc", 1ms, std::nullopt, {&lock}}, WaitContext(interruption));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().text(), "[ERROR] could not fetch process list: open /nonexistent-proc: no such file or directory");
}

// Whether the queue holds a run back: it looks again and again (the third look comes only
// when it waits), or it returns after its two looks (before and after taking the locks).
bool holdsBack(const std::filesystem::path& root, const QueueSettings& settings) {
  Interruption interruption;
  Looks looks(root);
  std::promise<Result<void>> waited;
  std::thread queued([&] { waited.set_value(waitToBeNext(settings, WaitContext(interruption))); });
  auto result = waited.get_future();
  bool held = false;
  while (result.wait_for(5ms) == std::future_status::timeout) {
    if (!held && looks.take() >= 3) {
      held = true;
      interruption.interrupt(SIGTERM);
    }
  }
  queued.join();
  return held;
}

// One process with a smaller id than ours, the run's user being uid 1234: over the port every
// copy of the program holds the run back; with a browser of each run's own, only a copy whose
// real user id is the run's, a zombie of that user too.
TEST_F(FakeProc, WhoseCopiesHoldTheRunBack) {
  struct Case {
    std::string what;
    std::string stat;
    std::string uids;  // real, effective, saved, file system
    bool holdsOwnUserRun;
  };
  const std::vector<Case> cases = {
      {"a copy of the run's user", "1 (pantograph) S 0 1", "1234\t1234\t1234\t1234", true},
      {"a zombie of the run's user", "1 (pantograph) Z 0 1", "1234\t1234\t1234\t1234", true},
      {"a copy of another user", "1 (pantograph) S 0 1", "65534\t65534\t65534\t65534", false},
      {"a zombie of another user", "1 (pantograph) Z 0 1", "65534\t65534\t65534\t65534", false},
      // The real user counts, not the effective one (which owns the process's directory).
      {"another user's copy acting as the run's user", "1 (pantograph) S 0 1", "65534\t1234\t1234\t1234", false},
      {"a copy of the run's user acting as another", "1 (pantograph) S 0 1", "1234\t0\t0\t0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root / "1");
    process("1", c.stat);
    status("1", c.uids);
    RunLock lock(uniqueLockName());
    EXPECT_TRUE(holdsBack(root, settings({&lock}, 5ms)));
    lock.release();
    EXPECT_EQ(holdsBack(root, settings({&lock}, 5ms, 1234)), c.holdsOwnUserRun);
    lock.release();
  }
}

TEST(RealUserId, IsTheFirstFieldOfTheUidLine) {
  EXPECT_EQ(realUserId("Name:\tx\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n"), 1000u);
  EXPECT_EQ(realUserId("Name:\tUid: 7\nUid:\t42\t43\t44\t45"), 42u);  // a line's start only
  EXPECT_EQ(realUserId("Name:\tx\nGid:\t5\t5\t5\t5\n"), std::nullopt);
  EXPECT_EQ(realUserId("Uid:\tnobody\n"), std::nullopt);
}

// The user's lock file and its directory are looked at before use; what another user could
// hold or redirect is refused, and the refusal is logged once while the run goes on.
TEST_F(FakeProc, TheUserLockRefusesWhatAnotherUserCouldHoldOrRedirect) {
  const bool root_ = geteuid() == 0;
  namespace fs = std::filesystem;
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> plant;  // given the lock's directory
    std::string where;                           // the directory or the file, relative to it
    std::string why;
    bool needsRoot = false;
  };
  const std::vector<Case> cases = {
      {"a link at the file's name", [](const fs::path& d) { fs::create_symlink(d / "elsewhere", d / ".lock"); }, ".lock",
       "refused: a symbolic link"},
      {"a FIFO at the file's name", [](const fs::path& d) { ASSERT_EQ(mkfifo((d / ".lock").c_str(), 0600), 0); }, ".lock",
       "refused: not a regular file"},
      {"a file others may open",
       [](const fs::path& d) {
         std::ofstream(d / ".lock").close();
         ASSERT_EQ(chmod((d / ".lock").c_str(), 0644), 0);
       },
       ".lock", "refused: others may open it (mode 0644)"},
      {"a file of another user",
       [](const fs::path& d) {
         std::ofstream(d / ".lock").close();
         ASSERT_EQ(chmod((d / ".lock").c_str(), 0600), 0);
         ASSERT_EQ(chown((d / ".lock").c_str(), 65534, 65534), 0);
       },
       ".lock", "refused: owned by uid 65534, not by the run's user", true},
      {"a directory others may write", [](const fs::path& d) { ASSERT_EQ(chmod(d.c_str(), 01777), 0); }, "",
       "refused: others may write it (mode 1777)"},
      {"a directory of another owner", [](const fs::path& d) { ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0); }, "",
       "refused: owned by uid 65534, not by the run's user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root_) continue;
    const fs::path directory = root / "home";
    fs::remove_all(directory);
    fs::create_directory(directory);
    ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
    c.plant(directory);
    UserLock lock(directory, ".lock");
    const std::string refused = (c.where.empty() ? directory : directory / c.where).string() + ": " + c.why;
    auto taken = lock.tryAcquire();
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().text(), refused);
    EXPECT_FALSE(fs::exists(directory / "elsewhere"));

    ::testing::internal::CaptureStdout();
    Interruption interruption;
    auto waited = waitToBeNext(settings({&lock}, 5ms), WaitContext(interruption));
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ERROR] could not take the run lock: " + refused + "\n");
    EXPECT_TRUE(waited.has_value());
  }
  // A link as the directory itself.
  fs::create_directory(root / "real");
  fs::create_symlink(root / "real", root / "linked");
  UserLock linked(root / "linked", ".lock");
  auto taken = linked.tryAcquire();
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().text(), (root / "linked").string() + ": refused: a symbolic link");
  EXPECT_FALSE(fs::exists(root / "real" / ".lock"));
}

}  // namespace
}  // namespace pantograph

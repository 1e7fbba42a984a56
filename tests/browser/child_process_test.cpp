#include "browser/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"

namespace pantograph {
namespace {

namespace fs = std::filesystem;

TEST(RunCommand, ReportsHowTheChildEnded) {
  fs::path dir = testing_support::makeTempDir("pantograph-run");
  testing_support::writeScript(dir / "three", "exit 3");
  testing_support::writeScript(dir / "killself", "kill -9 $$");
  testing_support::writeScript(dir / "ok", "exit 0");

  EXPECT_TRUE(runCommand((dir / "ok").string()).has_value());

  auto three = runCommand("  " + (dir / "three").string() + "  ");
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().text(), "exit status 3");
  EXPECT_EQ(three.error().exitCode(), 3);

  auto killed = runCommand((dir / "killself").string());
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().text(), "signal: killed");
  EXPECT_EQ(killed.error().exitCode(), -1);

  auto missing = runCommand("no-such-program-here arg");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "exec: \"no-such-program-here\": executable file not found in $PATH");
  EXPECT_FALSE(missing.error().exitCode().has_value());

  EXPECT_FALSE(runCommand("   ").has_value());
  EXPECT_FALSE(startCommand("").has_value());
  fs::remove_all(dir);
}

TEST(SplitWords, CutsAtRunsOfWhiteSpace) {
  EXPECT_EQ(splitWords("pkill "), std::vector<std::string>{"pkill"});
  EXPECT_EQ(splitWords(" a \t b\n c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitWords(" \t ").empty());
}

// A child of the test, killed and reaped at the end when the test has not reaped it.
class WaitForChildEnd : public ::testing::Test {
 protected:
  void SetUp() override { dir = testing_support::makeTempDir("pantograph-child"); }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
  void start(const std::string& script) {
    testing_support::writeScript(dir / "child", script);
    auto started = startCommand((dir / "child").string());
    ASSERT_TRUE(started.has_value()) << started.error().text();
    pid = *started;
  }
  // The scheduler's state of one of this process's threads ('S': asleep in a wait).
  static char threadState(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
  }

  fs::path dir;
  pid_t pid = 0;
};

TEST_F(WaitForChildEnd, AnEndedChildIsToldAndLeftUnreaped) {
  ASSERT_NO_FATAL_FAILURE(start("exit 7"));
  EXPECT_EQ(waitForChildEnd(pid, WaitContext()), WaitEnd::Done);
  siginfo_t info;
  ASSERT_EQ(peekChild(pid, info), ChildState::Ended);
  EXPECT_EQ(info.si_code, CLD_EXITED);
  EXPECT_EQ(info.si_status, 7);

  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(peekChild(pid, info), ChildState::Gone);
  pid = 0;
}

TEST_F(WaitForChildEnd, ARunningChildOutlastsTheDeadline) {
  ASSERT_NO_FATAL_FAILURE(start("exec sleep 30"));
  EXPECT_EQ(waitForChildEnd(pid, WaitContext().within(std::chrono::milliseconds(50))), WaitEnd::TimedOut);
  siginfo_t info;
  EXPECT_EQ(peekChild(pid, info), ChildState::Running);
}

TEST_F(WaitForChildEnd, TheInterruptionEndsTheWaitWhetherItCameBeforeOrDuring) {
  ASSERT_NO_FATAL_FAILURE(start("exec sleep 30"));
  Interruption before;
  before.interrupt(SIGTERM);
  EXPECT_EQ(waitForChildEnd(pid, WaitContext(before)), WaitEnd::Interrupted);

  // Interrupted once the waiting thread is asleep in its wait. Without a deadline, a wake-up
  // that went astray would leave the test hanging.
  Interruption during;
  const pid_t waiter = gettid();
  std::jthread interrupter([&] {
    while (threadState(waiter) != 'S') std::this_thread::yield();
    during.interrupt(SIGTERM);
  });
  EXPECT_EQ(waitForChildEnd(pid, WaitContext(during)), WaitEnd::Interrupted);
  siginfo_t info;
  EXPECT_EQ(peekChild(pid, info), ChildState::Running);
}

}  // namespace
}  // namespace pantograph

#include "browser/process/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

  const WaitContext ctx;
  EXPECT_TRUE(runCommand((dir / "ok").string(), ctx).has_value());

  auto three = runCommand("  " + (dir / "three").string() + "  ", ctx);
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().text(), "exit status 3");
  EXPECT_EQ(three.error().exitCode(), 3);

  auto killed = runCommand((dir / "killself").string(), ctx);
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().text(), "signal: killed");
  EXPECT_EQ(killed.error().exitCode(), -1);

  auto missing = runCommand("no-such-program-here arg", ctx);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "exec: \"no-such-program-here\": executable file not found in $PATH");
  EXPECT_FALSE(missing.error().exitCode().has_value());

  EXPECT_FALSE(runCommand("   ", ctx).has_value());
  EXPECT_FALSE(startCommand("").has_value());
  fs::remove_all(dir);
}

TEST(RunCommand, AChildThatOutlivesItsBoundOrTheInterruptionIsKilledAndReaped) {
  fs::path dir = testing_support::makeTempDir("pantograph-run");
  // The child leaves its id where the test finds it, then hangs.
  testing_support::writeScript(dir / "hang", "echo $$ > " + (dir / "pid").string() + "; exec sleep 600");
  Interruption interruption;
  interruption.interrupt(SIGTERM);
  struct Case {
    const char* what;
    WaitContext context;
    std::string error;
    std::optional<int> exitCode;
  };
  const Case cases[] = {
      // Reported as a kill that failed: the child died by SIGKILL.
      {"bound", WaitContext().within(std::chrono::milliseconds(300)), "signal: killed", -1},
      {"interruption", WaitContext(interruption), "interrupted by signal: terminated", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / "pid");
    auto ran = runCommand((dir / "hang").string(), c.context);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().text(), c.error);
    EXPECT_EQ(ran.error().exitCode(), c.exitCode);
    // Reaped: no child of ours is left, zombie or not.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  fs::remove_all(dir);
}

TEST(RunCommand, AChildHoldsOnlyItsStandardDescriptorsAndThoseHandedOn) {
  fs::path dir = testing_support::makeTempDir("pantograph-run");
  // A descriptor of ours that is not close-on-exec, and one handed on as the child's 3.
  const int stray = ::open("/dev/null", O_RDONLY);
  const int handed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(stray, 0);
  ASSERT_GE(handed, 0);
  const fs::path listing = dir / "fds";
  auto ran = runWords({"/bin/sh", "-c", "ls /proc/self/fd > " + listing.string()}, ChildSetup{.handedOn = {handed}}, {});
  ::close(stray);
  ::close(handed);
  ASSERT_TRUE(ran.has_value()) << ran.error().text();
  std::ifstream in(listing);
  std::vector<std::string> fds{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
  // The listing's own descriptor, which ls opens for the directory, stands among them.
  std::erase_if(fds, [](const std::string& fd) { return std::stoi(fd) > 3; });
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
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

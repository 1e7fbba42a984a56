// The scripts' wait for a line: it must wake on the file's change (a wait that only looked at its
// start and at its bound would report the line missing), follow a file that appears or is
// replaced, and give up at its bound.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "process.hpp"

namespace pantograph {
namespace {

namespace fs = std::filesystem;

// True once `file` has been opened (by the wait's first look, made after its watch is set).
bool opened(int events) {
  pollfd ready{events, POLLIN, 0};
  return poll(&ready, 1, 10'000) == 1;
}

TEST(WaitForLine, WakesOnTheLineAndFollowsTheFileUntilItsBound) {
  struct Case {
    const char* what;
    std::vector<std::string> args;               // after FILE
    bool fileFirst;                              // FILE is there (empty) when the wait begins
    std::function<void(const fs::path&)> write;  // once the wait has looked at it
    int status;
  };
  auto append = [](std::string text) {
    return [text](const fs::path& file) { std::ofstream(file, std::ios::app) << text << std::flush; };
  };
  const Case cases[] = {
      {"a line written later", {"ready", "60"}, true, append("starting\nall ready now\n"), 0},
      {"the last line before its line break", {"ready", "60"}, true, append("ready"), 0},
      {"a file made later", {"ready", "60"}, false, append("ready\n"), 0},
      {"a file replaced by a rename",
       {"ready", "60"},
       true,
       [](const fs::path& file) {
         std::ofstream(file.string() + ".new") << "ready\n";
         fs::rename(file.string() + ".new", file);
       },
       0},
      {"enough lines", {"x", "60", "2"}, true, append("a x\nb\nc x\n"), 0},
      {"too few lines", {"x", "0.3", "3"}, true, append("a x\nb\nc x\n"), 1},
      {"any line", {"", "60", "2"}, true, append("1\n2\n"), 0},
      {"no such line", {"ready", "0.3"}, true, append("starting\n"), 1},
      {"no bound", {"ready"}, true, nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = testing_support::makeTempDir("pantograph-wait"), file = dir / "out";
    int events = -1;
    if (c.fileFirst) {
      std::ofstream(file).close();
      events = inotify_init1(IN_CLOEXEC);
      ASSERT_GE(inotify_add_watch(events, file.c_str(), IN_OPEN), 0);
    }
    std::vector<std::string> argv = {WAIT_FOR_LINE_BINARY, file.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing_support::ChildProcess wait(argv);
    if (c.write) {
      if (events >= 0) {
        ASSERT_TRUE(opened(events));
      }
      c.write(file);
    }
    // Within half the bound: a wait that only looked again at its bound would be killed first.
    EXPECT_EQ(wait.wait(std::chrono::seconds(30)).status, c.status);
    if (events >= 0) close(events);
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace pantograph

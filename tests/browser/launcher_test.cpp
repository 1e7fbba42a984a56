#include "browser/process/private_browser_switches.hpp"
#include "browser/process/started_browser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "files.hpp"
#include "base/logger.hpp"
#include "base/last_rites.hpp"
#include "browser/process/child_process.hpp"
#include "browser/protocol/devtools_tables.hpp"

namespace pantograph {
namespace {

namespace fs = std::filesystem;

// Puts executable stubs into directories and PATH together, then restores PATH and the
// working directory.
class PathLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testing_support::makeTempDir("pantograph-path");
    const char* path = std::getenv("PATH");
    savedPath = path != nullptr ? path : "";
    savedCwd = fs::current_path();
  }
  void TearDown() override {
    setenv("PATH", savedPath.c_str(), 1);
    fs::current_path(savedCwd);
    fs::remove_all(root);
  }
  void stub(const std::string& dir, const std::string& name, bool executable = true) {
    fs::create_directories(root / dir);
    testing_support::writeScript(root / dir / name, "exit 0");
    if (!executable) chmod((root / dir / name).c_str(), 0644);
  }

  fs::path root;
  std::string savedPath;
  fs::path savedCwd;
};

// The switches after the sandbox's, with the switch that opens the DevTools interface and, for a
// browser of the run's own, the switches that stop its background work.
std::string tail(std::string_view devToolsSwitch) {
  std::string tail = std::string(" --bwsi --disable-setuid-sandbox ") + std::string(devToolsSwitch) +
                     " --hide-scrollbars --disable-extensions --disable-gpu";
  if (devToolsSwitch == devtools::pipeSwitch)
    tail += " --no-startup-window --disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup";
  return tail;
}

TEST_F(PathLayout, PicksTheFirstCandidateOnPathAndBuildsItsCommandLine) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> stubs;  // directory, name
    std::string path;                                        // entries relative to root; "" entries kept
    std::string browser;                                     // empty: none found
    std::string withoutSandbox, withSandbox;                 // the switches before the common tail
  };
  const std::vector<Case> cases = {
      {{{"a", "google-chrome-stable"}, {"b", "chromium"}}, "a:b", "chromium", " --headless=new --no-sandbox", " --headless=new"},
      {{{"a", "headless_shell"}, {"a", "chromium"}}, "a", "headless_shell", " --no-sandbox", " --no-sandbox"},
      {{{"a", "google-chrome-beta"}}, "a", "google-chrome-beta", " --headless=new --no-sandbox", " --headless=new"},
      // Debian's headless shell: last in line, and run as the headless shell is
      {{{"a", "chromium-headless-shell"}, {"b", "google-chrome-stable"}},
       "a:b",
       "google-chrome-stable",
       " --headless=new --no-sandbox",
       " --headless=new"},
      {{{"a", "chromium-headless-shell"}}, "a", "chromium-headless-shell", " --no-sandbox", " --no-sandbox"},
      // found only through the current directory or a relative entry: skipped for the next candidate
      {{{"cwd", "chromium"}, {"a", "google-chrome-unstable"}},
       ":a",
       "google-chrome-unstable",
       " --headless=new --no-sandbox",
       " --headless=new"},
      {{{"cwd", "chromium"}, {"a", "chromium-browser"}},
       ".:a",
       "chromium-browser",
       " --headless=new --no-sandbox",
       " --headless=new"},
      {{{"cwd/rel", "chromium"}}, "rel", "", "", ""},
      // not executable ("!"), or a directory of that name: not a match
      {{{"a", "chromium"}, {"b", "headless_shell/x"}}, "b:a", "chromium", " --headless=new --no-sandbox", " --headless=new"},
      {{{"a", "headless_shell!"}, {"b", "chromium"}}, "a:b", "chromium", " --headless=new --no-sandbox", " --headless=new"},
      {{{"a", "chromium!"}}, "a", "", "", ""},
      {{}, "a", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " -> " + c.browser);
    fs::remove_all(root);
    fs::create_directories(root / "cwd");
    for (const auto& [dir, name] : c.stubs) {
      if (name.find('/') != std::string::npos) {
        fs::create_directories(root / dir / name);
      } else if (name.ends_with('!')) {
        stub(dir, name.substr(0, name.size() - 1), false);
      } else {
        stub(dir, name);
      }
    }
    std::string path;
    for (std::size_t at = 0; at <= c.path.size();) {
      std::size_t end = std::min(c.path.find(':', at), c.path.size());
      std::string entry = c.path.substr(at, end - at);
      if (!path.empty() || at > 0) path += ":";
      path += (entry.empty() || entry == "." || entry == "rel") ? entry : (root / entry).string();
      at = end + 1;
    }
    setenv("PATH", path.c_str(), 1);
    fs::current_path(root / "cwd");

    for (bool sandbox : {false, true}) {
      for (std::string_view devToolsSwitch : {std::string_view("--remote-debugging-port=9222"), devtools::pipeSwitch}) {
        auto command = devToolsSwitch == devtools::pipeSwitch ? buildCommand(sandbox, devToolsSwitch, privateBrowserSwitches)
                                                              : buildCommand(sandbox, devToolsSwitch);
        if (c.browser.empty()) {
          ASSERT_FALSE(command.has_value());
          EXPECT_EQ(command.error().text(), "chrome could not be found");
          continue;
        }
        ASSERT_TRUE(command.has_value()) << command.error().text();
        EXPECT_EQ(command->commandLine, c.browser + (sandbox ? c.withSandbox : c.withoutSandbox) + tail(devToolsSwitch));
        EXPECT_EQ(command->executable, c.browser);
      }
    }
  }
}

// pkill compares the 15 bytes of a name that the kernel keeps: a longer pattern matches nothing.
TEST(ExitKillCommand, NamesWhatTheKernelKeepsOfTheBrowsersName) {
  EXPECT_EQ(exitKillCommand("chromium"), "pkill chromium");
  EXPECT_EQ(exitKillCommand("headless_shell"), "pkill headless_shell");
  EXPECT_EQ(exitKillCommand("chromium-headless-shell"), "pkill chromium-headle");
  EXPECT_EQ(exitKillCommand("google-chrome-stable"), "pkill google-chrome-s");
  EXPECT_EQ(exitKillCommand(""), "pkill ");
}

TEST(PrivateDirectory, StaysUnderTmpdirWhileTheBrowsersSocketPathFits) {
  // The browser's socket is <private directory>/tmp/org.chromium.Chromium.XXXXXX/SingletonSocket
  // and may be 107 bytes long: TMPDIR may have 32 characters.
  const std::string fits = "/var/tmp/" + std::string(32 - 9, 'a');
  const std::string fitsWithSlash = fits + "/", tooLong = fits + "b";
  struct Case {
    const char* tmpdir;
    std::string base;
  };
  const Case cases[] = {
      {nullptr, "/tmp"},         {"", "/tmp"}, {"/var/tmp/", "/var/tmp"}, {fits.c_str(), fits}, {fitsWithSlash.c_str(), fits},
      {tooLong.c_str(), "/tmp"},
  };
  for (const Case& c : cases) EXPECT_EQ(privateDirectoryBase(c.tmpdir), c.base) << (c.tmpdir ? c.tmpdir : "(unset)");
}

// A started browser, released or not by the test.
class Started : public ::testing::Test {
 protected:
  void SetUp() override { dir = testing_support::makeTempDir("pantograph-launch"); }
  void TearDown() override {
    launched.release(std::chrono::milliseconds(100));
    fs::remove_all(dir);
  }
  // Starts the stub `program` with `switches`, on the debugging port or with its pipe.
  Result<PipeEnds> start(const fs::path& program, std::string switches = "", bool pipe = false) {
    return launched.start(BrowserCommand{"", program.string() + switches}, pipe, {}, {});
  }
  bool alive(pid_t pid) {
    // A zombie is dead: its parent has not reaped it yet.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    return !text.empty() && text.find(") Z ") == std::string::npos;
  }

  fs::path dir;
  StartedBrowser launched;
};

TEST_F(Started, TellsHowItEndedWithItsLastWordsOnStandardError) {
  struct Case {
    std::string script;
    std::string end;
  };
  const Case cases[] = {
      {"echo first line >&2; printf 'Socket path too long\\n\\n' >&2; exit 1",
       "browser exited with status 1: Socket path too long"},
      {"echo going >&2; kill -9 $$", "browser killed by signal 9 (killed): going"},
      // After an abort the crash handler has the last word, which tells nothing.
      {"echo '[7:7:FATAL:singleton.cc(315)] Socket path too long: /x' >&2; echo '[ERROR:file_io.cc(145)] open /sys/x' >&2; kill "
       "-6 $$",
       "browser killed by signal 6 (aborted): [7:7:FATAL:singleton.cc(315)] Socket path too long: /x"},
      {"exit 0", "browser exited with status 0"},
  };
  for (const Case& c : cases) {
    testing_support::writeScript(dir / "browser", c.script);
    ASSERT_TRUE(start(dir / "browser", " --headless"));
    ASSERT_EQ(waitForChildEnd(launched.pid(), WaitContext().within(std::chrono::seconds(30))), WaitEnd::Done);
    EXPECT_EQ(launched.ended(), c.end);
    launched.release(std::chrono::seconds(1));
  }
  // While it runs, nothing is told.
  testing_support::writeScript(dir / "browser", "exec sleep 30");
  ASSERT_TRUE(start(dir / "browser"));
  EXPECT_EQ(launched.ended(), std::nullopt);
}

TEST_F(Started, AFrozenBrowserAndItsHelpersAreKilledAndItsDirectoryRemoved) {
  // The browser starts a helper, tells its id through a fifo (reading it waits for the
  // writer), then both freeze: neither would act on a SIGTERM.
  ASSERT_EQ(mkfifo((dir / "helper").c_str(), 0600), 0);
  testing_support::writeScript(dir / "browser", "sleep 300 & echo $! > " + (dir / "helper").string() + "\nkill -STOP $! $$");
  ASSERT_TRUE(start(dir / "browser"));
  const pid_t browser = launched.pid();
  const fs::path home = launched.home();
  pid_t helper = 0;
  std::ifstream(dir / "helper") >> helper;
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(fs::is_directory(home));
  kill(browser, SIGTERM);  // what the exit kill does

  launched.release(std::chrono::milliseconds(300));
  EXPECT_FALSE(alive(browser));
  // Not our child: whoever adopted it reaps it, and a zombie is dead.
  EXPECT_EQ(waitForChildEnd(helper, WaitContext().within(std::chrono::seconds(30))), WaitEnd::Done);
  EXPECT_FALSE(alive(helper));
  EXPECT_FALSE(fs::exists(home));
  EXPECT_EQ(launched.pid(), 0);
}

// After the exit kill's SIGTERM: a browser that ends on it is waited for and left unkilled;
// one that ignores it (started with SIGTERM ignored, which its shell cannot undo) is killed
// once the bound has passed.
TEST_F(Started, ReleaseWaitsForTheEndAndKillsABrowserThatOutlastsTheBound) {
  struct Case {
    const char* what;
    bool ignoresTerm;
    std::chrono::milliseconds bound;
    std::string output;
  };
  const Case cases[] = {
      {"ends on SIGTERM", false, std::chrono::seconds(30), ""},
      {"ignores SIGTERM", true, std::chrono::milliseconds(200), "[DEBUG] Browser did not end after the exit kill: killing it\n"},
  };
  log.configure(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::writeScript(dir / "browser", "exec sleep 30");
    auto before = std::signal(SIGTERM, c.ignoresTerm ? SIG_IGN : SIG_DFL);
    ASSERT_TRUE(start(dir / "browser"));
    std::signal(SIGTERM, before);
    const pid_t browser = launched.pid();
    kill(browser, SIGTERM);

    ::testing::internal::CaptureStdout();
    launched.release(c.bound);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output);
    siginfo_t info;
    EXPECT_EQ(peekChild(browser, info), ChildState::Gone);
  }
  log.configure(false);
}

TEST_F(Started, ABrowserOfTheRunsOwnGetsItsPipesAsDescriptorsThreeAndFour) {
  // The stub answers one request, as the browser does: it reads on 3 and writes on 4, each
  // message ended by a NUL byte.
  testing_support::writeScript(dir / "browser", "request=$(head -c 5 <&3); printf 'got %s\\0' \"$request\" >&4");
  auto pipe = start(dir / "browser", "", true);
  ASSERT_TRUE(pipe.has_value()) << pipe.error().text();
  // Ours are close-on-exec: no other child may hold them and keep the browser from its end.
  for (int fd : {pipe->fromBrowser, pipe->toBrowser}) EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(write(pipe->toBrowser, "hello\0", 6), 6);
  close(pipe->toBrowser);
  std::string answer;
  char buffer[64];
  for (ssize_t got; (got = read(pipe->fromBrowser, buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(got));
  close(pipe->fromBrowser);
  EXPECT_EQ(answer, std::string("got hello\0", 10));
}

// The private directories of runs that were killed outright (their lock free) go; those of
// running runs, those of other users, links, and other names stay.
TEST(AbandonedDirectories, OnlyThoseNoRunHoldsAreRemoved) {
  const fs::path base = testing_support::makeTempDir("pantograph-base");
  auto makeDirectory = [&](const std::string& name) {
    fs::create_directories(base / name / "config");
    std::ofstream(base / name / "config/file") << "x";
    return base / name;
  };
  const fs::path abandoned = makeDirectory("pantograph-browser-abcdef");
  const fs::path held = makeDirectory("pantograph-browser-ghijkl");
  const fs::path other = makeDirectory("other-browser-mnopqr");
  Descriptor lock(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(flock(lock.get(), LOCK_EX), 0);
  fs::create_directory_symlink(abandoned, base / "pantograph-browser-link00");
  std::optional<fs::path> foreign;
  if (geteuid() == 0) {
    foreign = makeDirectory("pantograph-browser-stuvwx");
    ASSERT_EQ(chown(foreign->c_str(), 65534, 65534), 0);
  }

  log.configure(true);
  ::testing::internal::CaptureStdout();
  removeAbandonedDirectories(base);
  const std::string out = ::testing::internal::GetCapturedStdout();
  log.configure(false);

  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_EQ(out, "[DEBUG] Removed the private directory of a run that was killed: " + abandoned.string() + "\n");
  EXPECT_TRUE(fs::exists(held / "config/file"));
  EXPECT_TRUE(fs::exists(other / "config/file"));
  EXPECT_TRUE(fs::is_symlink(base / "pantograph-browser-link00"));
  if (foreign) {
    EXPECT_TRUE(fs::exists(*foreign / "config/file"));
  }
  fs::remove_all(base);
}

// A started browser's private directory is locked until the release; the second signal's kill
// ends the browser and removes the directory.
TEST_F(Started, TheSecondSignalsKillEndsTheBrowserAndRemovesItsDirectory) {
  testing_support::writeScript(dir / "browser", "sleep 300 & exec sleep 300");
  ASSERT_TRUE(start(dir / "browser"));
  const pid_t browser = launched.pid();
  const fs::path home = launched.home();
  ASSERT_TRUE(fs::is_directory(home));
  // Locked: another run's sweep leaves it.
  removeAbandonedDirectories(home.parent_path());
  EXPECT_TRUE(fs::is_directory(home));

  performLastRites();
  EXPECT_EQ(waitForChildEnd(browser, WaitContext().within(std::chrono::seconds(10))), WaitEnd::Done);
  EXPECT_FALSE(fs::exists(home));
  EXPECT_TRUE(liveGroupMembers(browser).empty());
  launched.release(std::chrono::seconds(1));
}

}  // namespace
}  // namespace pantograph

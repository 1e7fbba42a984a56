// The watch on the memory of the browser the run started, against a stand-in of a browser: a
// process group whose leader runs one "renderer".
#include "browser/pages/memory_watch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "browser/process/child_process.hpp"
#include "files.hpp"

namespace pantograph {
namespace {

namespace fs = std::filesystem;

// A process that is gone has no stat file, so the text is empty. A zombie still has one, with the
// state Z after the name in parentheses, and counts as dead.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  return !text.empty() && text.find(") Z ") == std::string::npos;
}

TEST(MemoryWatch, ABrowserPastTheBoundLosesItsLargestRendererAndIsToldSo) {
  const fs::path dir = testing_support::makeTempDir("pantograph-memory");
  // Each exec keeps its process id, so $! still names the renderer once it has become sleep under
  // its new name, and the leader stays the process that startCommand() returned.
  testing_support::writeScript(dir / "browser",
                               "bash -c 'exec -a \"renderer --type=renderer\" /bin/sleep 60' &\n"
                               "echo $! > " +
                                   (dir / "renderer").string() + "\nexec /bin/sleep 60");
  auto browser = startCommand((dir / "browser").string(), ChildSetup{.ownProcessGroup = true});
  ASSERT_TRUE(browser) << browser.error().text();
  pid_t renderer = 0;
  // The script may not have written the id yet; a failed read leaves 0, and the loop tries again
  // for about two seconds.
  for (int i = 0; i < 200 && renderer == 0; ++i) {
    std::ifstream(dir / "renderer") >> renderer;
    if (renderer == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(renderer, 0);
  EXPECT_GT(browserMemory(*browser), 0u);

  // Below its bound it does nothing.
  std::atomic<std::uint64_t> told{0};
  {
    // The bound is 1 TiB, far beyond what these sleeping processes hold.
    MemoryWatch idle(
        *browser, std::uint64_t{1} << 40, [&](std::uint64_t held) { told = held; }, std::chrono::milliseconds(20));
  }
  EXPECT_EQ(told, 0u);
  EXPECT_TRUE(alive(renderer));

  {
    // A bound of one byte is passed at the first measurement.
    MemoryWatch watch(
        *browser, 1, [&](std::uint64_t held) { told = held; }, std::chrono::milliseconds(20));
    for (int i = 0; i < 500 && told == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(told, 0u);
  // The renderer's parent is now a plain sleep that never reaps it, so it may remain as a zombie,
  // which alive() takes for dead.
  for (int i = 0; i < 500 && alive(renderer); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive(renderer));
  EXPECT_TRUE(alive(*browser));  // the browser itself lives on
  // The negative id signals the whole process group, which the leader's id names.
  kill(-*browser, SIGKILL);
  (void)waitForChildEnd(*browser, WaitContext().within(std::chrono::seconds(10)));
  fs::remove_all(dir);
}

TEST(MemoryWatch, MebibytesAsTheLinesShowThem) {
  EXPECT_EQ(mebibytes(std::uint64_t{3} << 30), "3072 MiB");
  // One byte short of a mebibyte shows as 0: the division rounds down.
  EXPECT_EQ(mebibytes((std::uint64_t{1} << 20) - 1), "0 MiB");
}

}  // namespace
}  // namespace pantograph

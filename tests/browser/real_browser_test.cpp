// Drives the real browser. CTest runs this inside network, pid and mount namespaces of its
// own, where the fixed debugging port and the final pkill touch nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "browser/child_process.hpp"
#include "browser/connect_browser.hpp"
#include "base/logger.hpp"

namespace pantograph {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// The command line the tool builds for Debian's browser, run as root.
const std::string browserCommand =
    "chromium --headless=new --no-sandbox --bwsi --disable-setuid-sandbox --remote-debugging-port=9222 "
    "--hide-scrollbars --disable-extensions --disable-gpu";

TEST(RealBrowserTest, StartsTheBrowserThenDrivesItsPage) {
  // As the first process of its own pid namespace the test cannot reach anybody's browser.
  if (getpid() != 1) GTEST_SKIP() << "runs only in namespaces of its own (see the CTest test browser_real_tests)";

  log.configure(true);
  ConnectionSettings settings;
  settings.trace = true;
  LaunchedBrowser launch;
  ::testing::internal::CaptureStdout();
  auto connection = connectBrowser(browserCommand, settings, launch);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(connection) << connection.error().text() << "\n" << out;
  EXPECT_THAT(out, HasSubstr("[DEBUG] Failed attempt 3/15 to connect: "));
  EXPECT_NE(launch.pid, 0);
  DevToolsConnection& browser = **connection;

  auto sum = browser.request("Runtime.evaluate", json{{"expression", "1+1"}, {"returnByValue", true}});
  ASSERT_TRUE(sum && *sum);
  EXPECT_EQ((**sum)["result"]["value"], json(2.0));
  EXPECT_TRUE((**sum)["result"]["value"].is_number_float());

  std::mutex mutex;
  std::condition_variable changed;
  int loads = 0;
  browser.onEvent("Page.loadEventFired", [&](const EventParams&) {
    std::lock_guard lock(mutex);
    ++loads;
    changed.notify_all();
  });
  ASSERT_TRUE(browser.request("Page.enable"));
  auto navigated = browser.request("Page.navigate", json{{"url", "about:blank"}});
  ASSERT_TRUE(navigated && *navigated);
  EXPECT_NE(member(**navigated, "frameId"), nullptr);
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return loads > 0; }));
  }

  auto shot = browser.request("Page.captureScreenshot", json{{"format", "png"}, {"quality", 0}, {"fromSurface", true}});
  ASSERT_TRUE(shot && *shot);
  EXPECT_THAT((**shot)["data"].get<std::string>(), ::testing::StartsWith("iVBORw0KGgo"));  // PNG signature

  EXPECT_TRUE(browser.close());
  EXPECT_EQ(browser.request("Page.enable").error().text(), "closed");
  (void)runCommand("pkill chromium");
  releaseBrowser(launch, std::chrono::seconds(10));
}

}  // namespace
}  // namespace pantograph

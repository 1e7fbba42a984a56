// Drives the real browser. CTest runs this inside network, pid and mount namespaces of its
// own, where the fixed debugging port and the final pkill touch nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/logger.hpp"
#include "browser/child_process.hpp"
#include "browser/connect_browser.hpp"
#include "browser/tab_setup.hpp"

namespace pantograph {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// The sockets that listen for TCP connections in this network namespace ("0A" is LISTEN).
std::vector<std::string> listeningSockets() {
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A") found.push_back(local);
    }
  }
  return found;
}

class RealBrowser : public ::testing::TestWithParam<DevToolsTransport> {
 protected:
  void SetUp() override {
    // As the first process of its own pid namespace the test cannot reach anybody's browser.
    if (getpid() != 1) GTEST_SKIP() << "runs only in namespaces of its own (see the CTest test browser_real_tests)";
    log.configure(true);
  }
};

TEST_P(RealBrowser, StartsTheBrowserThenDrivesItsPage) {
  const WaitContext ctx;
  ConnectionSettings settings;
  settings.trace = true;
  auto command = buildCommand(false, GetParam());
  ASSERT_TRUE(command) << command.error().text();
  LaunchedBrowser launch;
  ::testing::internal::CaptureStdout();
  auto connection = GetParam() == DevToolsTransport::Port ? connectBrowser(*command, settings, ctx, launch)
                                                          : startOwnBrowser(*command, settings, ctx, launch);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(connection) << connection.error().text() << "\n" << out;
  EXPECT_NE(launch.pid, 0);
  DevToolsConnection& browser = **connection;
  if (GetParam() == DevToolsTransport::Port) {
    EXPECT_THAT(out, HasSubstr("[DEBUG] Failed attempt 3/15 to connect: "));
  } else {
    // The browser of the run's own listens on no port at all; its page is made and attached.
    EXPECT_EQ(out, "");
    EXPECT_THAT(listeningSockets(), ::testing::IsEmpty());
    BrowserTabs tabs(browser);
    ASSERT_TRUE(tabs.openPage("about:blank", ctx));
    auto version = tabs.browserVersion(ctx);
    ASSERT_TRUE(version);
    EXPECT_THAT(version->browser, HasSubstr("Chrome/"));
  }

  auto sum = browser.request(ctx, "Runtime.evaluate", json{{"expression", "1+1"}, {"returnByValue", true}});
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
  ASSERT_TRUE(browser.request(ctx, "Page.enable"));
  auto navigated = browser.request(ctx, "Page.navigate", json{{"url", "about:blank"}});
  ASSERT_TRUE(navigated && *navigated);
  EXPECT_NE(member(**navigated, "frameId"), nullptr);
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return loads > 0; }));
  }

  auto shot = browser.request(ctx, "Page.captureScreenshot", json{{"format", "png"}, {"quality", 0}, {"fromSurface", true}});
  ASSERT_TRUE(shot && *shot);
  EXPECT_THAT((**shot)["data"].get<std::string>(), ::testing::StartsWith("iVBORw0KGgo"));  // PNG signature

  EXPECT_TRUE(browser.close(ctx));
  EXPECT_EQ(browser.request(ctx, "Page.enable").error().text(), "closed");
  if (GetParam() == DevToolsTransport::Port) {
    (void)runCommand("pkill chromium", WaitContext().within(childBound));
  } else {
    // Closing its connection closed the browser: it ends by itself.
    EXPECT_EQ(waitForChildEnd(launch.pid, WaitContext().within(std::chrono::seconds(20))), WaitEnd::Done);
  }
  releaseBrowser(launch, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(Transports, RealBrowser, ::testing::Values(DevToolsTransport::Port, DevToolsTransport::Pipe),
                         [](const ::testing::TestParamInfo<DevToolsTransport>& info) {
                           return info.param == DevToolsTransport::Port ? "OnThePort" : "OnItsOwnPipe";
                         });

}  // namespace
}  // namespace pantograph

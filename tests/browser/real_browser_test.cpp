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
#include "browser/process/child_process.hpp"
#include "browser/pages/browser.hpp"
#include "browser/protocol/page_events.hpp"

namespace pantograph {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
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

class RealBrowser : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // As the first process of its own pid namespace the test cannot reach anybody's browser.
    if (getpid() != 1) GTEST_SKIP() << "runs only in namespaces of its own (see the CTest test browser_real_tests)";
    log.configure(true);
  }
};

// Over the port (false) and on its own pipe (true).
TEST_P(RealBrowser, StartsTheBrowserThenDrivesItsPage) {
  const bool own = GetParam();
  const WaitContext ctx;
  BrowserSettings settings;
  settings.ownBrowser = own;
  settings.connection.trace = true;
  auto browser = Browser::make(settings);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(browser->findCommand());
  auto connected = browser->connect(ctx);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(connected) << connected.error().text() << "\n" << out;
  if (!own) {
    EXPECT_THAT(out, HasSubstr("[DEBUG] Failed attempt 3/15 to connect: "));
  } else {
    // The browser of the run's own listens on no port at all.
    EXPECT_THAT(out, Not(HasSubstr("Failed attempt")));
    EXPECT_THAT(listeningSockets(), ::testing::IsEmpty());
  }

  std::mutex mutex;
  std::condition_variable changed;
  int loads = 0;
  ::testing::internal::CaptureStdout();
  auto page = browser->firstPage(ctx, [&](PageSession& session) {
    Subscriptions watching;
    watching.push_back(session.on<events::PageLoaded>([&](const events::PageLoaded&) {
      std::lock_guard lock(mutex);
      ++loads;
      changed.notify_all();
    }));
    return watching;
  });
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(page->tab()) << out;
  EXPECT_THAT(out, HasSubstr("[DEBUG] Browser remote version: &{"));
  PageSession& session = page->session();

  auto sum = session.send(ctx, "Runtime.evaluate", json{{"expression", "1+1"}, {"returnByValue", true}});
  ASSERT_TRUE(sum && *sum);
  EXPECT_EQ((**sum)["result"]["value"], json(2.0));
  EXPECT_TRUE((**sum)["result"]["value"].is_number_float());

  // The load of the page it starts on may still come: only one after this navigation counts.
  {
    std::lock_guard lock(mutex);
    loads = 0;
  }
  auto navigated = session.send(ctx, "Page.navigate", json{{"url", "about:blank"}});
  ASSERT_TRUE(navigated && *navigated);
  EXPECT_NE(member(**navigated, "frameId"), nullptr);
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return loads > 0; }));
  }

  auto shot = session.send(ctx, "Page.captureScreenshot", json{{"format", "png"}, {"quality", 0}, {"fromSurface", true}});
  ASSERT_TRUE(shot && *shot) << (shot ? "no result" : shot.error().text());
  EXPECT_THAT((**shot)["data"].get<std::string>(), ::testing::StartsWith("iVBORw0KGgo"));  // PNG signature

  ::testing::internal::CaptureStdout();
  browser->close(ctx);
  EXPECT_EQ(session.send(ctx, "Page.enable").error().text(), "closed");
  // Over the port the exit kill ends it; on its pipe, closing its connection closed it, and it
  // ends by itself, without the kill that follows a bound.
  browser->end();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, Not(HasSubstr("did not end")));
  EXPECT_THAT(out, Not(HasSubstr("[ERROR]")));
}

INSTANTIATE_TEST_SUITE_P(Transports, RealBrowser, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "OnItsOwnPipe" : "OnThePort"; });

}  // namespace
}  // namespace pantograph

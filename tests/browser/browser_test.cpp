// The two kinds of browser a run drives, started from a stub on PATH: the connect loop on the
// debugging port (against a fake browser there) and a browser of the run's own on its pipe.
#include "browser/pages/browser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "base/logger.hpp"
#include "fake_devtools_peer.hpp"
#include "files.hpp"
#include "loopback.hpp"

namespace pantograph {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeDevToolsPeer;
using testing::HttpReply;
using testing::HttpRequestSeen;
using testing_support::closedPort;
using testing_support::lines;

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log.configure(true);
    dir = testing_support::makeTempDir("pantograph-stub");
    const char* path = std::getenv("PATH");
    savedPath = path != nullptr ? path : "";
    setenv("PATH", dir.c_str(), 1);
  }
  void TearDown() override {
    browser.reset();
    setenv("PATH", savedPath.c_str(), 1);
    log.configure(false);
    fs::remove_all(dir);
  }

  // A browser of that kind, found on PATH (which holds nothing else) as the stub "chromium" that
  // runs `script` (it notes its start in the file "started"), reached on `port`.
  Browser& make(const std::string& script, bool own = false, const std::string& port = "9222") {
    testing_support::writeScript(dir + "/chromium", ": > '" + dir + "/started'; " + script);
    BrowserSettings settings;
    settings.ownBrowser = own;
    settings.connection.port = port;
    settings.firstReply = std::chrono::milliseconds(300);
    settings.trusted = trusted;
    browser = Browser::make(settings);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(browser->findCommand());
    (void)::testing::internal::GetCapturedStdout();
    return *browser;
  }
  bool started() const { return fs::exists(dir + "/started"); }
  // Connects, with its standard output and error captured.
  Result<void> connect(const WaitContext& context = {}) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto connected = browser->connect(context);
    out = ::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    return connected;
  }

  std::string dir, savedPath, out;
  std::vector<std::string> trusted;
  std::unique_ptr<Browser> browser;
};

TEST_F(BrowserTest, ABrowserThatAnswersIsUsedAndNeverStarted) {
  FakeDevToolsPeer peer;
  make("exit 0", false, peer.port());
  ASSERT_TRUE(connect());
  EXPECT_FALSE(started());
  EXPECT_EQ(out, "");

  // Certificates to trust are for a browser the run starts: this one is used as it is.
  trusted = {"-----BEGIN CERTIFICATE-----\n"};
  make("exit 0", false, peer.port());
  ASSERT_TRUE(connect());
  EXPECT_FALSE(started());
  EXPECT_EQ(out, "[DEBUG] -ca does not apply to the browser that was already listening: it is used as it is\n");
}

TEST_F(BrowserTest, AFailedStartEndsTheLoopRightAfterTheThirdAttempt) {
  const std::string port = closedPort();
  make("exit 0", false, port);
  fs::remove(dir + "/chromium");  // found, then gone when it is to be started
  auto connected = connect();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), "could not start browser: exec: \"chromium\": executable file not found in $PATH");
  const std::string refused = "to connect: Get \"http://127.0.0.1:" + port + "/json/list\": connect: Connection refused";
  EXPECT_THAT(lines(out), ElementsAre("[DEBUG] Failed attempt 1/15 " + refused, "[DEBUG] Failed attempt 2/15 " + refused,
                                      "[DEBUG] Failed attempt 3/15 " + refused));
}

TEST_F(BrowserTest, GivesUpAfterTheFifteenthAttemptWithTheBrowserStartedOnce) {
  // A browser that answers but has no page fails every attempt. The one started here is a stub
  // that ends at once with a word on standard error: the loop says so when it gives up.
  FakeDevToolsPeer peer;
  peer.clearTargets();
  peer.addTarget("ui-1", "browser_ui");
  make("echo 'cannot open display' >&2; exit 1", false, peer.port());
  auto connected = connect();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), "could not connect to headless chrome: no active tab");
  EXPECT_TRUE(started());
  auto logged = lines(out);
  ASSERT_EQ(logged.size(), 16u) << out;
  for (std::size_t n = 1; n <= 15; ++n) {
    EXPECT_EQ(logged[n - 1], "[DEBUG] Failed attempt " + std::to_string(n) + "/15 to connect: no active tab");
  }
  EXPECT_EQ(logged[15], "[ERROR] browser exited with status 1: cannot open display");
  EXPECT_EQ(peer.httpRequests().size(), 15u);
}

TEST_F(BrowserTest, ABrowserTheLoopStartedWithoutAPageIsGivenABlankOne) {
  // Nothing usable answers before the start; then the started browser (a stub that runs on)
  // answers without a page, as the headless shell does.
  FakeDevToolsPeer peer;
  peer.clearTargets();
  int lists = 0;
  peer.onHttp([&lists](const HttpRequestSeen& seen) -> std::optional<HttpReply> {
    if (seen.target == "/json/list" && ++lists <= 3) return HttpReply{.status = 503, .body = "starting"};
    return std::nullopt;
  });
  make("exec /bin/sleep 30", false, peer.port());
  ASSERT_TRUE(connect()) << out;
  auto logged = lines(out);
  ASSERT_EQ(logged.size(), 5u) << out;
  EXPECT_EQ(logged[3], "[DEBUG] Failed attempt 4/15 to connect: no active tab");
  EXPECT_EQ(logged[4], "[DEBUG] Opened a blank page in the browser the run started");
  std::vector<std::string> targets;
  for (const HttpRequestSeen& seen : peer.httpRequests()) targets.push_back(seen.method + " " + seen.target);
  EXPECT_THAT(targets, ::testing::Contains("PUT /json/new?about:blank"));
}

TEST_F(BrowserTest, ABrowserThatTakesTheRequestAndNeverAnswersEndsTheLoopAtOnce) {
  FakeDevToolsPeer peer;
  peer.onHttp([](const HttpRequestSeen&) { return std::optional(HttpReply{.hang = true}); });
  testing_support::writeScript(dir + "/chromium", "exit 0");
  BrowserSettings settings;
  settings.connection.port = peer.port();
  settings.connection.httpTimeout = std::chrono::milliseconds(200);
  browser = Browser::make(settings);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(browser->findCommand());
  (void)::testing::internal::GetCapturedStdout();
  auto connected = connect();
  ASSERT_FALSE(connected);
  const std::string lost =
      "connection lost: Get \"http://127.0.0.1:" + peer.port() + "/json/list\": read: timeout: no answer within 200ms";
  EXPECT_EQ(connected.error().text(), "could not connect to headless chrome: " + lost);
  EXPECT_THAT(lines(out), ElementsAre("[DEBUG] Failed attempt 1/15 to connect: " + lost));
  EXPECT_FALSE(started());
}

TEST_F(BrowserTest, AnInterruptionEndsTheAttemptsWithoutStartingTheBrowser) {
  FakeDevToolsPeer peer;
  make("exit 0", false, peer.port());
  Interruption interruption;
  interruption.interrupt(SIGTERM);
  auto connected = connect(WaitContext(interruption));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), "interrupted by signal: terminated");
  EXPECT_FALSE(started());
  EXPECT_THAT(lines(out), ElementsAre("[DEBUG] Failed attempt 1/15 to connect: interrupted by signal: terminated"));
  EXPECT_TRUE(peer.httpRequests().empty());
}

// A browser of the run's own on its pipe: started at once, ready once it has answered.
TEST_F(BrowserTest, ABrowserOfTheRunsOwnThatNeverAnswersOrEndsAtOnceIsReported) {
  struct Case {
    const char* what;
    std::string script;  // the stub browser; empty: none to start
    std::string error;
    std::string out;
  };
  const Case cases[] = {
      // It keeps its descriptors open and never answers: a browser that does not take the switch.
      {"never answers", "exec /bin/sleep 30",
       "could not connect to headless chrome: no answer on the DevTools pipe within 300ms: the browser does not serve "
       "--remote-debugging-pipe",
       ""},
      {"ends at once", "echo 'cannot open display' >&2; exit 1",
       "could not connect to headless chrome: connection lost: the browser closed its pipe",
       "[ERROR] browser exited with status 1: cannot open display\n"},
      {"cannot start", "", "could not start browser: exec: \"chromium\": executable file not found in $PATH", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.script, true);
    if (c.script.empty()) fs::remove(dir + "/chromium");
    auto connected = connect();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().text(), c.error);
    EXPECT_EQ(out, c.out);
    browser.reset();
  }
}

// The end of the run's browser: a kill by name over the port (the 15 bytes of the name that the
// kernel keeps), none for a browser on its pipe.
TEST_F(BrowserTest, EndsABrowserOnThePortByNameAndOnlyReleasesOneOnItsPipe) {
  testing_support::writeScript(dir + "/pkill", "echo \"$@\" >> '" + dir + "/killed'");
  for (bool own : {false, true}) {
    testing_support::writeScript(dir + "/chromium-headless-shell", "exit 0");
    BrowserSettings settings;
    settings.ownBrowser = own;
    browser = Browser::make(settings);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(browser->findCommand());
    (void)::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    browser->end();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), own ? "" : "[DEBUG] Executing: pkill chromium-headle\n");
  }
  EXPECT_EQ(testing_support::readFile(dir + "/killed"), "chromium-headle\n");
}

}  // namespace
}  // namespace pantograph

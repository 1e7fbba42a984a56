/*
 * Drives connectBrowser and startOwnBrowser against a fake DevTools peer, a closed port and small
 * shell scripts that play the browser. connectBrowser first tries the debugging port and starts a
 * browser itself once three attempts have failed; startOwnBrowser starts one at once and talks to
 * it over a pipe. Each test sets up one course of events, then compares the captured log lines,
 * the error text, the requests the peer saw and launch.pid.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "browser/connect_browser.hpp"
#include "fake_devtools_peer.hpp"
#include "files.hpp"
#include "loopback.hpp"
#include "base/logger.hpp"
#include "process.hpp"

namespace pantograph {
namespace {

using ::testing::ElementsAre;
using testing::FakeDevToolsPeer;
using testing::HttpReply;
using testing::HttpRequestSeen;
using ::testing::StartsWith;
using testing_support::closedPort;
using testing_support::lines;

class ConnectBrowserTest : public ::testing::Test {
 protected:
  // The attempts are reported as debug lines, which the tests read from standard output. The
  // logger outlives the fixture, so TearDown switches the lines off again.
  void SetUp() override { log.configure(true); }
  void TearDown() override {
    log.configure(false);
    // Runs even when an assertion has ended the test early, so a stub that is still sleeping does
    // not outlive its test.
    releaseBrowser(launch, std::chrono::seconds(5));
  }

  // A browser on the debugging port, started with `commandLine`.
  static BrowserCommand command(std::string commandLine) { return BrowserCommand{"", std::move(commandLine)}; }

  // Filled in by the call under test. A pid of 0 after the call is how the tests see that no
  // browser was started.
  LaunchedBrowser launch;
  const WaitContext ctx;
};

TEST_F(ConnectBrowserTest, ABrowserThatAnswersIsUsedAndNeverStarted) {
  FakeDevToolsPeer peer;
  ConnectionSettings settings;
  settings.port = peer.port();
  ::testing::internal::CaptureStdout();
  // The program does not exist, so an attempt to start it would show as an error. Success with an
  // empty log means that the first attempt on the port was enough.
  auto connection = connectBrowser(command("/nonexistent/browser"), settings, ctx, launch);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(connection) << connection.error().text();
  EXPECT_EQ(launch.pid, 0);
  EXPECT_EQ(out, "");

  // Certificates to trust are for a browser the run starts: this one is used as it is.
  ::testing::internal::CaptureStdout();
  auto again = connectBrowser(command("/nonexistent/browser"), settings, ctx, launch, {"-----BEGIN CERTIFICATE-----\n"});
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(launch.pid, 0);
  EXPECT_EQ(out, "[DEBUG] -ca does not apply to the browser that was already listening: it is used as it is\n");
}

TEST_F(ConnectBrowserTest, AFailedStartEndsTheLoopRightAfterTheThirdAttempt) {
  ConnectionSettings settings;
  // With nobody listening, each attempt is refused at once and does not have to wait for a
  // timeout.
  settings.port = closedPort();
  ::testing::internal::CaptureStdout();
  auto connection = connectBrowser(command("/nonexistent/browser --headless"), settings, ctx, launch);
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text(), "could not start browser: exec: \"/nonexistent/browser\": no such file or directory");
  const std::string refused = "to connect: Get \"http://127.0.0.1:" + settings.port + "/json/list\": connect: Connection refused";
  // The start comes after attempt 3 of 15 and its failure is final, hence three lines and no
  // fourth attempt.
  EXPECT_THAT(lines(out), ElementsAre("[DEBUG] Failed attempt 1/15 " + refused, "[DEBUG] Failed attempt 2/15 " + refused,
                                      "[DEBUG] Failed attempt 3/15 " + refused));
}

TEST_F(ConnectBrowserTest, GivesUpAfterTheFifteenthAttemptWithTheBrowserStartedOnce) {
  // A browser that answers but has no page fails every attempt. The one started here is a
  // stub that ends at once with a word on standard error: the loop says so when it gives up.
  FakeDevToolsPeer peer;
  // The peer still lists a target, but one of type browser_ui, so each attempt gets a proper
  // answer and yet finds no page to drive.
  peer.clearTargets();
  peer.addTarget("ui-1", "browser_ui");
  ConnectionSettings settings;
  settings.port = peer.port();
  const std::string stub = testing_support::makeTempDir("pantograph-stub") + "/browser";
  testing_support::writeScript(stub, "echo 'cannot open display' >&2; exit 1");
  ::testing::internal::CaptureStdout();
  auto connection = connectBrowser(command(stub + " --headless"), settings, ctx, launch);
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text(), "could not connect to headless chrome: no active tab");
  EXPECT_NE(launch.pid, 0);
  auto logged = lines(out);
  // Fifteen attempts and the closing word on the stub. Attempt n stands at index n - 1, so attempt
  // 15 is logged[14] and logged[15] is left for the error line.
  ASSERT_EQ(logged.size(), 16u) << out;
  for (std::size_t n = 1; n <= 15; ++n) {
    EXPECT_EQ(logged[n - 1], "[DEBUG] Failed attempt " + std::to_string(n) + "/15 to connect: no active tab");
  }
  EXPECT_EQ(logged[15], "[ERROR] browser exited with status 1: cannot open display");
  // One request for each attempt: had the loop also asked for a blank page, there would be more.
  // The stub has ended, so the browser that answers is not the one started here.
  EXPECT_EQ(peer.httpRequests().size(), 15u);
  std::filesystem::remove_all(std::filesystem::path(stub).parent_path());
}

TEST_F(ConnectBrowserTest, ABrowserTheLoopStartedWithoutAPageIsGivenABlankOne) {
  // Nothing usable answers before the start; then the started browser (a stub that runs on)
  // answers without a page, as the headless shell does.
  FakeDevToolsPeer peer;
  peer.clearTargets();
  int lists = 0;
  peer.onHttp([&lists](const HttpRequestSeen& seen) -> std::optional<HttpReply> {
    // The first three lists get a 503, which brings the loop to its start. From the fourth on,
    // nullopt leaves the answer to the peer, whose list is empty until a blank page is opened.
    if (seen.target == "/json/list" && ++lists <= 3) return HttpReply{.status = 503, .body = "starting"};
    return std::nullopt;
  });
  ConnectionSettings settings;
  settings.port = peer.port();
  const std::string stub = testing_support::makeTempDir("pantograph-stub") + "/browser";
  // With exec, sleep takes the shell's place under the same process id, so releasing the browser
  // reaches the sleeping process itself.
  testing_support::writeScript(stub, "exec sleep 30");
  ::testing::internal::CaptureStdout();
  auto connection = connectBrowser(command(stub), settings, ctx, launch);
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(connection) << connection.error().text() << "\n" << out;
  auto logged = lines(out);
  // Three lines for the 503 answers, the fourth attempt without a page, and the blank page. The
  // fifth attempt connects and adds no line.
  ASSERT_EQ(logged.size(), 5u) << out;
  EXPECT_EQ(logged[3], "[DEBUG] Failed attempt 4/15 to connect: no active tab");
  EXPECT_EQ(logged[4], "[DEBUG] Opened a blank page in the browser the run started");
  std::vector<std::string> targets;
  for (const HttpRequestSeen& seen : peer.httpRequests()) targets.push_back(seen.method + " " + seen.target);
  EXPECT_THAT(targets, ::testing::Contains("PUT /json/new?about:blank"));
  std::filesystem::remove_all(std::filesystem::path(stub).parent_path());
}

// Unlike a refused connection, a request that was taken but not answered counts as a lost
// connection. Trying again would wait out the timeout each time, so the loop stops at attempt 1
// and starts nothing.
TEST_F(ConnectBrowserTest, ABrowserThatTakesTheRequestAndNeverAnswersEndsTheLoopAtOnce) {
  FakeDevToolsPeer peer;
  peer.onHttp([](const HttpRequestSeen&) { return std::optional(HttpReply{.hang = true}); });
  ConnectionSettings settings;
  settings.port = peer.port();
  // Keeps the test short and shows up in the error text as "no answer within 200ms".
  settings.httpTimeout = std::chrono::milliseconds(200);
  ::testing::internal::CaptureStdout();
  auto connection = connectBrowser(command("/nonexistent/browser"), settings, ctx, launch);
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(connection);
  const std::string lost =
      "connection lost: Get \"http://127.0.0.1:" + settings.port + "/json/list\": read: timeout: no answer within 200ms";
  EXPECT_EQ(connection.error().text(), "could not connect to headless chrome: " + lost);
  EXPECT_THAT(lines(out), ElementsAre("[DEBUG] Failed attempt 1/15 to connect: " + lost));
  EXPECT_EQ(launch.pid, 0);
}

TEST_F(ConnectBrowserTest, AnInterruptionEndsTheAttemptsWithoutStartingTheBrowser) {
  FakeDevToolsPeer peer;
  ConnectionSettings settings;
  settings.port = peer.port();
  Interruption interruption;
  interruption.interrupt(SIGTERM);
  ::testing::internal::CaptureStdout();
  // A program named true can be started, so a pid of 0 means that no start was tried, not that one
  // failed.
  auto connection = connectBrowser(command("true"), settings, WaitContext(interruption), launch);
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text(), "interrupted by signal: terminated");
  EXPECT_EQ(launch.pid, 0);
  EXPECT_THAT(lines(out), ElementsAre("[DEBUG] Failed attempt 1/15 to connect: interrupted by signal: terminated"));
  // The signal came before the call, so the attempt fails before it sends a request, although the
  // peer would have answered.
  EXPECT_TRUE(peer.httpRequests().empty());
}

// A browser of the run's own on its pipe: started at once, ready once it has answered.
TEST_F(ConnectBrowserTest, ABrowserOfTheRunsOwnThatNeverAnswersOrEndsAtOnceIsReported) {
  const std::string dir = testing_support::makeTempDir("pantograph-stub");
  struct Case {
    const char* what;
    // Left empty for the case in which the program file is not to exist.
    std::string script;  // the stub browser
    std::string error;
    std::string out;
  };
  const Case cases[] = {
      // It keeps its descriptors open and never answers: a browser that does not take the switch.
      {"never answers", "exec sleep 30",
       "could not connect to headless chrome: no answer on the DevTools pipe within 300ms: the browser does not serve "
       "--remote-debugging-pipe",
       ""},
      {"ends at once", "echo 'cannot open display' >&2; exit 1",
       "could not connect to headless chrome: connection lost: the browser closed its pipe",
       "[ERROR] browser exited with status 1: cannot open display\n"},
      {"cannot start", "", "could not start browser: exec: \"" + dir + "/missing\": no such file or directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases with a script share the path dir/browser, each overwriting the one before. The last
    // case names another file, so a script left over from an earlier case cannot be started by
    // mistake.
    std::string program = dir + "/missing";
    if (!c.script.empty()) {
      program = dir + "/browser";
      testing_support::writeScript(program, c.script);
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The last argument bounds the wait for the first answer on the pipe. The sleeping stub runs
    // into it, and the error names it as 300ms; the other two cases fail for reasons of their own.
    auto connection = startOwnBrowser(BrowserCommand{"", program, DevToolsTransport::Pipe}, ConnectionSettings{}, ctx, launch, {},
                                      std::chrono::milliseconds(300));
    std::string out = ::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().text(), c.error);
    EXPECT_EQ(out, c.out);
    // The cases share one launch, and TearDown would release just the browser of the last, so each
    // is released before the next one starts.
    releaseBrowser(launch, std::chrono::milliseconds(100));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pantograph

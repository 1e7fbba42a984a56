// The connection over a browser's own pipe, against a fake browser on the two pipes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <regex>

#include "browser/protocol/devtools_connection.hpp"
#include "browser/pages/tab_setup.hpp"
#include "collected.hpp"
#include "fake_pipe_browser.hpp"
#include "files.hpp"

namespace pantograph {
namespace {

using ::testing::ElementsAre;
using testing::FakePipeBrowser;
using testing::PeerReply;
using json = nlohmann::json;

// The lines of captured standard error without their date and time.
std::vector<std::string> linesOf(const std::string& err) {
  // Built once, on the first call, since compiling a regex is slow. The pattern is anchored and
  // includes the space after the time, so "2024/01/02 03:04:05 read message" becomes "read
  // message", while a line without a stamp passes through unchanged.
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  for (const std::string& line : testing_support::lines(err)) lines.push_back(std::regex_replace(line, stamp, ""));
  return lines;
}

class OverThePipe : public ::testing::Test {
 protected:
  // A connection to the fake browser, with a page of its own, whose session page() is.
  std::unique_ptr<PipeConnection> connect(ConnectionSettings settings = {}) {
    auto connection = PipeConnection::open(settings, browser.clientEnds(), ctx);
    tabs = std::make_unique<BrowserTabs>(pipeTabs(*connection));
    auto page = tabs->openPage("about:blank", ctx);
    EXPECT_TRUE(page) << page.error().text();
    return connection;
  }
  PageSession& page() { return *tabs->current(); }

  FakePipeBrowser browser;
  const WaitContext ctx;
  std::unique_ptr<BrowserTabs> tabs;
};

TEST_F(OverThePipe, PageRequestsCarryTheirSessionAndEventsAreRoutedByIt) {
  auto connection = connect();
  ASSERT_TRUE(tabs->onPage());
  const std::string first = browser.lastSession();
  EXPECT_EQ(first, "session-target-1");
  const std::size_t before = browser.requests().size();
  ASSERT_TRUE(page().send(ctx, "Page.enable"));
  ASSERT_TRUE(connection->browser()->send(ctx, "Browser.getVersion"));
  auto received = browser.requests();
  ASSERT_EQ(received.size(), before + 2);
  // One JSON text per message, the session after the params; the browser's own requests carry none.
  EXPECT_EQ(received[before].text, R"({"id":2,"method":"Page.enable","params":null,"sessionId":"session-target-1"})");
  EXPECT_EQ(received[before + 1].text, R"({"id":3,"method":"Browser.getVersion","params":null})");

  testing_support::Collected<std::string> delivered;
  auto hear = [&](const json& params) { delivered.add(params.value("from", "")); };
  auto listening = page().onRaw("E.x", hear);
  browser.sendEvent("E.x", {{"from", "browser"}});
  browser.sendEvent("E.x", {{"from", "unknown session"}}, "session-zzz");
  browser.sendEvent("E.x", {{"from", "page"}}, first);
  ASSERT_TRUE(delivered.waitFor(1));

  // Another page: its session from now on; the old one's events find nobody.
  ASSERT_TRUE(tabs->openPage("about:blank", ctx));
  EXPECT_EQ(browser.lastSession(), "session-target-2");
  auto alsoListening = page().onRaw("E.x", hear);
  browser.sendEvent("E.x", {{"from", "old page"}}, first);
  browser.sendEvent("E.x", {{"from", "new page"}}, "session-target-2");
  ASSERT_TRUE(delivered.waitFor(2));
  EXPECT_THAT(delivered.values(), ElementsAre("page", "new page"));
  ASSERT_TRUE(page().send(ctx, "Page.enable"));
  EXPECT_EQ(browser.requests().back().message["sessionId"], "session-target-2");
}

TEST_F(OverThePipe, ThePipesFaultsEndTheWaitWithAClearErrorAndLines) {
  struct Case {
    const char* what;
    std::function<void(FakePipeBrowser&)> script;  // sets the browser up to answer "Go" so
    std::string error;                             // the request's error; empty: no error
    std::vector<std::string> lines;                // standard error
    bool lost;                                     // later requests fail at once with the error
  };
  const Case cases[] = {
      {"a message that is no JSON is reported and passed over",
       [](FakePipeBrowser& b) {
         b.onMethod("Go", [&b](const json&) {
           b.sendMessage("not json");
           return PeerReply::withResult({{"ok", true}});
         });
       },
       "",
       {"unmarshal not json 8 [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
        "value - invalid literal; last read: 'no'"},
       false},
      {"a message without its NUL end, then the end of the pipe",
       [](FakePipeBrowser& b) {
         b.onMethod("Go", [&b](const json& request) {
           b.sendRaw(R"({"id":)" + request["id"].dump() + R"(,"result":{}})");
           b.closeOutput();
           return PeerReply::silent();
         });
       },
       "connection lost: the browser closed its pipe in the middle of a message",
       {"read message: the browser closed its pipe in the middle of a message", "unexpected close error"},
       true},
      {"a message longer than the bound",
       [](FakePipeBrowser& b) {
         b.onMethod("Go", [](const json&) { return PeerReply::withResult({{"data", std::string(4096, 'Q')}}); });
       },
       "connection lost: message longer than 1024 bytes",
       {"read message: message longer than 1024 bytes"},
       true},
      {"the end of the pipe while a request waits",
       [](FakePipeBrowser& b) { b.onMethod("Go", [](const json&) { return PeerReply::dropSocket(); }); },
       "connection lost: the browser closed its pipe",
       {"read message: the browser closed its pipe", "unexpected close error"},
       true},
      {"no reply within the bound",
       [](FakePipeBrowser& b) { b.onMethod("Go", [](const json&) { return PeerReply::silent(); }); },
       "connection lost: timed out waiting for reply to Go",
       {},
       true},
      {"an error reply is a refusal, in the browser's words",
       [](FakePipeBrowser& b) { b.onMethod("Go", [](const json&) { return PeerReply::error("no such method"); }); },
       "Go: no such method",
       {"error reply to Go: no such method"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePipeBrowser fake;
    c.script(fake);
    ConnectionSettings settings;
    settings.messageMax = 1024;
    settings.replyTimeout = std::chrono::milliseconds(300);
    auto connection = PipeConnection::open(settings, fake.clientEnds(), ctx);
    ::testing::internal::CaptureStderr();
    auto reply = connection->browser()->send(ctx, "Go");
    auto later = connection->browser()->send(ctx, "Later");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply ? std::string() : reply.error().text(), c.error);
    if (c.lost) {
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error().text(), c.error);
      EXPECT_TRUE(later.error().is(ErrorKind::ConnectionLost));
    } else {
      EXPECT_TRUE(later);
    }
    EXPECT_EQ(linesOf(err), c.lines);
  }
}

TEST_F(OverThePipe, TheEndOfThePagesSessionFailsItsWaitingRequestAtOnce) {
  auto connection = connect();
  browser.onMethod("Hang", [](const json&) { return PeerReply::silent(); });
  const std::size_t sent = browser.requests().size();
  auto waiting = std::async(std::launch::async, [&] { return page().send(ctx, "Hang"); });
  ASSERT_TRUE(browser.waitForRequests(sent + 1));
  browser.sendEvent("Target.detachedFromTarget", {{"sessionId", "session-target-1"}, {"targetId", "target-1"}});
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "connection lost: the browser ended the tab's session");
  // The browser itself is still there.
  EXPECT_TRUE(connection->browser()->send(ctx, "Browser.getVersion"));
}

// A page past its console's bound is ended, and left at once on the I/O thread: the browser then
// sends nothing more of it, which on the one pipe would hold every other reply up behind it.
TEST_F(OverThePipe, AFloodingPageIsEndedAndLeftAtOnce) {
  ConnectionSettings settings;
  settings.consoleFloodLimit = 5;
  auto connection = connect(settings);
  browser.onMethod("Hang", [](const json&) { return PeerReply::silent(); });
  const std::size_t sent = browser.requests().size();
  auto waiting = std::async(std::launch::async, [&] { return page().send(ctx, "Hang"); });
  ASSERT_TRUE(browser.waitForRequests(sent + 1));
  for (int i = 0; i < 6; ++i) browser.sendEvent("Runtime.consoleAPICalled", {{"type", "log"}}, "session-target-1");
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the page floods its console (more than 5 messages since it was opened): it was ended");
  ASSERT_TRUE(browser.waitForRequests(sent + 2));
  const json left = browser.requests()[sent + 1].message;
  EXPECT_EQ(left["method"], "Target.detachFromTarget");
  EXPECT_EQ(left["params"], (json{{"sessionId", "session-target-1"}}));
  EXPECT_FALSE(left.contains("sessionId"));  // asked of the browser itself
  EXPECT_TRUE(connection->browser()->send(ctx, "Browser.getVersion"));
}

TEST_F(OverThePipe, ClosingClosesTheBrowserQuietly) {
  auto connection = connect();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(connection->close(ctx));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(browser.requests().back().message["method"], "Browser.close");
  auto after = page().send(ctx, "Page.enable");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "closed");
}

TEST_F(OverThePipe, ABrowserThatHasGoneIsALostConnectionNotTheToolsEnd) {
  std::optional<FakePipeBrowser> gone(std::in_place);
  auto connection = PipeConnection::open({}, gone->clientEnds(), ctx);
  ASSERT_TRUE(connection->browser()->send(ctx, "Browser.getVersion"));
  // Both of its ends close: writing to it would raise SIGPIPE, which must not end the process.
  gone.reset();
  ::testing::internal::CaptureStderr();
  auto after = connection->browser()->send(ctx, "Browser.getVersion");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrorKind::ConnectionLost)) << after.error().text();
}

}  // namespace
}  // namespace pantograph

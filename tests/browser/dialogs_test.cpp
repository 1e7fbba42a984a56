#include "browser/protocol/dialogs.hpp"

#include <gtest/gtest.h>

#include <future>

#include "browser/protocol/devtools_connection.hpp"
#include "fake_devtools_peer.hpp"

namespace pantograph {
namespace {

using json = nlohmann::json;
using testing::eventMessage;
using testing::FakeDevToolsPeer;
using testing::PeerReply;

// What goes out for one event of a page: nothing for events that ask nothing, a dismissal for
// every dialog but beforeunload, a cancel for a download, each on the event's own session.
TEST(PageAnswers, DismissDialogsButLeavingAndCancelDownloads) {
  struct Case {
    std::string method;
    json params;
    std::string sessionId;
    std::optional<json> sent;  // the request as it goes out, without its id
    std::string line;
  };
  const Case cases[] = {
      {"Page.javascriptDialogOpening",
       {{"type", "alert"}, {"message", "Hi\n[ERROR] x"}},
       "",
       json{{"method", "Page.handleJavaScriptDialog"}, {"params", {{"accept", false}}}},
       "[DEBUG] Dismissed a JavaScript alert dialog of the page: Hi\n[ERROR] x"},
      {"Page.javascriptDialogOpening",
       {{"type", "confirm"}, {"message", "Sure?"}},
       "S1",
       json{{"method", "Page.handleJavaScriptDialog"}, {"params", {{"accept", false}}}, {"sessionId", "S1"}},
       "[DEBUG] Dismissed a JavaScript confirm dialog of the page: Sure?"},
      {"Page.javascriptDialogOpening",
       {{"type", "prompt"}, {"message", "Name?"}, {"defaultPrompt", "yes"}},
       "",
       json{{"method", "Page.handleJavaScriptDialog"}, {"params", {{"accept", false}}}},
       "[DEBUG] Dismissed a JavaScript prompt dialog of the page: Name?"},
      {"Page.javascriptDialogOpening",
       {{"type", "beforeunload"}, {"message", ""}},
       "",
       json{{"method", "Page.handleJavaScriptDialog"}, {"params", {{"accept", true}}}},
       "[DEBUG] Accepted a JavaScript beforeunload dialog of the page: "},
      {"Page.javascriptDialogOpening", json::object(), "",
       json{{"method", "Page.handleJavaScriptDialog"}, {"params", {{"accept", false}}}},
       "[DEBUG] Dismissed a JavaScript dialog of the page: "},
      {"Page.downloadWillBegin",
       {{"guid", "g-1"}, {"suggestedFilename", "evil.sh"}},
       "S2",
       json{{"method", "Browser.cancelDownload"}, {"params", {{"guid", "g-1"}}}, {"sessionId", "S2"}},
       "[DEBUG] Cancelled a download the page began: evil.sh"},
      {"Page.downloadWillBegin", {{"suggestedFilename", "no-guid"}}, "", std::nullopt, ""},
      {"Page.javascriptDialogClosed", {{"result", false}}, "", std::nullopt, ""},
      {"Runtime.consoleAPICalled", {{"type", "log"}}, "", std::nullopt, ""},
  };
  RequestIds ids(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    IncomingMessage event = splitMessage(eventMessage(c.method, c.params));
    auto answer = answerFor(event, c.sessionId, ids);
    ASSERT_EQ(answer.has_value(), c.sent.has_value());
    if (!answer) continue;
    json wire = json::parse(answer->request.wire);
    EXPECT_TRUE(wire["id"].is_number_integer());
    wire.erase("id");
    EXPECT_EQ(wire, *c.sent);
    EXPECT_EQ(answer->line, c.line);
  }
  EXPECT_EQ(ids.next(), 7 + 6) << "each answer takes the connection's next id";
}

// A dialog holds the request the run waits for (the login script's evaluation): the answer goes
// out while that request still waits, and only then does its reply come.
TEST(PageAnswers, ADialogIsAnsweredWhileTheRequestItHoldsWaits) {
  FakeDevToolsPeer peer;
  peer.onMethod("Runtime.evaluate", [](const json&) {
    return PeerReply::silent().precededBy(
        eventMessage("Page.javascriptDialogOpening", {{"type", "confirm"}, {"message", "Really log in?"}}));
  });
  ConnectionSettings settings;
  settings.port = peer.port();
  settings.replyTimeout = std::chrono::seconds(20);
  auto connection = PortConnection::open(settings, WaitContext());
  ASSERT_TRUE(connection) << connection.error().text();
  PageSession& page = *(*connection)->page();

  auto evaluated = std::async(std::launch::async, [&] {
    return page.send(WaitContext(), "Runtime.evaluate", json{{"expression", "submit.click()"}});
  });
  ASSERT_TRUE(peer.waitForRequests(2)) << "the dialog was not answered while the evaluation waited";
  const auto requests = peer.requests();
  ASSERT_EQ(requests[1].message.value("method", ""), "Page.handleJavaScriptDialog");
  EXPECT_EQ(requests[1].message["params"], (json{{"accept", false}}));
  EXPECT_NE(requests[1].message["id"], requests[0].message["id"]);
  // The browser closes the dialog and answers both: the evaluation's reply reaches it, the
  // answer's finds nobody.
  peer.sendRaw(testing::replyMessage(requests[1].message["id"].get<std::int64_t>(), json::object()));
  peer.sendRaw(testing::replyMessage(requests[0].message["id"].get<std::int64_t>(), {{"result", {{"type", "undefined"}}}}));
  ASSERT_EQ(evaluated.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto reply = evaluated.get();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(**reply, (json{{"result", {{"type", "undefined"}}}}));
}

}  // namespace
}  // namespace pantograph

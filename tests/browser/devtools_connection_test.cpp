/*
 * Drives a PortConnection against an in-process FakeDevToolsPeer and checks both what goes over
 * the wire and what the client prints to standard error. Each test sets canned answers on the
 * peer, opens a connection through the fixture, sends requests through page() or http(), then
 * compares the peer's record of requests, handshakes and socket ends with the results the caller
 * got. Diagnostic lines are part of the contract, so many tests capture standard error and match
 * it line by line. Replies, events and socket ends arrive on other threads, so the tests wait for
 * a count or a promise before they look.
 */
#include "browser/protocol/devtools_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <signal.h>

#include "call_count.hpp"
#include "collected.hpp"
#include "fake_devtools_peer.hpp"
#include "files.hpp"
#include "secret_forms.hpp"

namespace pantograph {
namespace {

using ::testing::ElementsAre;
using testing::eventMessage;
using testing::FakeDevToolsPeer;
using ::testing::HasSubstr;
using testing::HttpReply;
using testing::HttpRequestSeen;
using ::testing::Not;
using testing::PeerReply;
using testing::replyMessage;
using ::testing::StartsWith;
using json = nlohmann::json;

using Collected = testing_support::Collected<json>;

// The lines of captured standard error without their date and time.
std::vector<std::string> linesOf(const std::string& err) {
  // Static, so the pattern is compiled once. It is anchored at the start: a line without a stamp
  // passes unchanged, and a date further inside a message is kept.
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  for (const std::string& line : testing_support::lines(err)) lines.push_back(std::regex_replace(line, stamp, ""));
  return lines;
}

// The lines that begin with one of the page-socket trace words.
std::vector<std::string> socketTrace(const std::string& err) {
  // Lets a test state the exact order of the socket's trace while other diagnostic lines come and
  // go between them.
  std::vector<std::string> picked;
  for (const std::string& line : linesOf(err)) {
    // No word in this list is the beginning of another, so a line is picked at most once. A new
    // word must keep to that, or lines would show up twice in the result.
    for (const char* word : {"SEND ", "EVENT ", "REPLY ", "connecting to tab", "disconnecting from", "dial error:"}) {
      if (line.starts_with(word)) picked.push_back(line);
    }
  }
  return picked;
}

// Gives each test a fresh peer and helpers to connect to it. The peer is a member while
// connections are locals of the test body, so a connection still held there at the end is
// destroyed before the peer it talks to.
class DevToolsConnectionTest : public ::testing::Test {
 protected:
  // Takes the port from the running peer. Tests change the returned copy, for example to shorten a
  // timeout, without touching one another.
  ConnectionSettings settings(bool trace = false) const {
    ConnectionSettings s;
    s.port = peer.port();
    s.trace = trace;
    return s;
  }

  // Returns null when opening fails, after recording the error text. EXPECT does not end the test,
  // so a caller has to assert the pointer before using it.
  std::unique_ptr<PortConnection> connect(const ConnectionSettings& s, const WaitContext& context = {}) {
    auto connection = PortConnection::open(s, context);
    EXPECT_TRUE(connection) << connection.error().text();
    return connection ? std::move(*connection) : nullptr;
  }

  // Begins with a page "page-1" listed, which is the one a plain connect() ends up on.
  FakeDevToolsPeer peer;
  // Waits without a bound of their own, beyond the connection's.
  const WaitContext ctx;
};

// Pins the exact bytes of a request, since the peer compares text and not parsed JSON here.
TEST_F(DevToolsConnectionTest, RequestsGoOutInOrderAsOneLineEach) {
  auto connection = connect(settings());
  ASSERT_TRUE(connection);
  // The members are deliberately out of order and cover one formatting rule each. The literal with
  // the invalid byte is split because "\xffb" would be read as a single, longer hex escape.
  json params{{"b", 1.0},
              {"a", "<x>&"},
              {"n", 2.5},
              {"list", {3.0, -7.0, 1e300}},
              {"bad",
               "a\xff"
               "b"}};
  ASSERT_TRUE(connection->page()->send(ctx, "A.one", params));
  ASSERT_TRUE(connection->page()->send(ctx, "B.two"));
  ASSERT_TRUE(connection->page()->send(ctx, "C.three", json::object()));

  auto received = peer.requests();
  ASSERT_EQ(received.size(), 3u);
  // Members in byte order of their names, markup characters escaped, whole numbers without a
  // fraction, invalid UTF-8 replaced, and a line feed inside the message.
  EXPECT_EQ(received[0].text,
            "{\"id\":0,\"method\":\"A.one\",\"params\":{\"a\":\"\\u003cx\\u003e\\u0026\",\"b\":1,"
            "\"bad\":\"a\xEF\xBF\xBD"
            "b\",\"list\":[3,-7,1e+300],\"n\":2.5}}\n");
  // Parameters left out go as null, whereas an empty object stays {}. The ids count up from 0 in
  // the order of sending.
  EXPECT_EQ(received[1].text, "{\"id\":1,\"method\":\"B.two\",\"params\":null}\n");
  EXPECT_EQ(received[2].text, "{\"id\":2,\"method\":\"C.three\",\"params\":{}}\n");

  // The handshake asks for nothing beyond a plain WebSocket.
  auto handshakes = peer.handshakes();
  // One handshake for three requests: they share the socket that was opened by connect().
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_THAT(handshakes[0], StartsWith("GET /devtools/page/page-1 HTTP/1.1\r\n"));
  EXPECT_THAT(handshakes[0], HasSubstr("Host: 127.0.0.1:" + peer.port() + "\r\n"));
  for (const char* absent : {"Origin", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions"}) {
    EXPECT_THAT(handshakes[0], Not(HasSubstr(absent)));
  }
}

// Separates three outcomes of send(): an error, a reply without a result, and a reply with a
// decoded object. A null result and a missing one both count as a reply without a result.
TEST_F(DevToolsConnectionTest, RepliesBecomeResultsOrNothing) {
  struct Case {
    std::string method;
    PeerReply reply;
    // Empty together with an empty failure means the request succeeds but yields nothing.
    std::optional<json> result;          // the decoded result, when there is one
    std::optional<std::string> failure;  // the error, when the request fails
  };
  // Builds the reply as text, so that the result reaches the client exactly as written, blanks
  // included. The id is copied from the request, because without it the client could not match the
  // reply.
  auto rawReply = [](std::string result) {
    return [result](const json& request) {
      return PeerReply::rawText("{\"id\":" + request["id"].dump() + ",\"result\":" + result + "}");
    };
  };
  const json sent{{"n", 1}, {"big", 12345678901LL}, {"nested", {{"m", {2, nullptr}}}}, {"gone", nullptr}};
  // The same object with its numbers as doubles. The JSON library treats 1 and 1.0 as equal, so
  // comparing with this does not prove the type; the is_number_float checks further down do.
  const json decoded{{"n", 1.0}, {"big", 12345678901.0}, {"nested", {{"m", {2.0, nullptr}}}}, {"gone", nullptr}};
  const Case cases[] = {
      {"With.object", PeerReply::withResult(sent), decoded, std::nullopt},
      {"With.error", PeerReply::error(), std::nullopt, "With.error: Invalid parameters"},
      {"With.null", PeerReply::nullResult(), std::nullopt, std::nullopt},
      {"With.nothing", PeerReply::noResult(), std::nullopt, std::nullopt},
      {"With.list", PeerReply(), std::nullopt, "cannot decode a JSON array as an object"},
      {"With.text", PeerReply::withResult("text"), std::nullopt, "cannot decode a JSON string as an object"},
  };
  peer.onMethod("With.list", rawReply("[1, 2]"));
  for (const Case& c : cases) {
    // "With.list" already has its raw reply from the line above the loop, and the empty PeerReply
    // in its table row must not replace it. Each handler keeps its own copy of the reply.
    if (c.method != "With.list") peer.onMethod(c.method, [reply = c.reply](const json&) { return reply; });
  }

  auto connection = connect(settings());
  ASSERT_TRUE(connection);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ::testing::internal::CaptureStderr();
    auto reply = connection->page()->send(ctx, c.method);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (c.failure) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().text(), *c.failure);
      // A refusal is an error of its own kind, with the browser's words, which also show on a
      // diagnostic line.
      if (c.method == "With.error") {
        // The kind lets a caller tell a refusal by the browser from a reply that could not be
        // decoded without reading the text.
        EXPECT_TRUE(reply.error().is(ErrorKind::Refused));
        EXPECT_THAT(linesOf(err), ElementsAre("error reply to With.error: Invalid parameters"));
      } else {
        EXPECT_THAT(linesOf(err), ElementsAre(StartsWith("unmarshal ")));
      }
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().text();
    // Compares optionals: for "With.null" and "With.nothing" both sides have to be empty.
    EXPECT_EQ(*reply, c.result);
    EXPECT_EQ(err, "");
  }

  // A refusal the caller expects is no news.
  ::testing::internal::CaptureStderr();
  // The option silences the diagnostic line alone; the caller still gets the Refused error.
  auto expected = connection->page()->send(ctx, "With.error", std::nullopt, {.refusalExpected = true});
  EXPECT_TRUE(!expected && expected.error().is(ErrorKind::Refused));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Every number is a double; a null member counts as absent.
  auto object = connection->page()->send(ctx, "With.object");
  // Two layers to check before the double dereference: the request succeeded, and it brought a
  // result.
  ASSERT_TRUE(object && *object);
  EXPECT_TRUE((**object)["big"].is_number_float());
  EXPECT_TRUE((**object)["nested"]["m"][0].is_number_float());
  EXPECT_NE(member(**object, "n"), nullptr);
  EXPECT_EQ(member(**object, "gone"), nullptr);
  EXPECT_EQ(member(**object, "missing"), nullptr);
  // Asking for a member of something that is no object gives a null pointer too, so callers need
  // not check the type first.
  EXPECT_EQ(member(json::array(), "n"), nullptr);

  // A result written with blanks around it decodes as any other.
  peer.onMethod("Raw.spaced", rawReply(R"( {"domains" : [ {"name":"Page","version":"1.3"} ]} )"));
  auto spaced = connection->page()->send(ctx, "Raw.spaced");
  ASSERT_TRUE(spaced && *spaced);
  EXPECT_EQ(**spaced, json::parse(R"({"domains":[{"name":"Page","version":"1.3"}]})"));
}

// A reply goes to the request with its id even when a later request has been answered first.
TEST_F(DevToolsConnectionTest, RepliesAreMatchedByIdInAnyOrder) {
  peer.onMethod("Slow", [](const json&) { return PeerReply::silent(); });
  peer.onMethod("Fast", [](const json&) { return PeerReply::withResult({{"who", "fast"}}); });
  auto connection = connect(settings());
  ASSERT_TRUE(connection);

  // send() blocks until its reply comes, so the unanswered request needs a thread of its own.
  auto slow = std::async(std::launch::async, [&] { return connection->page()->send(ctx, "Slow"); });
  // Makes sure "Slow" went out first and therefore holds id 0; "Fast" then gets id 1. Without this
  // wait the two could swap ids and the hand-written reply below would go to the wrong request.
  ASSERT_TRUE(peer.waitForRequests(1));
  auto fast = connection->page()->send(ctx, "Fast");
  ASSERT_TRUE(fast && *fast);
  EXPECT_EQ((**fast)["who"], "fast");

  peer.sendRaw(replyMessage(0, {{"who", "slow"}}));
  auto late = slow.get();
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((**late)["who"], "slow");
}

// Follows events from the socket to their listeners: which are delivered, in what order, on which
// thread, and what becomes of parameters that are not an object.
TEST_F(DevToolsConnectionTest, EventsReachTheirCallbackInOrderOnAThreadOfTheirOwn) {
  auto connection = connect(settings());
  ASSERT_TRUE(connection);
  // Declared before the subscription whose callback writes to it, so it is destroyed after that
  // subscription.
  Collected first;
  auto listening = connection->page()->onRaw("E.one", [&](const json& params) { first.add(params); });
  // Six events come ahead of the reply, and three of them reach the callback: n 1, the null
  // parameters as an empty object, and n 2. The array and the missing parameters each leave a
  // diagnostic line instead.
  peer.onMethod("Go", [](const json&) {
    return PeerReply()
        .precededBy(eventMessage("E.one", {{"n", 1}}))
        .precededBy(eventMessage("E.none", {{"n", 99}}))  // no callback: dropped
        .precededBy(R"({"method":"E.one","params":null})")
        .precededBy(R"({"method":"E.one","params":[1]})")
        .precededBy(R"({"method":"E.one"})")
        .precededBy(eventMessage("E.one", {{"n", 2}}));
  });

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(connection->page()->send(ctx, "Go"));
  // The reply can overtake the callbacks, which run on another thread, so its arrival does not
  // mean that they are done. As events keep their order, the third value also shows that the two
  // undecodable ones before it have been dealt with.
  ASSERT_TRUE(first.waitFor(3));
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(first.values(), ElementsAre(json{{"n", 1.0}}, json::object(), json{{"n", 2.0}}));
  for (auto id : first.threads()) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_THAT(linesOf(err), ElementsAre("unmarshal [1] 3 cannot decode a JSON array as an object",
                                        StartsWith("unmarshal  0 [json.exception.parse_error.101]")));

  // A second listener hears the event beside the first; one whose subscription has ended no more.
  Collected second;
  auto alsoListening = connection->page()->onRaw("E.one", [&](const json& params) { second.add(params); });
  peer.sendEvent("E.one", {{"n", 3}});
  ASSERT_TRUE(second.waitFor(1));
  ASSERT_TRUE(first.waitFor(4));
  // Assigning an empty subscription ends the old one. The second listener then serves as the
  // witness: once it has seen n 4, the event has been delivered and the first must still stand at
  // four values.
  listening = Subscription();
  peer.sendEvent("E.one", {{"n", 4}});
  ASSERT_TRUE(second.waitFor(2));
  EXPECT_EQ(first.values().size(), 4u);
}

// Checks that a slow callback slows down the reading of the socket and that no event is dropped to
// make room.
TEST_F(DevToolsConnectionTest, AFullEventQueueHoldsRepliesBackUntilTheCallbackCatchesUp) {
  ConnectionSettings s = settings();
  // Ten events are sent against room for two, so the queue is bound to fill while the first
  // callback is held.
  s.eventQueueCapacity = 2;
  auto connection = connect(s);
  ASSERT_TRUE(connection);
  std::promise<void> release, entered;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> callbackReturned{false};
  Collected seen;
  auto listening = connection->page()->onRaw("E.slow", [&, released](const json& params) {
    // Holds up the first event alone. The promise may be set once only, and n is 0 in just one of
    // the ten events.
    if (params["n"] == 0.0) {
      entered.set_value();
      released.wait();
      // Set before the callback returns, and atomic because the thread that waits for the reply
      // reads it.
      callbackReturned = true;
    }
    seen.add(params["n"]);
  });
  peer.onMethod("Go", [](const json&) {
    PeerReply reply = PeerReply::withResult({{"done", true}});
    for (int n = 0; n < 10; ++n) reply.precededBy(eventMessage("E.slow", {{"n", n}}));
    return reply;
  });

  // The reply waits behind events that the connection does not read while the queue is full:
  // it can come only after the callback that holds the queue up has returned.
  bool repliedAfterTheCallback = false;
  // The plain flag is written on this thread and read after reply.get(), which orders the two
  // accesses.
  auto reply = std::async(std::launch::async, [&] {
    auto result = connection->page()->send(ctx, "Go");
    repliedAfterTheCallback = callbackReturned;
    return result;
  });
  // Releases the callback only after it has been entered; the ten seconds merely guard against a
  // hang.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
  auto result = reply.get();
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(repliedAfterTheCallback);
  // When the reply arrives, the last events may still sit in the queue, hence one more wait before
  // the order is compared.
  ASSERT_TRUE(seen.waitFor(10));
  EXPECT_THAT(seen.values(), ElementsAre(0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0));
}

// Ends the socket in several ways while a request waits. That request and the next one must fail
// with the same text, and the cause is reported once.
TEST_F(DevToolsConnectionTest, ALostSocketFailsTheWaitingRequestAndEveryLaterOne) {
  struct Case {
    PeerReply reply;
    std::string readLine;  // a prefix of the first diagnostic line
    std::string kindLine;
  };
  // The close code sent by the peer must show up in the diagnostic line.
  const std::string closeMessage = "read message: websocket closed by the peer with code 1001";
  std::vector<Case> cases = {
      {PeerReply::closeSocket(), closeMessage, "unexpected close error"},
      {PeerReply::dropSocket(), "read message: connection closed by the peer without a close message", "unexpected close error"},
      {PeerReply::resetSocket(), "read message: ", "permanent network error"},
  };
  // A peer that hangs up right after its close message: whatever the answer to it and the end
  // of the network connection then meet, the close message is what is reported. Which of them
  // the client meets varies from run to run, hence the many runs.
  cases.insert(cases.end(), 50, Case{PeerReply::closeAndHangUp(), closeMessage, "unexpected close error"});
  // Fifty-three runs, three distinct endings and fifty repeats of the last, each on a new
  // connection to the same peer. The run number in the trace tells the repeats apart.
  for (std::size_t run = 0; run < cases.size(); ++run) {
    const Case& c = cases[run];
    SCOPED_TRACE("run " + std::to_string(run) + ": " + c.readLine);
    peer.onMethod("Die", [reply = c.reply](const json&) { return reply; });
    auto connection = connect(settings());
    ASSERT_TRUE(connection);
    // The peer keeps its record across runs, so the count is compared with this starting point and
    // not with zero.
    std::size_t before = peer.requests().size();

    ::testing::internal::CaptureStderr();
    auto waiting = connection->page()->send(ctx, "Die");
    auto later = connection->page()->send(ctx, "After");
    std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_FALSE(waiting);
    EXPECT_THAT(waiting.error().text(), StartsWith("connection lost: "));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), waiting.error().text());
    EXPECT_EQ(peer.requests().size(), before + 1);  // nothing is sent on a dead socket
    // Exactly two lines, although two requests failed: the later one reports nothing of its own.
    EXPECT_THAT(linesOf(err), ElementsAre(StartsWith(c.readLine), c.kindLine));
  }
}

TEST_F(DevToolsConnectionTest, ABoundThatRunsOutGivesTheBrowserUpForEverythingAfter) {
  // A frozen browser takes requests and answers nothing: the first bound that runs out ends
  // that wait, and every later request, page move and HTTP exchange fails at once with it.
  struct Case {
    std::string name;
    // Returns text rather than a result because the three stalls yield different result types.
    std::function<std::string(PortConnection&)> stall;  // the error text, empty on success
    std::string error;                                  // a prefix of the error text
  };
  peer.onMethod("Hang", [](const json&) { return PeerReply::silent(); });
  // Hangs on two targets; an empty answer leaves any other request to the peer's normal handling.
  // That is how connect() still gets its list and its page-1 socket with this hook in place.
  peer.onHttp([](const HttpRequestSeen& seen) {
    bool hang = seen.target == "/json/version" || seen.target == "/devtools/page/frozen";
    return hang ? std::optional(HttpReply{.hang = true}) : std::nullopt;
  });
  const std::string version = "http://127.0.0.1:" + peer.port() + "/json/version";
  // Carries its socket URL, so follow() goes straight to the handshake and the stall happens
  // there, not in a lookup of the list.
  const PageTarget frozen{.id = "frozen", .type = "page", .webSocketDebuggerUrl = peer.webSocketUrl("frozen")};
  const Case cases[] = {
      {"a reply",
       [&](PortConnection& c) {
         auto reply = c.page()->send(ctx, "Hang");
         return reply ? std::string() : reply.error().text();
       },
       "connection lost: timed out waiting for reply to Hang"},
      {"an HTTP exchange",
       [&](PortConnection& c) {
         auto body = c.http().get("/json/version", ctx);
         return body ? std::string() : body.error().text();
       },
       "connection lost: Get \"" + version + "\": read: timeout: no answer within 200ms"},
      {"opening a page socket",
       [&](PortConnection& c) {
         auto moved = c.follow(ctx, frozen);
         return moved ? std::string() : moved.error().text();
       },
       "connection lost: websocket \"" + frozen.webSocketDebuggerUrl + "\": handshake: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionSettings s = settings();
    s.replyTimeout = std::chrono::milliseconds(200);
    s.httpTimeout = std::chrono::milliseconds(200);
    auto connection = connect(s);
    ASSERT_TRUE(connection);
    // Proves that the connection works before the stall. The counts are taken after it, so they
    // measure only what the stall and the later calls cause.
    ASSERT_TRUE(connection->page()->send(ctx, "Ping"));
    const std::size_t requests = peer.requests().size(), exchanges = peer.httpRequests().size();

    const std::string stalled = c.stall(*connection);
    EXPECT_THAT(stalled, StartsWith(c.error));
    // This page is listed and would answer, so the failed move to it below comes from the browser
    // having been given up.
    peer.addPage("page-2");
    auto request = connection->page()->send(ctx, "Ping");
    auto list = connection->http().get("/json/list", ctx);
    auto moved = connection->follow(ctx, PageTarget{.id = "page-2"});
    // False only when all three failed, which the error() calls below depend on.
    ASSERT_FALSE(request || list || moved);
    EXPECT_EQ(request.error().text(), stalled);
    EXPECT_EQ(list.error().text(), stalled);
    EXPECT_EQ(moved.error().text(), stalled);
    // The frozen browser was asked nothing more (after a reply that did not come, only to stop
    // the page's script, and on its HTTP interface whether it still answers); a late reply finds
    // nobody.
    EXPECT_EQ(peer.requests().size(), requests + (c.name == "a reply" ? 2 : 0));
    // One exchange in each case: the check after the missing reply, the hanging Get itself, or the
    // hanging handshake.
    EXPECT_EQ(peer.httpRequests().size(), exchanges + 1);
    // In the reply case one request, the Ping with id 0, was counted before the stall, so this
    // sends id 1, the id of "Hang". Nobody may wake up or fail on it.
    peer.sendRaw(replyMessage(static_cast<std::int64_t>(requests), {{"late", true}}));
    connection.reset();
    // Drops page-2 and lists page-1 again, so that the next case connects to the same page as this
    // one did.
    peer.clearTargets();
    peer.addPage("page-1");
  }
}

// An interruption ends both kinds of wait and blocks new work, yet leaves the way open for closing
// the tab during shutdown.
TEST_F(DevToolsConnectionTest, AnInterruptionEndsTheWaitsAndLaterRequestsButNotTheTabClose) {
  peer.onMethod("Hang", [](const json&) { return PeerReply::silent(); });
  Interruption interruption;
  // Hides the fixture's context of the same name, so every call below, those in the lambdas
  // included, carries the interruption.
  const WaitContext ctx(interruption);  // the run's, given to every call
  auto connection = connect(settings(), ctx);
  ASSERT_TRUE(connection);
  testing_support::CallCount listAsked;
  // Installed after connecting, because opening the connection reads /json/list itself and would
  // hang on this answer.
  peer.onHttp([&](const HttpRequestSeen& request) -> std::optional<HttpReply> {
    if (request.target != "/json/list") return std::nullopt;
    // Counted before the hang is returned, which lets the test wait until the exchange has reached
    // the peer.
    listAsked.add();
    return HttpReply{.hang = true};
  });
  const std::size_t sent = peer.requests().size();

  // A reply wait and an HTTP exchange, both under way when the signal comes.
  auto reply = std::async(std::launch::async, [&] { return connection->page()->send(ctx, "Hang"); });
  auto listed = std::async(std::launch::async, [&] { return connection->http().get("/json/list", ctx); });
  // Both calls must have arrived before the signal. Otherwise they might be turned away at the
  // start, and the test would not cover a wait that is cut short.
  ASSERT_TRUE(peer.waitForRequests(sent + 1));
  ASSERT_TRUE(listAsked.waitFor(1));
  interruption.interrupt(SIGTERM);
  auto replied = reply.get();
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error().text(), "interrupted by signal: terminated");
  auto list = listed.get();
  ASSERT_FALSE(list);
  // The HTTP error keeps its "Get" prefix, and neither text says "connection lost": an
  // interruption is not a browser that has stopped answering.
  EXPECT_EQ(list.error().text(), "Get \"http://127.0.0.1:" + peer.port() + "/json/list\": interrupted by signal: terminated");

  // Later requests and page moves fail at once and send nothing; closing the tab still goes out.
  auto later = connection->page()->send(ctx, "Ping");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "interrupted by signal: terminated");
  EXPECT_EQ(peer.requests().size(), sent + 1);
  EXPECT_FALSE(connection->follow(ctx, std::nullopt));
  // Uses the same interrupted context, so it is the request for closing a tab that is let through,
  // not a fresh context.
  EXPECT_TRUE(connection->http().get("/json/close/page-1", ctx));
}

// Guards against a limit on message size along the way from the socket to the decoded result.
TEST_F(DevToolsConnectionTest, AHundredMegabyteReplyArrives) {
  // The shift gives 104857600 bytes, and the braces make it a std::size_t before shifting.
  const std::size_t size = std::size_t{100} << 20;
  peer.onMethod("Page.captureScreenshot", [size](const json&) {
    return PeerReply::withResult({{"data", std::string(size, 'Q')}});
  });
  auto connection = connect(settings());
  ASSERT_TRUE(connection);
  auto reply = connection->page()->send(ctx, "Page.captureScreenshot", json{{"format", "png"}});
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_TRUE(*reply);
  // Takes the string by reference, which spares a copy of the whole reply.
  EXPECT_EQ((**reply)["data"].get_ref<const std::string&>().size(), size);
}

// Moves from page-1 to page-2, stays there on a repeated request, then loses the socket on a page
// that cannot be found. Leaving a page on purpose must not look like a lost connection.
TEST_F(DevToolsConnectionTest, FollowingAnotherPageMovesTheSocketQuietly) {
  peer.addPage("page-2");
  auto connection = connect(settings(true));
  ASSERT_TRUE(connection);
  const std::string url2 = peer.webSocketUrl("page-2");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(connection->page()->send(ctx, "On.first"));
  // A page given by id alone is looked up in the list.
  ASSERT_TRUE(connection->follow(ctx, PageTarget{.id = "page-2"}));
  ASSERT_TRUE(connection->page()->send(ctx, "On.second"));
  // Already there: nothing happens.
  ASSERT_TRUE(connection->follow(ctx, PageTarget{.id = "page-2", .webSocketDebuggerUrl = url2}));
  // A page the browser does not list has no WebSocket URL; the old socket is gone anyway.
  auto unknown = connection->follow(ctx, PageTarget{.id = "page-9"});
  // The failed move leaves no page behind, so this fails with "closed" and does not fall back to
  // page-2.
  auto after = connection->page()->send(ctx, "On.none");
  // Two sockets end here, page-1's on the move and page-2's on the failed one. The capture has to
  // run until both are over, or a late diagnostic line would escape it.
  ASSERT_TRUE(peer.waitForSocketEnds(2));
  std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "no websocket URL");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "closed");

  auto received = peer.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].pageId, "page-1");
  EXPECT_EQ(received[0].message["id"], 0);
  EXPECT_EQ(received[1].pageId, "page-2");
  // The ids run on across sockets: the first request on page-2 has id 1, not 0.
  EXPECT_EQ(received[1].message["id"], 1);
  // Two handshakes for four steps: following the page already in use opens nothing, and the
  // unknown page has no URL to open.
  EXPECT_EQ(peer.handshakes().size(), 2u);
  for (const auto& end : peer.socketEnds()) EXPECT_FALSE(end.closeMessage) << end.pageId;

  EXPECT_THAT(socketTrace(err),
              ElementsAre(StartsWith("SEND {\"id\":0,"), StartsWith("REPLY 0 "), "disconnecting from current tab, id page-1",
                          "connecting to tab " + url2, StartsWith("SEND {\"id\":1,"), StartsWith("REPLY 1 "),
                          "disconnecting from current tab, id page-2"));
  EXPECT_THAT(err, Not(HasSubstr("read message:")));
}

// Closing twice and then through closeConnection must stay silent, and a request in between is
// refused without reaching the peer.
TEST_F(DevToolsConnectionTest, CloseEndsRequestsAndCanBeRepeated) {
  auto connection = connect(settings());
  ASSERT_TRUE(connection);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(connection->close(ctx));
  auto after = connection->page()->send(ctx, "After");
  EXPECT_TRUE(connection->close(ctx));
  closeConnection(*connection, ctx);
  ASSERT_TRUE(peer.waitForSocketEnds(1));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "closed");
  EXPECT_TRUE(peer.requests().empty());
  // The socket is ended without a WebSocket close message, as when moving to another page.
  EXPECT_FALSE(peer.socketEnds()[0].closeMessage);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST_F(DevToolsConnectionTest, ConnectFailsWithoutAPageToDrive) {
  struct Case {
    std::string name;
    // Runs just before the connection is opened. The peer is shared by all cases, so each one sets
    // up the target list or the HTTP answer that it needs.
    std::function<void()> arrange;
    std::string error;  // a prefix of the error text
  };
  const std::string port = peer.port();
  const Case cases[] = {
      {"no page",
       [&] {
         // Leaves a single target whose type is not "page", which must not be picked.
         peer.clearTargets();
         peer.addTarget("ui-1", "browser_ui");
       },
       "no active tab"},
      {"no socket URL",
       [&] {
         // The page is listed but without a socket URL, so the search succeeds and the next step
         // fails.
         peer.clearTargets();
         peer.addTarget("page-x", "page", false);
       },
       "no websocket URL"},
      {"list not JSON", [&] { peer.onHttp([](const HttpRequestSeen&) {
                                return std::optional(HttpReply{200, "<html>"});
                              }); },
       "[json.exception.parse_error.101]"},
      {"handshake refused",
       [&] {
         peer.onHttp([&](const HttpRequestSeen&) {
           // Names a page that the peer does not have. The hook answers every request with this
           // list, so the handshake too gets an ordinary 200 response in place of a WebSocket
           // upgrade.
           json list = json::array({{{"id", "gone"}, {"type", "page"}, {"webSocketDebuggerUrl", peer.webSocketUrl("gone")}}});
           return std::optional(HttpReply{200, list.dump()});
         });
       },
       "websocket \"" + peer.webSocketUrl("gone") + "\": handshake: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ::testing::internal::CaptureStderr();
    auto connection = PortConnection::open(settings(true), ctx);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(connection);
    EXPECT_THAT(connection.error().text(), StartsWith(c.error));
    // The other cases fail before a socket is dialled, so just this one leaves connection lines in
    // the trace.
    if (c.name == "handshake refused") {
      EXPECT_THAT(socketTrace(err),
                  ElementsAre(StartsWith("connecting to tab ws://"), "dial error: " + connection.error().text()));
    }
    // Removes the hook, or the canned answer of this case would carry over into the next.
    peer.onHttp(nullptr);
  }
}

// Fixes the trace format line by line, and shows that parameters marked as secret are left out of
// it.
TEST_F(DevToolsConnectionTest, TraceShowsRequestsEventsAndRepliesButNoScript) {
  peer.onMethod("Page.navigate", [](const json&) {
    return PeerReply::withResult({{"frameId", "F"}}).precededBy(eventMessage("Page.frameNavigated", {{"frame", {{"id", "F"}}}}));
  });
  auto connection = connect(settings(true));
  ASSERT_TRUE(connection);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(connection->page()->send(ctx, "Page.navigate", json{{"url", "about:blank"}}));
  // With secretParams the SEND line drops the whole "params" member instead of masking its value,
  // while the browser still gets the complete request.
  ASSERT_TRUE(connection->page()->send(ctx, "Runtime.evaluate",
                                       json{{"expression", "document.title = 'kept out'"}, {"returnByValue", true}},
                                       {.secretParams = true}));
  // The method alone withholds nothing: the caller says what is secret.
  ASSERT_TRUE(connection->page()->send(ctx, "Runtime.evaluate", json{{"expression", "1"}}));
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(socketTrace(err),
              ElementsAre(R"(SEND {"id":0,"method":"Page.navigate","params":{"url":"about:blank"}})",
                          R"(EVENT Page.frameNavigated {"frame":{"id":"F"}} 0)",  //
                          R"(REPLY 0 {"frameId":"F"})",                           //
                          R"(SEND {"id":1,"method":"Runtime.evaluate"})",         //
                          "REPLY 1 {}",                                           //
                          R"(SEND {"id":2,"method":"Runtime.evaluate","params":{"expression":"1"}})", "REPLY 2 {}"));
  // Searches all of standard error, not just the lines that socketTrace picks.
  EXPECT_THAT(err, Not(HasSubstr("kept out")));
}

// Sends the password through each channel that trace prints from, namely request, reply, event and
// decoding error, and then looks for any of its written forms in the output.
TEST_F(DevToolsConnectionTest, ThePasswordNeverReachesStandardError) {
  const std::string& password = testing::trickyPassword;
  const std::string body = testing::loginBody(password);
  // Carries the login body twice, once as text and once in base64, so a plain search for the
  // password alone would miss the second copy.
  const json submitted{{"requestId", "7"},
                       {"request",
                        {{"url", "http://front.example/authentication/login"},
                         {"method", "POST"},
                         {"hasPostData", true},
                         {"postData", body},
                         {"postDataEntries", {{{"bytes", testing::base64(body)}}}}}}};
  const json console{{"type", "log"}, {"args", {{{"type", "string"}, {"value", password}}}}};
  peer.onMethod("Runtime.evaluate", [&](const json&) {
    return PeerReply::withResult({{"result", {{"type", "string"}, {"value", password}}}})
        .precededBy(eventMessage("Network.requestWillBeSent", submitted))
        .precededBy(eventMessage("Runtime.consoleAPICalled", console))
        .precededBy(R"({"method":"Runtime.consoleAPICalled","params":)" + console.dump(-1, ' ', true) + "}");
  });
  // The result is a bare string, which cannot be decoded as an object, so the diagnostic line has
  // the password at hand when it describes the failure.
  peer.onMethod("Echo.text", [&](const json& request) {
    return PeerReply::rawText("{\"id\":" + request["id"].dump() + ",\"result\":" + json(password).dump() + "}");
  });

  ConnectionSettings s = settings(true);
  // Tells the connection which text to keep out of its output. The evaluate request below does not
  // set secretParams, so this setting is what has to protect it.
  s.secret = password;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto connection = connect(s);
  ASSERT_TRUE(connection);
  Collected bodies;
  auto listening = connection->page()->onRaw("Network.requestWillBeSent",
                                             [&](const json& params) { bodies.add(params["request"]["postData"]); });
  std::string script = "login(" + json(password).dump() + ")";
  ASSERT_TRUE(connection->page()->send(ctx, "Runtime.evaluate", json{{"expression", script}, {"returnByValue", true}}));
  EXPECT_FALSE(connection->page()->send(ctx, "Echo.text"));  // a result that is no object: the "unmarshal" line
  // The event comes on another thread; waiting for it keeps its output inside the capture.
  ASSERT_TRUE(bodies.waitFor(1));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();

  // The callback still gets the event as the browser sent it.
  EXPECT_EQ(bodies.values()[0], body);
  // The whole parameters are replaced by a note saying why, so no part of the request body is
  // printed.
  EXPECT_THAT(err, HasSubstr(R"(EVENT Network.requestWillBeSent {"params withheld":"request body"} 0)"));
  EXPECT_THAT(err, HasSubstr("unmarshal "));
  // The password can appear quoted, escaped or encoded, so each form is searched for on both
  // outputs.
  for (const std::string& form : testing::secretForms(password)) {
    EXPECT_THAT(err, Not(HasSubstr(form)));
    EXPECT_THAT(out, Not(HasSubstr(form)));
  }
}

// Destroys a connection while its callback is blocked and the peer owes it an answer. Neither may
// hold the destruction up.
TEST_F(DevToolsConnectionTest, DestroyingDoesNotWaitForABusyCallbackOrASilentPeer) {
  peer.onMethod("Hang", [](const json&) { return PeerReply::silent(); });
  // Shared ownership, because the blocked callback and the detached thread can outlast the block
  // that created them.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  {
    ConnectionSettings s = settings();
    s.replyTimeout = std::chrono::milliseconds(100);
    auto connection = connect(s);
    ASSERT_TRUE(connection);
    auto listening = connection->page()->onRaw("E.block", [released, entered](const json&) {
      entered->set_value();
      released.wait();
    });
    // A first exchange makes sure the peer holds the socket before it sends the event.
    ASSERT_TRUE(connection->page()->send(ctx, "Ping"));
    peer.sendEvent("E.block", json::object());
    // From here on the callback is known to be stuck in its wait, which is the state the
    // destruction must cope with.
    ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Fails after the 100 ms reply bound, which adds an unanswered request to the blocked
    // callback.
    EXPECT_FALSE(connection->page()->send(ctx, "Hang"));
    // Destroyed on a thread of its own, so that a destruction that hangs fails the test rather
    // than stalling it; the bound is only a guard against that hang.
    auto destroyed = std::make_shared<std::promise<void>>();
    auto gone = destroyed->get_future();
    // The thread takes the connection over, so leaving the block cannot destroy it a second time
    // or wait for it. The subscription stays behind and, when all goes well, ends after its
    // connection.
    std::thread([connection = std::move(connection), destroyed]() mutable {
      connection.reset();
      destroyed->set_value();
    }).detach();
    const bool ended = gone.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "destroying the connection hangs on the busy callback or the silent peer";
    if (!ended) {
      // Let the stuck destruction end before the peer goes.
      release->set_value();
      gone.wait_for(std::chrono::seconds(30));
      return;
    }
  }
  // Reached when the destruction did not hang: the callback, still waiting until now, may return
  // at last.
  release->set_value();
}

// The browser's list supplies the socket URL, so its unusual parts have to be taken apart before
// the handshake is written.
TEST_F(DevToolsConnectionTest, PageSocketUrlIsSplitByTheUrlRules) {
  // Upper-case scheme, user information and a fragment: the handshake goes to the path alone.
  const std::string odd = "WS://user:pw@127.0.0.1:" + peer.port() + "/devtools/page/page-1#fragment";
  peer.onHttp([&](const HttpRequestSeen& request) -> std::optional<HttpReply> {
    // Replaces the list alone; the handshake still meets the peer's normal answer and can succeed.
    if (!request.target.starts_with("/json/list")) return std::nullopt;
    json list = json::array({{{"id", "page-1"}, {"type", "page"}, {"webSocketDebuggerUrl", odd}}});
    return HttpReply{200, list.dump()};
  });
  auto connection = connect(settings());
  ASSERT_TRUE(connection);
  auto handshakes = peer.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_THAT(handshakes[0], StartsWith("GET /devtools/page/page-1 HTTP/1.1\r\n"));
  EXPECT_THAT(handshakes[0], HasSubstr("Host: 127.0.0.1:" + peer.port() + "\r\n"));
  // The user information must not leak into any header or into the request line.
  EXPECT_THAT(handshakes[0], Not(HasSubstr("user")));
}

}  // namespace
}  // namespace pantograph

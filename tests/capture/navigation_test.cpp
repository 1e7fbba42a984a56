#include "capture/navigation.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "peer_session.hpp"

namespace pantograph {
namespace {

// The JavaScript string literal that follows `assignment` in the script, read back as JSON.
std::string literalAfter(const std::string& script, const std::string& assignment) {
  // The assignment text has to reach right up to the opening quote, because the literal is taken
  // to start at the next character. If it is not found, a marker text comes back, which makes the
  // caller's comparison fail with a readable reason.
  std::size_t start = script.find(assignment);
  if (start == std::string::npos) return "<no " + assignment + ">";
  start += assignment.size();
  // The scan starts behind the opening quote and steps over a backslash together with the
  // character after it, so an escaped quote does not end the literal. For "a\"b" it visits
  // positions 1, 2, 4 and stops at 5, and the six characters 0 to 5 are parsed to a"b.
  std::size_t end = start + 1;
  while (end < script.size() && script[end] != '"') end += script[end] == '\\' ? 2 : 1;
  return nlohmann::json::parse(script.substr(start, end + 1 - start)).get<std::string>();
}

TEST(LoginScript, ValuesReachTheFormUnchangedAndCannotEndTheirLiteral) {
  const std::string user = "a\"b'c\\d\ne</script>\xE2\x80\xA8x";
  const std::string password = "p\"w'\\\r\n\t</SCRIPT><!--\xE2\x80\xA9";
  std::string script = loginScript({"http://front.example"}, user, password);

  EXPECT_EQ(literalAfter(script, "user.value = "), user);
  EXPECT_EQ(literalAfter(script, "password.value = "), password);
  for (const char* unsafe : {"</", "\n", "\r", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    EXPECT_EQ(script.find(unsafe), std::string::npos) << unsafe;
  }
  EXPECT_NE(script.find(R"(document.querySelector("input[id^=form_login_username]"))"), std::string::npos);
  EXPECT_NE(script.find(R"(document.querySelector("input[id^=form_login_password]"))"), std::string::npos);
  EXPECT_NE(script.find(R"(document.querySelector("input[id^=form_login_btn_submit]"))"), std::string::npos);
  EXPECT_NE(script.find("submit.click();"), std::string::npos);
  // The check comes first, in the same script: a page of another origin gets nothing typed.
  EXPECT_TRUE(script.starts_with(
      R"(var origin = location.origin;if (origin !== "http://front.example" && true) return origin;var user = )"))
      << script;
}

// The origins whose login page gets the form filled in, as the browser writes a page's origin:
// scheme and host in lower case, no default port, no path or credentials; an http address also
// allows its host over https, as a browser's own upgrade does (port 80 as 443, others kept).
TEST(LoginOrigins, AreTheAddresssOwnAndItsUpgradeToHttps) {
  using Origins = std::vector<std::string>;
  struct Case {
    std::string address;
    Origins origins;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/icingaweb2", {"http://127.0.0.1:8080", "https://127.0.0.1:8080"}},
      {"HTTP://Monitor.Example:80/icingaweb2", {"http://monitor.example", "https://monitor.example"}},
      {"http://monitor.example", {"http://monitor.example", "https://monitor.example"}},
      {"https://monitor.example:443/x?y#z", {"https://monitor.example"}},
      {"https://monitor.example:8443", {"https://monitor.example:8443"}},
      {"https://user:pw@monitor.example/icingaweb2", {"https://monitor.example"}},
      {"http://[::1]:8080/icingaweb2", {"http://[::1]:8080", "https://[::1]:8080"}},
      {"https://[::1]/icingaweb2", {"https://[::1]"}},
      {"http://monitor.example:080/", {"http://monitor.example", "https://monitor.example"}},
      {"monitor.example/icingaweb2", {}},
      {"", {}},
      {"/", {}},
      {"http:///icingaweb2", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(loginOrigins(c.address), c.origins) << c.address;
}

// Every byte of the name outside letters, digits and "-._~" is written %XX in upper-case hex,
// so that the front end reads the name as it was given and the browser's history keeps the URL
// byte for byte; a name of only those characters stands in the URL unchanged.
TEST(DiagramViewUrl, EncodesEveryByteOfTheNameOutsideTheUnreservedOnes) {
  const std::string base = "http://front.example/icingaweb2";
  const std::string flags = "&showFullscreen&showCompact&noBorder";
  struct Case {
    std::string name;
    std::string query;
  };
  // A name that already looks encoded is encoded again: in "%2e%2e" each % becomes %25, giving
  // "%252e%252e", which decodes back to the name given. Unencoded, the & of "a&b=c" would start a
  // new parameter. An empty name leaves "name=" with nothing behind it, followed by the flags.
  const Case cases[] = {
      {"dummymap", "dummymap"},
      {"Core-Net_2.v~1", "Core-Net_2.v~1"},
      {"", ""},
      {"a b", "a%20b"},
      {"\xC3\xA4", "%C3%A4"},  // ä in UTF-8
      {"a&b=c", "a%26b%3Dc"},
      {"a#b", "a%23b"},
      {"%2e%2e", "%252e%252e"},
      {"a+b", "a%2Bb"},
      {"a?b/c", "a%3Fb%2Fc"},
      {"\x01\x7F\xFF'\"<>", "%01%7F%FF%27%22%3C%3E"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diagramViewUrl(base, c.name), base + "/tessel/view?name=" + c.query + flags) << c.name;
  }
}

using testing::PeerReply;

// The current index is given apart from the list, so a test can make the last entry differ from
// the current one.
nlohmann::json history(std::vector<std::string> urls, int current) {
  nlohmann::json entries = nlohmann::json::array();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    entries.push_back({{"id", 10.0 + i}, {"url", urls[i]}, {"title", "t"}, {"transitionType", "typed"}});
  }
  return {{"currentIndex", current}, {"entries", entries}};
}

class OpenDiagramView : public PeerSession {
 protected:
  void SetUp() override {
    PeerSession::SetUp();
    diagram.address = "http://front.example/icingaweb2";
    diagram.name = "dummymap";
    diagram.user = "tessel";
    // The quote in the password makes the expected login script depend on escaping.
    diagram.pass = "s3cret\"pw";
  }

  // Opens the view with short pauses (or those given), and the requests in the order they
  // were made: "Page.navigate <url>", "Page.getNavigationHistory", ...
  Result<void> open(PauseEnds ends = {}, NavigationPauses pauses = shortPauses) {
    ::testing::internal::CaptureStdout();
    auto done = openDiagramView(*session, diagram, ctx, ends, pauses);
    catchUp();
    output = ::testing::internal::GetCapturedStdout();
    return done;
  }
  void catchUp() {
    auto all = requests();
    for (; seen < all.size(); ++seen) {
      const auto& request = all[seen];
      std::string entry = request.value("method", "");
      if (entry == "Page.navigate") entry += " " + request["params"].value("url", "");
      timeline.push_back(entry);
    }
  }

  const std::string view = "http://front.example/icingaweb2/tessel/view?name=dummymap&showFullscreen&showCompact&noBorder";
  const std::string login = "http://front.example/icingaweb2/authentication/login";
  // Static because open() uses it as a default argument, which cannot name a non-static member.
  static constexpr NavigationPauses shortPauses{std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                                std::chrono::milliseconds(1)};
  DiagramRequest diagram;
  std::vector<std::string> timeline;
  std::size_t seen = 0;
  std::string output;
};

TEST_F(OpenDiagramView, StaysOnTheViewWithoutLogin) {
  answer("Page.getNavigationHistory", PeerReply::withResult(history({"about:blank", view}, 1)));
  auto done = open();
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(timeline, (std::vector<std::string>{"Page.navigate " + view, "Page.getNavigationHistory"}));
  EXPECT_EQ(output, "[DEBUG] Navigating to  " + view + "\n[DEBUG] Navigated to  " + view + "\n");
  // Passes for params that are absent as well as for null, since indexing a missing key gives null
  // here.
  EXPECT_TRUE(requests()[1]["params"].is_null());
  EXPECT_EQ(requests()[0]["params"], (nlohmann::json{{"url", view}}));  // no transitionType
}

TEST_F(OpenDiagramView, LogsInOnceWhenSentElsewhere) {
  // The last entry counts even when it is not the current one.
  answer("Page.getNavigationHistory", PeerReply::withResult(history({view, login + "?redirect=x"}, 0)));
  answer("Runtime.evaluate", PeerReply::error("script failed"));
  auto done = open();
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(timeline, (std::vector<std::string>{"Page.navigate " + view, "Page.getNavigationHistory", "Page.navigate " + login,
                                                "Runtime.evaluate", "Page.navigate " + view}));
  EXPECT_EQ(output, "[DEBUG] Navigating to  " + view + "\n[DEBUG] Navigated to  " + login + "?redirect=x\n[DEBUG] Logging in\n");
  const nlohmann::json evaluate = requests()[3]["params"];
  EXPECT_EQ(evaluate["expression"],
            "(function(){" + loginScript({"http://front.example", "https://front.example"}, "tessel", "s3cret\"pw") + "})()");
  EXPECT_EQ(evaluate["returnByValue"], true);
}

// A run of several diagrams ends the pause after the view on the diagram's notice; a browser of
// the run's own ends each pause on the page's own sign: its load event after a navigation, the
// answer to the login form's request after the login script. With pauses of an hour, the step
// ends only when each pause ends on its sign.
TEST_F(OpenDiagramView, PausesEndOnTheirSigns) {
  const std::string loginRequest = testing::eventMessage(
      "Network.requestWillBeSent", {{"requestId", "7.1"}, {"request", {{"method", "POST"}, {"url", login}}}});
  const std::string loginAnswer = testing::eventMessage("Network.responseReceived", {{"requestId", "7.1"}});
  // Each navigation brings a document of the main frame, and then its load event.
  peer.onMethod("Page.navigate", [](const nlohmann::json&) {
    return PeerReply::withResult({{"frameId", "F"}})
        .precededBy(testing::eventMessage("Page.frameNavigated", {{"frame", {{"id", "F"}, {"loaderId", "L"}}}}))
        .precededBy(testing::eventMessage("Page.loadEventFired", {{"timestamp", 1}}));
  });
  peer.onMethod("Runtime.evaluate", [&](const nlohmann::json&) {
    return PeerReply::withResult({}).precededBy(loginRequest).precededBy(loginAnswer);
  });
  answer("Page.getNavigationHistory", PeerReply::withResult(history({login + "?redirect=x"}, 0)));
  const std::chrono::hours hour(1);
  auto page = std::make_shared<PageEvents>(login);
  const Subscriptions listening = PageEvents::listen(page, *session);
  auto done = std::async(std::launch::async, [&] {
    return open(PauseEnds{nullptr, page.get()}, NavigationPauses{hour, hour, hour});
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a pause did not end on its sign";
  ASSERT_TRUE(done.get());

  // The notice of a list's diagram, come before the view's navigation.
  LoadSignal notice;
  notice.signal();
  answer("Page.getNavigationHistory", PeerReply::withResult(history({view}, 0)));
  auto shown = std::async(std::launch::async, [&] {
    return open(PauseEnds{&notice, nullptr}, NavigationPauses{hour, hour, hour});
  });
  ASSERT_EQ(shown.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the pause did not end on the notice";
  ASSERT_TRUE(shown.get());
}

// A load event that comes while the page still shows the document it had when the view was
// asked for is that document's (a page that left for another one right before): the pause goes
// on until the view's own document has loaded.
TEST_F(OpenDiagramView, TheLoadOfTheDocumentBeforeDoesNotEndThePause) {
  const std::string staleLoad = testing::eventMessage("Page.loadEventFired", {{"timestamp", 1}});
  peer.onMethod("Page.navigate", [&](const nlohmann::json&) {
    return PeerReply::withResult({{"frameId", "F"}}).precededBy(staleLoad);
  });
  answer("Page.getNavigationHistory", PeerReply::withResult(history({view}, 0)));
  auto page = std::make_shared<PageEvents>(login);
  const Subscriptions listening = PageEvents::listen(page, *session);
  const std::chrono::hours hour(1);
  auto done = std::async(std::launch::async, [&] {
    return open(PauseEnds{nullptr, page.get()}, NavigationPauses{hour, hour, hour});
  });
  ASSERT_TRUE(peer.waitForRequests(seen + 1));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "the stale load ended the pause";
  peer.sendEvent("Page.frameNavigated", {{"frame", {{"id", "F"}, {"loaderId", "L2"}}}});
  peer.sendEvent("Page.loadEventFired", {{"timestamp", 2}});
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the view's own load did not end the pause";
  EXPECT_TRUE(done.get());
}

TEST_F(OpenDiagramView, FailuresCarryTheirStepContext) {
  struct Case {
    const char* what;
    std::function<PeerReply(const std::string& url, int call)> navigate;
    PeerReply history;
    std::string error;
  };
  auto refused = [] { return PeerReply::withResult({{"frameId", "F"}, {"errorText", "net::ERR_CONNECTION_REFUSED"}}); };
  auto download = [] {
    return PeerReply::withResult({{"frameId", "F"}, {"errorText", "net::ERR_ABORTED"}, {"isDownload", true}});
  };
  auto fine = [] { return PeerReply::withResult({{"frameId", "F"}}); };
  const std::string elsewhere = "http://front.example/icingaweb2/authentication/login";
  const Case cases[] = {
      {"view refused", [&](const std::string&, int) { return refused(); }, PeerReply::withResult(history({view}, 0)),
       "could not navigate to icingaweb2 diagram view: NavigationError:net::ERR_CONNECTION_REFUSED"},
      {"history refused", [&](const std::string&, int) { return fine(); }, PeerReply::error("no history"),
       "could not get navigation history: cannot decode navigation history: empty reply"},
      {"history malformed", [&](const std::string&, int) { return fine(); },
       PeerReply::withResult({{"currentIndex", 0}, {"entries", "none"}}),
       "could not get navigation history: cannot decode navigation history: \"entries\" is not a list"},
      {"login page refused", [&](const std::string& url, int) { return url == login ? refused() : fine(); },
       PeerReply::withResult(history({elsewhere}, 0)),
       "could not navigate to icingaweb2 authentication page: NavigationError:net::ERR_CONNECTION_REFUSED"},
      {"view after login refused", [&](const std::string&, int call) { return call == 3 ? refused() : fine(); },
       PeerReply::withResult(history({elsewhere}, 0)),
       "could not navigate to icingaweb2 diagram view after login: NavigationError:net::ERR_CONNECTION_REFUSED"},
      {"view answered with a download", [&](const std::string&, int) { return download(); },
       PeerReply::withResult(history({view}, 0)),
       "could not navigate to icingaweb2 diagram view: NavigationError:net::ERR_ABORTED (the front end answered with a file to "
       "download, which was refused)"},
      {"a navigation answered with an error is no failure", [&](const std::string&, int) { return PeerReply::error(); },
       PeerReply::withResult(history({view}, 0)), ""},
      {"no entries: log in", [&](const std::string&, int) { return fine(); },
       PeerReply::withResult({{"currentIndex", 0}, {"entries", nlohmann::json::array()}}), ""},
  };
  answer("Runtime.evaluate", PeerReply::withResult({{"result", {{"type", "undefined"}}}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto calls = std::make_shared<int>(0);
    peer.onMethod("Page.navigate", [&c, calls](const nlohmann::json& request) {
      return c.navigate(request["params"].value("url", ""), ++*calls);
    });
    answer("Page.getNavigationHistory", c.history);
    auto done = open();
    EXPECT_EQ(done ? std::string() : done.error().text(), c.error);
  }
}

// The login script answers only on a page of another origin, with that origin: the step fails
// there without a second view; an answer of any other kind (none, the script's exception, even
// one that carries a text) is no refusal and the view is opened again.
TEST_F(OpenDiagramView, ALoginPageOfAnotherOriginFailsTheStep) {
  answer("Page.getNavigationHistory", PeerReply::withResult(history({"http://elsewhere.example/login"}, 0)));
  answer("Runtime.evaluate", PeerReply::withResult({{"result", {{"type", "string"}, {"value", "http://elsewhere.example"}}}}));
  auto refused = open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "could not log in: the login page is on http://elsewhere.example, not on the front end's origin "
            "http://front.example: nothing was typed");
  EXPECT_EQ(timeline.back(), "Runtime.evaluate");

  // An address without an origin leads to no front end: nothing was typed, and the step goes on
  // to the view, which then shows what the address gave.
  diagram.address = "";
  timeline.clear();
  auto nowhere = open();
  EXPECT_TRUE(nowhere.has_value()) << nowhere.error().text();
  EXPECT_EQ(timeline.back(), "Page.navigate /tessel/view?name=dummymap&showFullscreen&showCompact&noBorder");
  diagram.address = "http://front.example/icingaweb2";

  for (const PeerReply& other :
       {PeerReply::withResult({{"result", {{"type", "undefined"}}}}), PeerReply::error("no such context"),
        PeerReply::withResult({{"result", {{"type", "string"}, {"value", "thrown"}}}, {"exceptionDetails", {{"text", "x"}}}})}) {
    timeline.clear();
    answer("Runtime.evaluate", other);
    auto done = open();
    EXPECT_TRUE(done.has_value()) << done.error().text();
    EXPECT_EQ(timeline.back(), "Page.navigate " + view);
  }
}

}  // namespace
}  // namespace pantograph

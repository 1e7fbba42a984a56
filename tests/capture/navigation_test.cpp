#include "capture/navigation.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peer_session.hpp"

namespace pantograph {
namespace {

// The JavaScript string literal that follows `assignment` in the script, read back as JSON.
std::string literalAfter(const std::string& script, const std::string& assignment) {
  std::size_t start = script.find(assignment);
  if (start == std::string::npos) return "<no " + assignment + ">";
  start += assignment.size();
  std::size_t end = start + 1;
  while (end < script.size() && script[end] != '"') end += script[end] == '\\' ? 2 : 1;
  return nlohmann::json::parse(script.substr(start, end + 1 - start)).get<std::string>();
}

TEST(LoginScript, ValuesReachTheFormUnchangedAndCannotEndTheirLiteral) {
  const std::string user = "a\"b'c\\d\ne</script>\xE2\x80\xA8x";
  const std::string password = "p\"w'\\\r\n\t</SCRIPT><!--\xE2\x80\xA9";
  std::string script = loginScript(user, password);

  EXPECT_EQ(literalAfter(script, "user.value = "), user);
  EXPECT_EQ(literalAfter(script, "password.value = "), password);
  for (const char* unsafe : {"</", "\n", "\r", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    EXPECT_EQ(script.find(unsafe), std::string::npos) << unsafe;
  }
  EXPECT_NE(script.find(R"(document.querySelector("input[id^=form_login_username]"))"), std::string::npos);
  EXPECT_NE(script.find(R"(document.querySelector("input[id^=form_login_password]"))"), std::string::npos);
  EXPECT_NE(script.find(R"(document.querySelector("input[id^=form_login_btn_submit]"))"), std::string::npos);
  EXPECT_NE(script.find("submit.click();"), std::string::npos);
}

using testing::PeerReply;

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
    options.address = "http://front.example/icingaweb2";
    options.name = "dummymap";
    options.user = "tessel";
    options.pass = "s3cret\"pw";
  }

  // Requests and pauses in the order they happened: "Page.navigate <url>", "wait 1000", ...
  // With `viewPauseApart`, the pause after the view's navigation shows as "view wait ...".
  Result<void> open(bool viewPauseApart = false) {
    ::testing::internal::CaptureStdout();
    auto pause = [this](std::string what) {
      return [this, what](std::chrono::milliseconds span) {
        catchUp();
        timeline.push_back(what + std::to_string(span.count()));
      };
    };
    auto done = openDiagramView(*connection, options, pause("wait "), viewPauseApart ? Pause(pause("view wait ")) : Pause());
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
  RunOptions options;
  std::vector<std::string> timeline;
  std::size_t seen = 0;
  std::string output;
};

TEST_F(OpenDiagramView, StaysOnTheViewWithoutLogin) {
  answer("Page.getNavigationHistory", PeerReply::withResult(history({"about:blank", view}, 1)));
  auto done = open();
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(timeline, (std::vector<std::string>{"Page.navigate " + view, "wait 1000", "Page.getNavigationHistory"}));
  EXPECT_EQ(output, "[DEBUG] Navigating to  " + view + "\n[DEBUG] Navigated to  " + view + "\n");
  EXPECT_TRUE(requests()[1]["params"].is_null());
  EXPECT_EQ(requests()[0]["params"], (nlohmann::json{{"url", view}}));  // no transitionType
}

TEST_F(OpenDiagramView, LogsInOnceWhenSentElsewhere) {
  // The last entry counts even when it is not the current one.
  answer("Page.getNavigationHistory", PeerReply::withResult(history({view, login + "?redirect=x"}, 0)));
  answer("Runtime.evaluate", PeerReply::error("script failed"));
  auto done = open();
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(timeline,
            (std::vector<std::string>{"Page.navigate " + view, "wait 1000", "Page.getNavigationHistory", "Page.navigate " + login,
                                      "wait 2000", "Runtime.evaluate", "wait 1000", "Page.navigate " + view}));
  EXPECT_EQ(output, "[DEBUG] Navigating to  " + view + "\n[DEBUG] Navigated to  " + login + "?redirect=x\n[DEBUG] Logging in\n");
  const nlohmann::json evaluate = requests()[3]["params"];
  EXPECT_EQ(evaluate["expression"], "(function(){" + loginScript("tessel", "s3cret\"pw") + "})()");
  EXPECT_EQ(evaluate["returnByValue"], true);
}

// A run of several diagrams ends the pause after the view early on the diagram's notice; the
// login's pauses stay as they are.
TEST_F(OpenDiagramView, OnlyThePauseAfterTheViewIsTheViewPause) {
  answer("Page.getNavigationHistory", PeerReply::withResult(history({login + "?redirect=x"}, 0)));
  auto done = open(true);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(timeline, (std::vector<std::string>{"Page.navigate " + view, "view wait 1000", "Page.getNavigationHistory",
                                                "Page.navigate " + login, "wait 2000", "Runtime.evaluate", "wait 1000",
                                                "Page.navigate " + view}));
}

TEST_F(OpenDiagramView, FailuresCarryTheirStepContext) {
  struct Case {
    const char* what;
    std::function<PeerReply(const std::string& url, int call)> navigate;
    PeerReply history;
    std::string error;
  };
  auto refused = [] { return PeerReply::withResult({{"frameId", "F"}, {"errorText", "net::ERR_CONNECTION_REFUSED"}}); };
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
      {"a navigation answered with an error is no failure", [&](const std::string&, int) { return PeerReply::error(); },
       PeerReply::withResult(history({view}, 0)), ""},
      {"no entries: log in", [&](const std::string&, int) { return fine(); },
       PeerReply::withResult({{"currentIndex", 0}, {"entries", nlohmann::json::array()}}), ""},
  };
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

}  // namespace
}  // namespace pantograph

#include "browser/pages/tab_setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "browser/protocol/page_events.hpp"
#include "call_count.hpp"
#include "fake_devtools_peer.hpp"
#include "fake_pipe_browser.hpp"
#include "base/logger.hpp"

namespace pantograph {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PeerReply;

class TabSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    log.configure(true);
    settings.port = peer.port();
  }
  std::unique_ptr<PortConnection> connect() {
    auto connected = PortConnection::open(settings, ctx);
    EXPECT_TRUE(connected.has_value()) << connected.error().text();
    return connected ? std::move(*connected) : nullptr;
  }
  // (page, id, method) of every request the pages received, in arrival order.
  std::vector<std::tuple<std::string, std::int64_t, std::string>> received() const {
    std::vector<std::tuple<std::string, std::int64_t, std::string>> out;
    for (const auto& r : peer.requests()) out.emplace_back(r.pageId, r.message.value("id", -1), r.message.value("method", ""));
    return out;
  }
  static std::set<std::string> methodsOf(const std::vector<std::tuple<std::string, std::int64_t, std::string>>& requests,
                                         std::size_t from, std::size_t to) {
    std::set<std::string> out;
    for (std::size_t i = from; i < to; ++i) out.insert(std::get<2>(requests[i]));
    return out;
  }

  testing::FakeDevToolsPeer peer;
  ConnectionSettings settings;
  const WaitContext ctx;
};

const std::set<std::string> fiveEnables = {"Runtime.enable", "Network.enable", "Page.enable", "DOM.enable", "Log.enable"};

TEST_F(TabSetup, ReusesTheFirstPageAndSendsTheRequestsInOrder) {
  testing_support::CallCount consoleEvents;
  auto connection = connect();
  ASSERT_TRUE(connection);
  ::testing::internal::CaptureStdout();
  BrowserTabs tabs(portTabs(*connection));
  // What watches the tab's session lives as long as the prepared tab.
  PreparedTab prepared = prepareTab(
      tabs,
      [&](PageSession& session) {
        Subscriptions watching;
        watching.push_back(session.on<events::ConsoleCalled>([&](const auto&) { consoleEvents.add(); }));
        return watching;
      },
      ctx);
  const std::optional<PageTarget>& tab = prepared.tab;
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(tab.has_value());
  EXPECT_EQ(tab->id, "page-1");
  EXPECT_EQ(out,
            "[DEBUG] Browser remote version: &{FakeChromium/1.0 1.3 Mozilla/5.0 FakeChromium/1.0 1.0.0 537.36}\n"
            "[DEBUG] Reusing old tab\n");
  auto requests = received();
  ASSERT_EQ(requests.size(), 12u);
  EXPECT_EQ(requests[0], std::make_tuple(std::string("page-1"), std::int64_t{0}, std::string("Network.setBlockedURLs")));
  EXPECT_EQ(peer.requests()[0].message["params"], nlohmann::json::parse(R"({"urls":["*.gif"]})"));
  const char* firstFive[] = {"Runtime.enable", "Network.enable", "Page.enable", "DOM.enable", "Log.enable"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(std::get<2>(requests[1 + i]), firstFive[i]);
  EXPECT_EQ(methodsOf(requests, 6, 11), fiveEnables);        // the activation enables them again
  EXPECT_EQ(std::get<2>(requests[11]), "Inspector.enable");  // so that a crash of the page is told
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(std::get<0>(requests[i]), "page-1");
    EXPECT_EQ(std::get<1>(requests[i]), static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(peer.handshakes().size(), 1u);  // the activation keeps the socket it has

  peer.sendEvent("Runtime.consoleAPICalled", {{"type", "log"}, {"args", nlohmann::json::array()}});
  EXPECT_TRUE(consoleEvents.waitFor(1));
  EXPECT_EQ(consoleEvents.value(), 1);

  // Every listed domain is enabled, in list order, after "Schema.getDomains".
  peer.onMethod("Schema.getDomains", [](const nlohmann::json&) {
    return PeerReply::withResult(
        {{"domains", {{{"name", "Audits"}, {"version", "1.3"}}, {{"name", "CSS"}, {"version", "1.3"}}}}});
  });
  EXPECT_TRUE(tabs.enableAllDomains(ctx).has_value());
  requests = received();
  ASSERT_EQ(requests.size(), 15u);
  EXPECT_EQ(std::get<2>(requests[12]), "Schema.getDomains");
  EXPECT_EQ(std::get<2>(requests[13]), "Audits.enable");
  EXPECT_EQ(std::get<2>(requests[14]), "CSS.enable");

  ::testing::internal::CaptureStdout();
  closeTab(tabs, tab, ctx);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(peer.httpRequests().back().target, "/json/close/page-1");
}

TEST_F(TabSetup, OpensANewTabWhenThePageListFails) {
  auto connection = connect();
  ASSERT_TRUE(connection);
  // From now on the page list fails, as a browser in trouble might.
  peer.onHttp([](const testing::HttpRequestSeen& seen) -> std::optional<testing::HttpReply> {
    if (seen.target == "/json/list") return testing::HttpReply{500, "busy"};
    return std::nullopt;
  });
  ::testing::internal::CaptureStdout();
  BrowserTabs tabs(portTabs(*connection));
  auto tab = prepareTab(tabs, {}, ctx).tab;
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(tab.has_value());
  EXPECT_EQ(tab->id, "page-2");
  EXPECT_THAT(out, HasSubstr("[ERROR] could not get tab list: HTTP 500 Internal Server Error busy\n[DEBUG] Creating new tab\n"));
  EXPECT_THAT(out, Not(HasSubstr("could not activate")));
  auto requests = received();
  ASSERT_EQ(requests.size(), 12u);
  // The GIF blocking and the first enables went to the first page; the new page gets the
  // enables again through the activation, and not the blocking.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(std::get<0>(requests[i]), "page-1");
  for (std::size_t i = 6; i < 12; ++i) EXPECT_EQ(std::get<0>(requests[i]), "page-2");
  EXPECT_EQ(methodsOf(requests, 6, 11), fiveEnables);
  bool putNew = false;
  for (const auto& seen : peer.httpRequests()) putNew |= seen.method == "PUT" && seen.target == "/json/new?about:blank";
  EXPECT_TRUE(putNew);

  // A crash of that page: a fresh tab set up as the first was, the crashed one closed once the
  // socket has left it.
  const std::size_t before = received().size();
  ::testing::internal::CaptureStdout();
  auto prepared = openFreshTab(tabs, *tab, {}, ctx);
  ASSERT_TRUE(prepared) << prepared.error().text();
  auto fresh = prepared->tab;
  EXPECT_TRUE(setUpFreshTab(tabs, *fresh, ctx));
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(fresh->id, "page-3");
  EXPECT_EQ(out, "[DEBUG] Creating new tab\n");
  requests = received();
  ASSERT_EQ(requests.size(), before + 8);
  // First the crash reports, so that a fresh tab that died already says so.
  EXPECT_EQ(std::get<2>(requests[before]), "Inspector.enable");
  EXPECT_EQ(std::get<2>(requests[before + 1]), "Network.setBlockedURLs");
  EXPECT_EQ(methodsOf(requests, before + 2, before + 8), [] {
    auto domains = fiveEnables;
    domains.insert("Inspector.enable");
    return domains;
  }());
  for (std::size_t i = before; i < requests.size(); ++i) EXPECT_EQ(std::get<0>(requests[i]), "page-3");
  std::vector<std::string> http;
  for (const auto& seen : peer.httpRequests()) http.push_back(seen.method + " " + seen.target);
  EXPECT_EQ(std::vector<std::string>(http.end() - 3, http.end()),
            (std::vector<std::string>{"PUT /json/new?about:blank", "GET /json/close/page-2", "GET /json/activate/page-3"}));
}

// A browser of the run's own has no page to begin with: the set-up makes one first, over the
// Target domain, and everything of the set-up goes to its session.
TEST(TabSetupOverThePipe, MakesTheTabFirstAndSetsItUpInItsSession) {
  log.configure(true);
  testing::FakePipeBrowser browser;
  auto connection = PipeConnection::open({}, browser.clientEnds(), {});
  BrowserTabs tabs(pipeTabs(*connection));
  ::testing::internal::CaptureStdout();
  auto tab = prepareTab(tabs, {}, {}).tab;
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(tab.has_value());
  EXPECT_EQ(tab->id, "target-1");
  // The version from the browser's own record, which has no WebKit version.
  EXPECT_EQ(out,
            "[DEBUG] Browser remote version: &{FakeChromium/1.0 1.3 Mozilla/5.0 FakeChromium/1.0 1.0.0 }\n"
            "[DEBUG] Creating new tab\n");
  std::vector<std::string> sent;
  for (const auto& request : browser.requests()) {
    sent.push_back(request.pageId + " " + request.message.value("method", ""));
  }
  const std::string session = "session-target-1 ";
  ASSERT_EQ(sent.size(), 16u);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 4),
            (std::vector<std::string>{" Browser.getVersion", " Target.createTarget", " Target.attachToTarget",
                                      session + "Network.setBlockedURLs"}));
  for (std::size_t i = 4; i < 9; ++i) EXPECT_EQ(sent[i].substr(0, session.size()), session) << sent[i];
  EXPECT_EQ(sent[9], " Target.activateTarget");
  for (std::size_t i = 10; i < 15; ++i) EXPECT_EQ(sent[i].substr(0, session.size()), session) << sent[i];
  EXPECT_EQ(sent[15], session + "Inspector.enable");
  closeTab(tabs, tab, {});
  EXPECT_EQ(browser.requests().back().message.value("method", ""), "Target.closeTarget");
  log.configure(false);
}

TEST_F(TabSetup, FailuresAreLoggedAndTheRunGoesOn) {
  auto connection = connect();
  ASSERT_TRUE(connection);
  peer.onHttp([](const testing::HttpRequestSeen& seen) -> std::optional<testing::HttpReply> {
    if (seen.target == "/json/version" || seen.target == "/json/list") return testing::HttpReply{404, ""};
    if (seen.target.starts_with("/json/new")) return testing::HttpReply{500, "no"};
    return std::nullopt;
  });
  peer.onMethod("Schema.getDomains", [](const nlohmann::json&) { return PeerReply::error("'Schema.getDomains' wasn't found"); });

  ::testing::internal::CaptureStdout();
  BrowserTabs tabs(portTabs(*connection));
  auto tab = prepareTab(tabs, {}, ctx).tab;
  closeTab(tabs, tab, ctx);  // no tab: nothing to close
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(tab.has_value());
  EXPECT_EQ(out,
            "[DEBUG] Browser remote version: <nil>\n"
            "[ERROR] could not get tab list: HTTP 404 Not Found\n"
            "[DEBUG] Creating new tab\n"
            "[ERROR] could not open new tab: HTTP 500 Internal Server Error no\n");

  // A browser without "Schema.getDomains" answers with an error: nothing to decode.
  auto enabled = tabs.enableAllDomains(ctx);
  ASSERT_FALSE(enabled.has_value());
  EXPECT_THAT(enabled.error().text(), HasSubstr("unexpected end of input"));
}

}  // namespace
}  // namespace pantograph

// A list's and a single run's diagrams against a fake browser that shows them: which failure ends
// what, a crashed page, a lost browser.
#include "run/thumbnails.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "base/logger.hpp"
#include "fake_devtools_peer.hpp"
#include "files.hpp"

namespace pantograph {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PeerReply;
using json = nlohmann::json;

const std::string address = "http://front.example/icingaweb2";

// The name in a view URL.
std::string nameIn(const std::string& url) {
  const std::string key = "?name=";
  const std::size_t at = url.find(key), end = url.find('&', at);
  return at == std::string::npos ? "" : url.substr(at + key.size(), end - at - key.size());
}

// How a diagram's page fails in the fake browser.
enum class Fault {
  None,
  CrashWhileLoading,  // the view's page crashes before its notice: the load wait is under way
  CrashInThePause,    // it crashes before the navigation's reply: the pause after it is under way
  CrashInARequest,    // it crashes while the document is asked for, which gets no answer
  LoseTheBrowser,     // the browser goes away during the navigation
  Freeze,             // the browser answers nothing from the navigation on
  Hang,               // the page answers nothing from the navigation on; the browser does
  Flood,              // the page writes a thousand console messages before the navigation's reply
  AbortedThenCrash,   // the navigation fails (net::ERR_ABORTED), its page's crash told a moment later
};

// A fake browser that shows the front end's diagrams: each view navigation lands on the view, its
// notice comes, its svg is 300x200, and its capture is a few bytes.
class ShownDiagrams {
 public:
  explicit ShownDiagrams(testing::FakeDevToolsPeer& peer) : peer_(peer) { serve(); }

  // Answers every request as a browser that shows the diagrams (again, after freezeAt()).
  void serve() {
    testing::FakeDevToolsPeer& peer = peer_;
    peer.onMethod("Network.setBlockedURLs", [](const json&) { return PeerReply::withResult({}); });
    peer.onMethod("Page.navigate", [this](const json& request) {
      const std::string url = request["params"].value("url", "");
      const std::string name = nameIn(url);
      Fault fault = faultOf(name);
      {
        std::lock_guard lock(mutex_);
        current_ = url;
        navigated_.push_back(name);
      }
      PeerReply reply = PeerReply::withResult({{"frameId", "F"}});
      if (fault == Fault::CrashInThePause) return reply.precededBy(crash());
      if (fault == Fault::LoseTheBrowser) return PeerReply::dropSocket();
      if (fault == Fault::Hang) return PeerReply::silent();
      if (fault == Fault::AbortedThenCrash) {
        crashed_ = true;
        std::thread([this] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          peer_.sendRaw(crash());
        }).detach();
        return PeerReply::withResult({{"frameId", "F"}, {"errorText", "net::ERR_ABORTED"}});
      }
      if (fault == Fault::Flood) {
        for (int i = 0; i < 1000; ++i) reply.precededBy(notice("flood " + std::to_string(i)));
        return reply;
      }
      if (fault == Fault::Freeze) {
        freeze();
        return PeerReply::silent();
      }
      if (fault == Fault::CrashWhileLoading) {
        peer_.sendRaw(crash());
        return reply;
      }
      if (fault == Fault::CrashInARequest) crashOnDocument_ = true;
      // The notice follows the navigation's reply.
      peer_.sendRaw(notice(name));
      return reply;
    });
    peer.onMethod("Page.getNavigationHistory", [this](const json&) {
      std::lock_guard lock(mutex_);
      return PeerReply::withResult({{"currentIndex", 0}, {"entries", {{{"id", 1}, {"url", current_}, {"title", "t"}}}}});
    });
    peer.onMethod("DOM.getDocument", [this](const json&) {
      if (crashOnDocument_.exchange(false)) {
        peer_.sendRaw(crash());
        return PeerReply::silent();
      }
      return PeerReply::withResult({{"root", {{"nodeId", 1}}}});
    });
    // A page whose renderer is gone answers nothing.
    peer.onMethod("Runtime.evaluate",
                  [this](const json&) { return crashed_.exchange(false) ? PeerReply::silent() : PeerReply::withResult({}); });
    peer.onMethod("DOM.querySelector", [](const json&) { return PeerReply::withResult({{"nodeId", 5}}); });
    peer.onMethod("DOM.getBoxModel", [](const json&) {
      return PeerReply::withResult({{"model", {{"width", 300}, {"height", 200}}}});
    });
    peer.onMethod("Page.getLayoutMetrics", [](const json&) {
      return PeerReply::withResult({{"cssLayoutViewport", {{"clientWidth", 780}, {"clientHeight", 437}}}});
    });
    peer.onMethod("Page.captureScreenshot", [](const json&) { return PeerReply::withResult({{"data", "iVBORw0KGgo="}}); });
  }

  // From the request of `method` on, the browser answers nothing, as one that froze: neither that
  // request nor its HTTP interface.
  void freezeAt(const std::string& method) {
    peer_.onMethod(method, [this](const json&) {
      freeze();
      return PeerReply::silent();
    });
  }
  void freeze() {
    peer_.onHttp([](const testing::HttpRequestSeen&) { return std::optional(testing::HttpReply{.hang = true}); });
  }

  void fail(const std::string& name, Fault fault) {
    std::lock_guard lock(mutex_);
    faults_[name] = fault;
  }
  std::vector<std::string> navigated() {
    std::lock_guard lock(mutex_);
    return navigated_;
  }
  // For the next run: no faults, nothing navigated, and a page to find.
  void reset() {
    peer_.onHttp(nullptr);
    {
      std::lock_guard lock(mutex_);
      faults_.clear();
      navigated_.clear();
    }
    peer_.clearTargets();
    peer_.addPage();
  }

 private:
  Fault faultOf(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto found = faults_.find(name);
    return found == faults_.end() ? Fault::None : found->second;
  }
  static std::string notice(const std::string& name) {
    return testing::eventMessage(
        "Runtime.consoleAPICalled",
        {{"type", "log"}, {"args", {{{"type", "string"}, {"value", "[Tessel] Diagram View loaded - " + name}}}}});
  }
  static std::string crash() { return testing::eventMessage("Inspector.targetCrashed", json::object()); }

  testing::FakeDevToolsPeer& peer_;
  std::mutex mutex_;
  std::map<std::string, Fault> faults_;
  std::string current_;
  std::vector<std::string> navigated_;
  std::atomic<bool> crashOnDocument_{false};
  std::atomic<bool> crashed_{false};
};

class Thumbnails : public ::testing::Test {
 protected:
  void SetUp() override {
    log.configure(false);
    dir = testing_support::makeTempDir("pantograph-thumbnails");
    options.address = address;
    options.path = dir.string() + "/";
    options.pass = "pw";
  }
  void TearDown() override { fs::remove_all(dir); }

  // One run against the fake browser, which was listening before it (not the run's to restart).
  RunOutcome run(const std::vector<std::string>& names) {
    if (names.size() == 1) {
      options.name = names.front();
    } else {
      options.names = names;
    }
    BrowserSettings settings;
    settings.connection.port = peer.port();
    settings.connection.replyTimeout = replyTimeout;
    settings.connection.httpTimeout = httpTimeout;
    settings.connection.consoleFloodLimit = consoleFloodLimit;
    Interruption interruption;
    const WaitContext context(interruption);
    // No command: the browser answers already, and is never started.
    auto browser = Browser::make(settings);
    ::testing::internal::CaptureStdout();
    RunOutcome outcome;
    {
      EXPECT_TRUE(browser->connect(context));
      PageWatchers watchers(options, *browser);
      auto page = browser->firstPage(context, watchers.watch());
      tally = RunTally{};
      outcome = names.size() == 1 ? makeSingleThumbnail(*page, watchers, options, context, tally)
                                  : makeThumbnails(*browser, page, watchers, options, context, tally);
      tally.browserStarts = browser->counts().starts;
      tally.browserRestarts = browser->counts().restarts;
      tally.pageCrashes += browser->counts().freshTabCrashes;
      page.reset();
      browser->close(context);
    }
    output = testing_support::lines(::testing::internal::GetCapturedStdout());
    return outcome;
  }
  std::vector<std::string> errorLines() const { return testing_support::linesTagged(output, "[ERROR]"); }
  std::set<std::string> written() const { return testing_support::namesIn(dir); }

  testing::FakeDevToolsPeer peer;
  ShownDiagrams shown{peer};
  fs::path dir;
  RunOptions options;
  // A frozen browser's test waits out this bound once.
  std::chrono::milliseconds replyTimeout{60'000};
  std::chrono::milliseconds httpTimeout{30'000};
  std::uint64_t consoleFloodLimit = 100'000;
  RunTally tally;
  std::vector<std::string> output;

  // The tally's attempts: each name, whether it was written, and whether it was tried at all.
  std::vector<std::tuple<std::string, bool, bool>> attempts() const {
    std::vector<std::tuple<std::string, bool, bool>> found;
    for (const RunTally::Attempt& attempt : tally.attempts)
      found.emplace_back(attempt.name, attempt.written, attempt.duration.has_value());
    return found;
  }
};

TEST_F(Thumbnails, ACrashedPageCostsItsDiagramAndTheListGoesOnInAFreshTab) {
  struct Case {
    const char* what;
    std::map<std::string, Fault> faults;
    std::set<std::string> written;
  };
  const Case cases[] = {
      {"while loading", {{"b", Fault::CrashWhileLoading}}, {"a.png", "c.png"}},
      {"in the pause after the view", {{"b", Fault::CrashInThePause}}, {"a.png", "c.png"}},
      {"while a request waits", {{"b", Fault::CrashInARequest}}, {"a.png", "c.png"}},
      {"the first and the last", {{"a", Fault::CrashWhileLoading}, {"c", Fault::CrashInThePause}}, {"b.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, fault] : c.faults) shown.fail(name, fault);
    auto outcome = run({"a", "b", "c"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(written(), c.written);
    std::vector<std::string> expected;
    std::string missing;
    for (const std::string name : {"a", "b", "c"}) {
      if (!c.faults.contains(name)) continue;
      expected.push_back("[ERROR]  diagram " + name + ": the page crashed");
      missing += (missing.empty() ? "" : ", ") + name;
    }
    EXPECT_EQ(outcome.error->text(), std::to_string(c.faults.size()) + " of 3 thumbnails not written: " + missing);
    EXPECT_EQ(errorLines(), expected);
    // Each diagram tried once and counted as it went; each crash counted; no browser started.
    EXPECT_EQ(attempts(), (std::vector<std::tuple<std::string, bool, bool>>{{"a", !c.faults.contains("a"), true},
                                                                            {"b", !c.faults.contains("b"), true},
                                                                            {"c", !c.faults.contains("c"), true}}));
    EXPECT_EQ(tally.pageCrashes, std::ssize(c.faults));
    EXPECT_EQ(tally.browserStarts, 0);
    // No wait ran out: neither the load wait nor a reply's bound.
    EXPECT_THAT(output, Not(::testing::Contains(HasSubstr("Timeout loading diagram"))));
    // Every diagram was tried once: a crashed one is not tried again.
    EXPECT_THAT(shown.navigated(), ::testing::IsSupersetOf({"a", "b", "c"}));
    EXPECT_EQ(shown.navigated().size(), 3u);
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
    shown.reset();
  }
}

TEST_F(Thumbnails, EveryCrashOfAListCostsOneDiagram) {
  shown.fail("a", Fault::CrashWhileLoading);
  shown.fail("c", Fault::CrashInThePause);
  auto outcome = run({"a", "b", "c", "d"});
  EXPECT_EQ(written(), (std::set<std::string>{"b.png", "d.png"}));
  EXPECT_EQ(outcome.error->text(), "2 of 4 thumbnails not written: a, c");
  // Each crash gave a fresh tab.
  std::vector<std::string> newTabs;
  for (const auto& seen : peer.httpRequests()) {
    if (seen.target.starts_with("/json/new")) newTabs.push_back(seen.target);
  }
  EXPECT_EQ(newTabs.size(), 2u);
  EXPECT_EQ(tally.pageCrashes, 2);
}

TEST_F(Thumbnails, ASingleRunsCrashedPageEndsItAtOnceWithTheOldThumbnailKept) {
  std::ofstream(dir / "a.png") << "old-thumbnail";
  shown.fail("a", Fault::CrashWhileLoading);
  auto outcome = run({"a"});
  EXPECT_EQ(outcome.status, 1);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->text(), "the page crashed");
  EXPECT_TRUE(outcome.error->is(ErrorKind::PageCrashed));
  EXPECT_EQ(testing_support::readFile(dir / "a.png"), "old-thumbnail");
  EXPECT_THAT(output, Not(::testing::Contains(HasSubstr("Timeout loading diagram"))));
  EXPECT_EQ(attempts(), (std::vector<std::tuple<std::string, bool, bool>>{{"a", false, true}}));
  EXPECT_EQ(tally.pageCrashes, 1);
}

// A browser that freezes (answers nothing, as one stopped by SIGSTOP) at any step costs the run one
// bound: the first request that gets no answer gives it up, and everything after fails at once.
TEST_F(Thumbnails, AFrozenBrowserCostsOneBoundAtWhateverStepItFreezes) {
  replyTimeout = std::chrono::milliseconds(300);
  httpTimeout = std::chrono::milliseconds(300);
  for (const char* method :
       {"Network.setBlockedURLs", "Page.navigate", "Page.getNavigationHistory", "DOM.getDocument", "Page.captureScreenshot"}) {
    SCOPED_TRACE(method);
    std::ofstream(dir / "a.png") << "old-thumbnail";
    shown.freezeAt(method);
    auto outcome = run({"a"});
    EXPECT_EQ(outcome.status, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_THAT(outcome.error->text(), HasSubstr(std::string("connection lost: timed out waiting for reply to ") + method));
    EXPECT_TRUE(outcome.error->is(ErrorKind::ConnectionLost));
    EXPECT_EQ(testing_support::readFile(dir / "a.png"), "old-thumbnail");
    shown.serve();  // answers again, for the next case
    shown.reset();
  }
}

TEST_F(Thumbnails, ABrowserFrozenDuringAListEndsEveryDiagramLeftAtOnce) {
  replyTimeout = std::chrono::milliseconds(300);
  httpTimeout = std::chrono::milliseconds(300);
  shown.fail("b", Fault::Freeze);
  auto outcome = run({"a", "b", "c", "d"});
  EXPECT_EQ(written(), (std::set<std::string>{"a.png"}));
  const auto errors = errorLines();
  ASSERT_EQ(errors.size(), 4u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0],
            "[ERROR]  diagram b: could not navigate to icingaweb2 diagram view: connection lost: timed out waiting for reply "
            "to Page.navigate");
  EXPECT_EQ(errors[1], "[ERROR]  diagram c: not made: " + errors[0].substr(std::string("[ERROR]  diagram b: ").size()));
  EXPECT_EQ(errors[2], "[ERROR]  diagram d: not made: " + errors[0].substr(std::string("[ERROR]  diagram b: ").size()));
  // The tab's clean-up fails at once too.
  EXPECT_THAT(errors[3], ::testing::StartsWith("[ERROR] could not close tab: connection lost: "));
  EXPECT_TRUE(outcome.error->is(ErrorKind::ConnectionLost));
  // The diagrams after it were not tried; a frozen browser is not the run's to start again.
  EXPECT_EQ(shown.navigated(), (std::vector<std::string>{"a", "b"}));
  EXPECT_THAT(output, Not(::testing::Contains(HasSubstr("restarted"))));
}

// A renderer that dies while its page loads may have the navigation fail before the crash is told:
// the crash still costs that diagram only, not the next one as well.
TEST_F(Thumbnails, ACrashToldAfterTheNavigationFailedCostsThatDiagramOnly) {
  shown.fail("b", Fault::AbortedThenCrash);
  auto outcome = run({"a", "b", "c"});
  EXPECT_EQ(written(), (std::set<std::string>{"a.png", "c.png"}));
  EXPECT_EQ(errorLines(), std::vector<std::string>{"[ERROR]  diagram b: the page crashed"});
}

// A page that hangs, or floods its console, while the browser answers costs its own diagram only:
// the list goes on in a fresh tab.
TEST_F(Thumbnails, APageThatHangsOrFloodsItsConsoleCostsItsDiagramOnly) {
  consoleFloodLimit = 500;
  struct Case {
    Fault fault;
    std::chrono::milliseconds replyBound;  // the flood must end the page, not a bound of a loaded machine
    std::string error;
  };
  const Case cases[] = {
      {Fault::Hang, std::chrono::milliseconds(300), "[ERROR]  diagram b: the page did not answer Page.navigate within 300ms"},
      {Fault::Flood, std::chrono::seconds(30),
       "[ERROR]  diagram b: the page floods its console (more than 500 messages since it was opened): it was ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    replyTimeout = c.replyBound;
    shown.fail("b", c.fault);
    const std::size_t before = peer.requests().size();
    auto outcome = run({"a", "b", "c", "d"});
    EXPECT_EQ(written(), (std::set<std::string>{"a.png", "c.png", "d.png"}));
    EXPECT_EQ(errorLines(), std::vector<std::string>{c.error});
    EXPECT_EQ(outcome.error->text(), "1 of 4 thumbnails not written: b");
    // The hung page was asked to stop its script.
    bool stopped = false;
    const auto requests = peer.requests();
    for (std::size_t i = before; i < requests.size(); ++i)
      stopped |= requests[i].message.value("method", "") == "Runtime.terminateExecution";
    EXPECT_EQ(stopped, c.fault == Fault::Hang);
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
    shown.reset();
  }
}

// A browser the run did not start is never started again: its loss ends every diagram left.
TEST_F(Thumbnails, ALostBrowserThatWasNotTheRunsEndsTheListAtOnce) {
  shown.fail("b", Fault::LoseTheBrowser);
  auto outcome = run({"a", "b", "c", "d"});
  EXPECT_EQ(written(), (std::set<std::string>{"a.png"}));
  const auto errors = errorLines();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("[ERROR]  diagram b: "));
  EXPECT_THAT(errors[0], HasSubstr("connection lost: "));
  EXPECT_THAT(errors[1], ::testing::StartsWith("[ERROR]  diagram c: not made: "));
  EXPECT_THAT(errors[2], ::testing::StartsWith("[ERROR]  diagram d: not made: "));
  for (const std::string& line : errors) EXPECT_THAT(line, HasSubstr("connection lost: "));
  EXPECT_TRUE(outcome.error->is(ErrorKind::ConnectionLost));
  EXPECT_THAT(output, Not(::testing::Contains(HasSubstr("restarted"))));
  // The diagrams left after the loss were not tried; the browser was not the run's to start again.
  EXPECT_EQ(attempts(), (std::vector<std::tuple<std::string, bool, bool>>{
                            {"a", true, true}, {"b", false, true}, {"c", false, false}, {"d", false, false}}));
  EXPECT_EQ(tally.browserStarts, 0);
  EXPECT_EQ(tally.browserRestarts, 0);
  EXPECT_EQ(tally.pageCrashes, 0);
}

}  // namespace
}  // namespace pantograph

// A list made in several tabs at once (-tabs) against a fake browser of the run's own on its pipe,
// each tab a flat session of its own: how many views are under way at once, a crash in one tab, a
// login that every tab needs at once, the lines in the list's order, a signal mid-list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "capture/front_end.hpp"
#include "capture/navigation.hpp"
#include "fake_pipe_browser.hpp"
#include "files.hpp"
#include "run/thumbnails.hpp"

namespace pantograph {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PeerReply;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string address = "http://front.example/icingaweb2";

// A browser of the run's own, but on the fake's pipe instead of a process's: everything above the
// connection (the tabs, the tabs beside, the fresh tab after a crash, the close) is the real one's.
// It was not started by the run, so it is never started again.
class BrowserOnFakePipe : public Browser {
 public:
  BrowserOnFakePipe(BrowserSettings settings, PipeEnds ends) : Browser(std::move(settings)), ends_(ends) {}

  Result<void> connect(const WaitContext& run) override {
    connection_ = PipeConnection::open(settings_.connection, ends_, run);
    tabs_ = std::make_unique<BrowserTabs>(makeTabs(), true);
    return {};
  }
  bool keepsSpecifiedPace() const override { return false; }
  void end() override {}

 protected:
  std::string devToolsSwitch() const override { return "--remote-debugging-pipe"; }
  DevToolsConnection* connection() override { return connection_.get(); }
  std::unique_ptr<TabControl> makeTabs() override { return pipeTabs(*connection_); }
  void dropConnection(const WaitContext& run) override {
    if (connection_) (void)connection_->close(run);
    connection_.reset();
  }
  std::optional<Error> restartHindrance(const WaitContext&) override { return Error("not the run's browser"); }
  Result<void> reconnect(const WaitContext&) override { return fail("not the run's browser"); }

 private:
  PipeEnds ends_;
  std::unique_ptr<PipeConnection> connection_;
};

// Runs tasks at their time on a thread of its own; those not yet due when it stops are dropped.
class Later {
 public:
  Later() : thread_([this] { loop(); }) {}
  ~Later() { stop(); }
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;

  void after(std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    changed_.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      if (tasks_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = tasks_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        changed_.wait_until(lock, first->first);
        continue;
      }
      std::function<void()> task = std::move(first->second);
      tasks_.erase(first);
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_;
  bool stopped_ = false;
  std::thread thread_;
};

// How a diagram's view page answers once it is let go: its load notice (and a svg to size to), a
// crash, or its notice on a page without a svg.
enum class Answer { Notice, Crash, NoSvg };

struct ViewScript {
  Answer answer = Answer::Notice;
  std::string afterViewOf;  // not before the view of that diagram has landed
};

// What the fake front end does beyond showing every diagram at once.
struct Script {
  std::map<std::string, ViewScript> views;
  // The views after the run's first are let go only once this many are under way at the same time
  // (or every diagram left is): 0 lets each go at once.
  std::size_t together = 0;
  // The front end's session is lost once the first diagram is captured: the views after it land on
  // the login page until a login.
  bool logOutAfterFirst = false;
  // A login after the first is answered only once this many views have landed on the login page
  // since the session was lost.
  std::size_t loginHeldUntilLanded = 0;
  // The run is interrupted (SIGTERM) once the first diagram is done and this many tabs are busy:
  // each with its view under way, or sent to the login page.
  std::size_t interruptAt = 0;
};

// What the fake front end saw, in order.
struct Happening {
  enum Kind { View, LoginPage, Login, LoggedIn, Answered, Capture } kind;
  std::string name;  // the diagram, where there is one
  std::string session;
};

// A fake browser of the run's own that shows the front end's diagrams, each tab in a session of
// its own: a view lands on the view (or on the login page while the browser is not logged in), its
// load event comes, its page answers with its notice, its svg is 300x200 and its capture a few
// bytes. A view is under way from its landing until its capture (or its crash, or its notice on a
// page without a svg).
class PipeDiagrams {
 public:
  PipeDiagrams(Script script, std::size_t diagrams, Interruption& interruption)
      : script_(std::move(script)), diagrams_(diagrams), interruption_(interruption) {
    serve();
  }
  ~PipeDiagrams() { later_.stop(); }

  testing::FakePipeBrowser& browser() { return fake_; }

  std::vector<Happening> happenings() const {
    std::lock_guard lock(mutex_);
    return happened_;
  }
  // The most views under way at the same time.
  std::size_t mostUnderWay() const {
    std::lock_guard lock(mutex_);
    return mostUnderWay_;
  }

 private:
  // A held view or login is let go after this anyway: a run that never gets there fails on what
  // the test checks, not on a load wait's bound.
  static constexpr auto holdBound = 5s;

  void serve() {
    fake_.onMethod("Network.setBlockedURLs", [](const json&) { return PeerReply::withResult({}); });
    fake_.onMethod("Page.navigate", [this](const json& request) { return navigate(request); });
    fake_.onMethod("Page.getNavigationHistory", [this](const json& request) {
      std::lock_guard lock(mutex_);
      const std::string url = current_.contains(sessionOf(request)) ? current_[sessionOf(request)] : "about:blank";
      return PeerReply::withResult({{"currentIndex", 0}, {"entries", {{{"id", 1}, {"url", url}, {"title", "t"}}}}});
    });
    fake_.onMethod("Runtime.evaluate", [this](const json& request) { return evaluate(request); });
    fake_.onMethod("DOM.getDocument", [](const json&) { return PeerReply::withResult({{"root", {{"nodeId", 1}}}}); });
    fake_.onMethod("DOM.querySelector", [this](const json& request) {
      std::lock_guard lock(mutex_);
      return PeerReply::withResult({{"nodeId", noSvg_.contains(sessionOf(request)) ? 0 : 5}});
    });
    fake_.onMethod("DOM.getBoxModel", [](const json&) {
      return PeerReply::withResult({{"model", {{"width", 300}, {"height", 200}}}});
    });
    fake_.onMethod("Page.getLayoutMetrics", [](const json&) {
      return PeerReply::withResult({{"cssLayoutViewport", {{"clientWidth", 780}, {"clientHeight", 437}}}});
    });
    fake_.onMethod("Page.captureScreenshot", [this](const json& request) {
      std::lock_guard lock(mutex_);
      const std::string session = sessionOf(request);
      happened_.push_back({Happening::Capture, underWay_[session], session});
      finish(session);
      if (script_.logOutAfterFirst && ++captures_ == 1) {
        loggedIn_ = false;
        landed_ = 0;
      }
      releaseIfReady();
      return PeerReply::withResult({{"data", "iVBORw0KGgo="}});
    });
  }

  static std::string sessionOf(const json& request) { return request.value("sessionId", ""); }

  // The name in a view URL.
  static std::string nameIn(const std::string& url) {
    const std::string key = "?name=";
    const std::size_t at = url.find(key), end = url.find('&', at);
    return at == std::string::npos ? "" : url.substr(at + key.size(), end - at - key.size());
  }

  PeerReply navigate(const json& request) {
    const std::string session = sessionOf(request);
    const std::string url = request["params"].value("url", "");
    const std::string name = nameIn(url);
    std::lock_guard lock(mutex_);
    const PeerReply reply = PeerReply::withResult({{"frameId", "F"}});
    // The new document and its load, before what its page says.
    fake_.sendEvent("Page.frameNavigated", {{"frame", {{"id", "F"}, {"url", url}}}}, session);
    fake_.sendEvent("Page.loadEventFired", {{"timestamp", 1}}, session);
    if (url != diagramViewUrl(address, name)) {
      current_[session] = url;
      return reply;
    }
    if (!loggedIn_) {
      // The front end sends the browser to its login page, which remembers the view.
      current_[session] = loginUrl(address) + "?redirect=tessel%2Fview%3Fname%3D" + name;
      happened_.push_back({Happening::LoginPage, name, session});
      onLoginPage_.insert(session);
      ++landed_;
      if (landed_ >= script_.loginHeldUntilLanded) answerLogins();
      interruptOnceBusy();
      return reply;
    }
    current_[session] = url;
    onLoginPage_.erase(session);
    noSvg_.erase(session);
    happened_.push_back({Happening::View, name, session});
    underWay_[session] = name;
    mostUnderWay_ = std::max(mostUnderWay_, underWay_.size());
    for (auto waiting = waitingFor_.find(name); waiting != waitingFor_.end(); waiting = waitingFor_.find(name)) {
      const std::string other = waiting->second;
      waitingFor_.erase(waiting);
      answer(other);
    }
    landedViews_.insert(name);
    if (views_++ == 0 || script_.together == 0) {
      release(session);
    } else {
      held_.push_back(session);
      later_.after(holdBound, [this, session] {
        std::lock_guard lock(mutex_);
        if (std::erase(held_, session) > 0) release(session);
      });
      releaseIfReady();
    }
    interruptOnceBusy();
    return reply;
  }

  // Once the first diagram is done and enough tabs are busy (a view under way, or on the login page).
  void interruptOnceBusy() {
    if (script_.interruptAt == 0 || finished_ == 0 || underWay_.size() + onLoginPage_.size() != script_.interruptAt) return;
    later_.after(0ms, [this] { interruption_.interrupt(SIGTERM); });
  }

  PeerReply evaluate(const json& request) {
    const std::string expression = request["params"].value("expression", "");
    if (expression.find("submit.click()") == std::string::npos) return PeerReply::withResult({});
    std::lock_guard lock(mutex_);
    const std::string session = sessionOf(request);
    happened_.push_back({Happening::Login, "", session});
    heldLogins_.push_back(Pending{session, request.value("id", 0)});
    // The first login, the first diagram's alone, is answered at once.
    if (++logins_ == 1 || landed_ >= script_.loginHeldUntilLanded) {
      answerLogins();
    } else {
      later_.after(holdBound, [this] {
        std::lock_guard lock(mutex_);
        answerLogins();
      });
    }
    return PeerReply::silent();
  }

  // For each login held: the login form's request and its answer, then the login script's reply.
  // The browser is logged in.
  void answerLogins() {
    for (const Pending& login : heldLogins_) {
      loggedIn_ = true;
      const std::string id = "login-" + std::to_string(login.id);
      fake_.sendEvent("Network.requestWillBeSent",
                      {{"requestId", id}, {"request", {{"url", loginUrl(address)}, {"method", "POST"}}}}, login.session);
      fake_.sendEvent("Network.responseReceived", {{"requestId", id}}, login.session);
      fake_.sendMessage(
          json{{"id", login.id}, {"sessionId", login.session}, {"result", {{"result", {{"type", "undefined"}}}}}}.dump());
      happened_.push_back({Happening::LoggedIn, "", login.session});
    }
    heldLogins_.clear();
  }

  // Lets the held views go once enough are under way.
  void releaseIfReady() {
    if (held_.empty()) return;
    const std::size_t left = diagrams_ - finished_;
    if (underWay_.size() < script_.together && underWay_.size() < left) return;
    const std::vector<std::string> going = std::move(held_);
    held_.clear();
    for (const std::string& session : going) release(session);
  }

  void release(const std::string& session) {
    const ViewScript& view = script_.views[underWay_[session]];
    if (!view.afterViewOf.empty() && !landedViews_.contains(view.afterViewOf)) {
      waitingFor_.emplace(view.afterViewOf, session);
      later_.after(holdBound, [this, session] {
        std::lock_guard lock(mutex_);
        for (auto waiting = waitingFor_.begin(); waiting != waitingFor_.end(); ++waiting) {
          if (waiting->second != session) continue;
          waitingFor_.erase(waiting);
          answer(session);
          return;
        }
      });
      return;
    }
    answer(session);
  }

  void answer(const std::string& session) {
    const std::string name = underWay_[session];
    const ViewScript view = script_.views[name];
    happened_.push_back({Happening::Answered, name, session});
    if (view.answer == Answer::Crash) {
      fake_.sendEvent("Inspector.targetCrashed", json::object(), session);
      finish(session);
      releaseIfReady();
      return;
    }
    if (view.answer == Answer::NoSvg) noSvg_.insert(session);
    fake_.sendEvent(
        "Runtime.consoleAPICalled",
        {{"type", "log"}, {"args", {{{"type", "string"}, {"value", std::string(front_end::loadNoticePrefix) + name}}}}}, session);
    if (view.answer == Answer::NoSvg) {
      finish(session);
      releaseIfReady();
    }
  }

  void finish(const std::string& session) {
    underWay_.erase(session);
    ++finished_;
  }

  struct Pending {
    std::string session;
    std::int64_t id = 0;
  };

  Script script_;
  const std::size_t diagrams_;
  Interruption& interruption_;
  mutable std::mutex mutex_;
  // All below guarded by mutex_.
  std::vector<Happening> happened_;
  std::map<std::string, std::string> current_;   // each session's URL
  std::map<std::string, std::string> underWay_;  // each session's view under way
  std::size_t mostUnderWay_ = 0;
  std::size_t views_ = 0;
  std::size_t finished_ = 0;
  std::size_t captures_ = 0;
  std::vector<std::string> held_;                       // sessions whose view is held
  std::multimap<std::string, std::string> waitingFor_;  // a view's name, the sessions waiting for it
  std::set<std::string> landedViews_;
  std::set<std::string> noSvg_;        // sessions whose page shows no svg
  std::set<std::string> onLoginPage_;  // sessions whose view landed on the login page
  bool loggedIn_ = false;
  std::size_t landed_ = 0;  // views on the login page since the session was lost
  std::size_t logins_ = 0;
  std::vector<Pending> heldLogins_;
  Later later_;
  // Last: its reader, which calls the handlers above, ends first.
  testing::FakePipeBrowser fake_;
};

// The threads of this process. One thread is started and ended first: a runtime's own thread that
// comes with the first thread (ThreadSanitizer's) is then counted before and after alike.
std::size_t threadCount() {
  static const bool started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)started;
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

class TabbedList : public ::testing::Test {
 protected:
  void SetUp() override {
    log.configure(false);
    dir = testing_support::makeTempDir("pantograph-tabbed");
    options.address = address;
    options.path = dir.string() + "/";
    options.pass = "pw";
    options.privateBrowser = true;
  }
  void TearDown() override {
    log.configure(false);
    fs::remove_all(dir);
  }

  // One list run against a fresh fake browser, from the browser's connection to its close; what
  // the fake saw is kept, and the fake ends with the run.
  RunOutcome run(const std::vector<std::string>& names, int tabs, Script script = {}) {
    options.names = names;
    options.tabs = tabs;
    const std::size_t threadsBefore = threadCount();
    interruption = std::make_unique<Interruption>();
    auto shown = std::make_unique<PipeDiagrams>(std::move(script), names.size(), *interruption);
    const WaitContext context(*interruption);
    BrowserSettings settings;
    settings.ownBrowser = true;
    tally = RunTally{};
    RunOutcome outcome;
    ::testing::internal::CaptureStdout();
    {
      BrowserOnFakePipe browser(settings, shown->browser().clientEnds());
      EXPECT_TRUE(browser.connect(context));
      PageWatchers watchers(options, browser);
      auto page = browser.firstPage(context, watchers.watch());
      outcome = makeThumbnails(browser, page, watchers, options, context, tally);
      tally.pageCrashes += browser.counts().freshTabCrashes;
      page.reset();
      browser.close(context);
    }
    output = testing_support::lines(::testing::internal::GetCapturedStdout());
    requests = shown->browser().requests();
    happenings = shown->happenings();
    mostUnderWay = shown->mostUnderWay();
    shown.reset();
    // Every thread of the run has ended: the tabs' and the connection's.
    EXPECT_EQ(threadCount(), threadsBefore);
    return outcome;
  }

  std::vector<std::string> errorLines() const { return testing_support::linesTagged(output, "[ERROR]"); }
  std::set<std::string> written() const { return testing_support::namesIn(dir); }
  void clearWritten() const {
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
  }
  // The methods the fake browser received, each with its params.
  std::vector<json> received(const std::string& method) const {
    std::vector<json> found;
    for (const auto& request : requests) {
      if (request.message.value("method", "") == method) found.push_back(request.message.value("params", json::object()));
    }
    return found;
  }
  std::vector<Happening> happened(Happening::Kind kind) const {
    std::vector<Happening> found;
    for (const Happening& happening : happenings) {
      if (happening.kind == kind) found.push_back(happening);
    }
    return found;
  }
  std::vector<std::string> attempted() const {
    std::vector<std::string> names;
    for (const RunTally::Attempt& attempt : tally.attempts) names.push_back(attempt.name);
    return names;
  }

  fs::path dir;
  RunOptions options;
  std::unique_ptr<Interruption> interruption;
  RunTally tally;
  std::vector<std::string> output;
  // What the fake browser of the last run received and saw.
  std::vector<testing::ReceivedRequest> requests;
  std::vector<Happening> happenings;
  std::size_t mostUnderWay = 0;
};

const std::vector<std::string> seven{"a", "b", "c", "d", "e", "f", "g"};

std::set<std::string> pngsOf(const std::vector<std::string>& names) {
  std::set<std::string> files;
  for (const std::string& name : names) files.insert(name + ".png");
  return files;
}

TEST_F(TabbedList, MakesUpToNDiagramsAtOnceAfterTheFirstAlone) {
  auto outcome = run(seven, 3, Script{.together = 3});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_FALSE(outcome.error) << outcome.error->text();
  EXPECT_EQ(written(), pngsOf(seven));
  EXPECT_EQ(mostUnderWay, 3u);
  // The first diagram alone: no other view before its capture.
  const auto firstCapture = std::ranges::find_if(happenings, [](const Happening& h) { return h.kind == Happening::Capture; });
  ASSERT_NE(firstCapture, happenings.end());
  EXPECT_EQ(firstCapture->name, "a");
  for (auto h = happenings.begin(); h != firstCapture; ++h) EXPECT_THAT(h->name, ::testing::AnyOf("a", ""));
  // Each diagram's own notice ended its load wait: none ran out.
  EXPECT_THAT(output, Not(::testing::Contains(HasSubstr("Timeout loading diagram"))));
  // The first tab, then two beside it, each in a window of its own, and no more.
  const auto created = received("Target.createTarget");
  ASSERT_EQ(created.size(), 3u);
  EXPECT_FALSE(created[0].value("newWindow", false));
  EXPECT_TRUE(created[1].value("newWindow", false));
  EXPECT_TRUE(created[2].value("newWindow", false));
  std::set<std::string> sessions;
  for (const Happening& view : happened(Happening::View)) sessions.insert(view.session);
  EXPECT_EQ(sessions, (std::set<std::string>{"session-target-1", "session-target-2", "session-target-3"}));
  EXPECT_EQ(attempted(), seven);
}

TEST_F(TabbedList, ACrashCostsTheDiagramOfItsTabOnlyAndTheListGoesOnInAFreshTab) {
  struct Case {
    const char* where;
    std::string crashed;  // b is made in the run's first tab, c in the first tab beside it
  };
  for (const Case& c : {Case{"in the first tab", "b"}, Case{"in a tab beside it", "c"}}) {
    SCOPED_TRACE(c.where);
    // b, c and d under way at once; the crash is told first, the others only once the next diagram
    // has landed in the tab that replaces the crashed one.
    Script script{.together = 3};
    for (const std::string name : {"b", "c", "d"}) script.views[name] = ViewScript{.afterViewOf = "e"};
    script.views[c.crashed] = ViewScript{.answer = Answer::Crash};
    const std::vector<std::string> names{"a", "b", "c", "d", "e"};
    auto outcome = run(names, 3, script);
    EXPECT_EQ(outcome.status, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->text(), "1 of 5 thumbnails not written: " + c.crashed);
    EXPECT_EQ(errorLines(), std::vector<std::string>{"[ERROR]  diagram " + c.crashed + ": the page crashed"});
    std::vector<std::string> others;
    std::ranges::copy_if(names, std::back_inserter(others), [&](const std::string& name) { return name != c.crashed; });
    EXPECT_EQ(written(), pngsOf(others));
    EXPECT_EQ(tally.pageCrashes, 1);
    EXPECT_EQ(mostUnderWay, 3u);
    // The crashed tab closed; the next diagram in the tab that replaced it.
    std::string crashedSession;
    for (const Happening& view : happened(Happening::View)) {
      if (view.name == c.crashed) crashedSession = view.session;
      if (view.name == "e") {
        EXPECT_EQ(view.session, "session-target-4");
      }
    }
    ASSERT_THAT(crashedSession, ::testing::StartsWith("session-"));
    const std::string crashedTarget = crashedSession.substr(std::string("session-").size());
    std::vector<std::string> closed;
    for (const json& params : received("Target.closeTarget")) closed.push_back(params.value("targetId", ""));
    EXPECT_EQ(std::ranges::count(closed, crashedTarget), 1) << ::testing::PrintToString(closed);
    EXPECT_EQ(received("Target.createTarget").size(), 4u);
    // The crashed diagram was not tried again.
    EXPECT_EQ(std::ranges::count_if(happened(Happening::View), [&](const Happening& h) { return h.name == c.crashed; }), 1);
    EXPECT_THAT(output, Not(::testing::Contains(HasSubstr("Timeout loading diagram"))));
    clearWritten();
  }
}

TEST_F(TabbedList, ALoginThatEveryTabNeedsAtOnceIsTypedOnce) {
  log.configure(true);
  const std::vector<std::string> names{"a", "b", "c", "d"};
  auto outcome = run(names, 3, Script{.logOutAfterFirst = true, .loginHeldUntilLanded = 3});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_FALSE(outcome.error) << outcome.error->text();
  EXPECT_EQ(written(), pngsOf(names));
  // The first diagram's login, alone; then b, c and d all on the login page, and one login for them.
  const auto firstCapture = std::ranges::find_if(happenings, [](const Happening& h) { return h.kind == Happening::Capture; });
  ASSERT_NE(firstCapture, happenings.end());
  std::vector<std::string> sentToLogin;
  std::size_t loginsAfter = 0;
  for (auto h = firstCapture; h != happenings.end(); ++h) {
    if (h->kind == Happening::LoginPage) sentToLogin.push_back(h->name);
    loginsAfter += h->kind == Happening::Login ? 1 : 0;
  }
  EXPECT_THAT(sentToLogin, ::testing::UnorderedElementsAre("b", "c", "d"));
  EXPECT_EQ(loginsAfter, 1u);
  EXPECT_EQ(happened(Happening::Login).size(), 2u);
  // Each of them sent to the login page once, and its view opened again once.
  for (const std::string name : {"b", "c", "d"}) {
    SCOPED_TRACE(name);
    auto of = [&](Happening::Kind kind) {
      return std::ranges::count_if(happenings, [&](const Happening& h) { return h.kind == kind && h.name == name; });
    };
    EXPECT_EQ(of(Happening::LoginPage), 1);
    EXPECT_EQ(of(Happening::View), 1);
  }
  EXPECT_EQ(std::ranges::count(output, std::string("[DEBUG] Logging in")), 2);
  EXPECT_EQ(std::ranges::count(output, std::string("[DEBUG] Logged in by another tab")), 2);
  EXPECT_THAT(output, Not(::testing::Contains(HasSubstr("Timeout loading diagram"))));
}

TEST_F(TabbedList, EachDiagramsLinesAreWrittenTogetherInTheListsOrder) {
  log.configure(true);
  const std::vector<std::string> names{"a", "b", "c", "d", "e", "f"};
  // b and d show no diagram.
  Script script;
  script.views["b"] = ViewScript{.answer = Answer::NoSvg};
  script.views["d"] = ViewScript{.answer = Answer::NoSvg};
  // What the page writes on its console comes as it comes, beside the run's own lines.
  auto fromThePage = [](const std::string& line) {
    return line.starts_with("[DEBUG] js console message: ") || line == "[DEBUG] Diagram finished loading";
  };
  auto steady = [&] {
    std::vector<std::string> kept;
    std::ranges::copy_if(output, std::back_inserter(kept), [&](const std::string& line) { return !fromThePage(line); });
    return kept;
  };
  auto oneAfterAnother = run(names, 1, script);
  const std::vector<std::string> sequential = steady();
  clearWritten();
  // In three tabs b, c and d end in the reverse order: c once e has landed in d's tab, b once f has
  // in c's.
  script.views["c"].afterViewOf = "e";
  script.views["b"].afterViewOf = "f";
  auto outcome = run(names, 3, script);
  std::vector<std::string> answered;
  for (const Happening& h : happened(Happening::Answered)) {
    if (h.name == "b" || h.name == "c" || h.name == "d") answered.push_back(h.name);
  }
  ASSERT_EQ(answered, (std::vector<std::string>{"d", "c", "b"}));
  EXPECT_EQ(steady(), sequential);
  // The page's lines among those of its own diagram.
  std::string navigating;
  std::size_t notices = 0;
  for (const std::string& line : output) {
    if (line.starts_with("[DEBUG] Navigating to ")) navigating = line;
    const std::string notice = "[DEBUG] js console message: " + std::string(front_end::loadNoticePrefix);
    if (!line.starts_with(notice)) continue;
    ++notices;
    EXPECT_EQ(navigating, "[DEBUG] Navigating to  " + diagramViewUrl(address, line.substr(notice.size())));
  }
  EXPECT_EQ(notices, names.size());
  EXPECT_THAT(sequential, ::testing::Contains("[ERROR]  diagram d: the page shows no diagram (no svg element)"));
  for (const RunOutcome* made : {&oneAfterAnother, &outcome}) {
    ASSERT_TRUE(made->error);
    EXPECT_EQ(made->error->text(), "2 of 6 thumbnails not written: b, d");
  }
  EXPECT_EQ(written(), pngsOf({"a", "c", "e", "f"}));
  EXPECT_EQ(attempted(), names);
}

TEST_F(TabbedList, ASignalMidListEndsEveryTabThroughTheFinish) {
  struct Case {
    const char* what;
    int tabs;
    std::vector<std::string> underWay;  // when the signal comes
    bool atTheLogin = false;            // they are sent to the login page, whose login never takes
  };
  const Case cases[] = {
      {"one after another", 1, {"b"}},
      {"in three tabs", 3, {"b", "c", "d"}},
      {"in three tabs sent to the login page", 3, {"b", "c", "d"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(dir / "b.png") << "old-thumbnail";
    auto outcome = run(seven, c.tabs,
                       Script{.together = seven.size(),
                              .logOutAfterFirst = c.atTheLogin,
                              .loginHeldUntilLanded = c.atTheLogin ? seven.size() : 0,
                              .interruptAt = c.underWay.size()});
    EXPECT_EQ(outcome.status, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->text(), "interrupted by signal: terminated");
    EXPECT_TRUE(outcome.error->is(ErrorKind::Interrupted));
    std::vector<std::string> expected{"[INFO ]Successfully took screenshot"};
    for (const std::string& name : seven) {
      if (name == "a") continue;
      const bool wasUnderWay = std::ranges::find(c.underWay, name) != c.underWay.end();
      expected.push_back("[ERROR]  diagram " + name + ": " + (wasUnderWay ? "" : "not made: ") +
                         "interrupted by signal: terminated");
    }
    EXPECT_EQ(output, expected);
    if (c.atTheLogin) {
      // None of them got past the login page.
      std::vector<std::string> viewed;
      for (const Happening& view : happened(Happening::View)) viewed.push_back(view.name);
      EXPECT_EQ(viewed, std::vector<std::string>{"a"});
    }
    EXPECT_EQ(written(), pngsOf({"a", "b"}));
    EXPECT_EQ(testing_support::readFile(dir / "b.png"), "old-thumbnail");
    // Each diagram under way was tried, none after it; every tab closed, then the browser.
    for (const RunTally::Attempt& attempt : tally.attempts) {
      const bool wasUnderWay = std::ranges::find(c.underWay, attempt.name) != c.underWay.end();
      EXPECT_EQ(attempt.duration.has_value(), attempt.name == "a" || wasUnderWay) << attempt.name;
    }
    std::set<std::string> closed, created;
    for (const json& params : received("Target.closeTarget")) closed.insert(params.value("targetId", ""));
    for (std::size_t i = 1; i <= received("Target.createTarget").size(); ++i) created.insert("target-" + std::to_string(i));
    EXPECT_EQ(closed, created);
    EXPECT_EQ(created.size(), static_cast<std::size_t>(c.tabs));
    EXPECT_EQ(requests.back().message.value("method", ""), "Browser.close");
    clearWritten();
  }
}

}  // namespace
}  // namespace pantograph

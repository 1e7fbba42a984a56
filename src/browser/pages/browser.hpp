#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/wait_context.hpp"
#include "browser/protocol/devtools_connection.hpp"
#include "browser/pages/tab_setup.hpp"

namespace pantograph {

struct BrowserCommand;
class MemoryWatch;
class StartedBrowser;

// How the run wants its browser.
struct BrowserSettings {
  // A browser of the run's own, reached over its pipe (-private-browser), instead of the one on
  // the debugging port.
  bool ownBrowser = false;
  bool sandbox = false;
  // PEM certificates (-ca) that a browser the run starts trusts.
  std::vector<std::string> trusted;
  ConnectionSettings connection;
  // The most memory the browser the run started may hold (see MemoryWatch).
  std::uint64_t memoryBound = std::uint64_t{3} << 30;
  // How long a browser of the run's own has to give its first reply on its pipe. It answers in
  // about a second; one that does not take the pipe switch keeps the descriptors open and never
  // answers at all.
  std::chrono::milliseconds firstReply{20'000};
};

// A tab of the browser as the run drives it: the session of its page, the tab itself (none when
// no tab could be had: its requests then fail), and what the run watches on it.
class Page {
 public:
  PageSession& session() const { return *session_; }
  // What ends the waits of this page: the run's interruption, its crash, the loss of its way.
  const WaitContext& context() const { return session_->context(); }
  const std::optional<PageTarget>& tab() const { return tab_; }

  Page(std::shared_ptr<PageSession> session, PreparedTab prepared)
      : session_(std::move(session)), tab_(std::move(prepared.tab)), watched_(std::move(prepared.watched)) {}

 private:
  std::shared_ptr<PageSession> session_;
  std::optional<PageTarget> tab_;
  Subscriptions watched_;
};

// The browser a run drives, from finding it on PATH to its end: the process it starts (and starts
// again once after a death), its private directory and certificate store, the connection, the
// tabs it hands out, and the second signal's kill. Two kinds, made by make() alone: the browser on
// the debugging port (attempts to connect, the browser started after the third, the exit kill by
// name) and a browser of the run's own on its pipe (started at once, closed with its connection,
// only released at the end). Nothing else asks which kind it is.
//
// Main thread only.
class Browser {
 public:
  static std::unique_ptr<Browser> make(BrowserSettings settings);
  virtual ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Picks the browser on PATH and builds its command line. Fails with "chrome could not be found".
  Result<void> findCommand();
  // Connects to it, starting it as its kind does. Fails with "could not start browser: ..." or
  // "could not connect to headless chrome: ..."; an ERROR line says how a browser the run started
  // ended, when it did.
  virtual Result<void> connect(const WaitContext& run) = 0;

  // The run's first tab, set up by the tab set-up (see prepareTab) and with every domain's events
  // enabled. Its failures are logged, never returned.
  std::unique_ptr<Page> firstPage(const WaitContext& run, const PageWatch& watch);
  // After `crashed` crashed: a fresh tab, set up as the first one was, and the crashed one closed.
  // A fresh tab whose page crashes at once (its renderer went with the crashed one's) is made once
  // more.
  Result<std::unique_ptr<Page>> freshPage(std::unique_ptr<Page> crashed, const WaitContext& run, const PageWatch& watch);

  // A tab beside those handed out, in a window of its own, set up as the first one was: for a run
  // that makes several diagrams at once (a browser of the run's own only).
  Result<std::unique_ptr<Page>> pageBeside(const WaitContext& run, const PageWatch& watch);

  // How the browser the run started ended, once it has (it is given a moment to); empty while it
  // runs, and for a browser that was listening before the run (not the run's to start again).
  std::optional<std::string> endedAfterLoss(const WaitContext& run);
  // After the browser the run started has ended: what is left of it released, and a new one
  // started first and then connected to (on the port: only when nothing else answers there), its
  // first tab set up as the first was. Logs "[INFO ] browser restarted after it ended: " and `how`.
  Result<std::unique_ptr<Page>> restart(const std::string& how, const WaitContext& run, const PageWatch& watch);

  // What the browser went through: browsers the run started (first and again), of those the ones
  // started again after the run's browser ended, and fresh tabs whose page crashed at once.
  struct Counts {
    int starts = 0;
    int restarts = 0;
    int freshTabCrashes = 0;
  };
  const Counts& counts() const { return counts_; }

  // Whether the pauses of navigation and login keep their full lengths. A browser of the run's own
  // has no pace to keep with anyone: its pauses end on the page's own signs.
  virtual bool keepsSpecifiedPace() const = 0;

  // Closes the tabs handed out and the connection (also once the run is interrupted, briefly
  // bounded).
  void close(const WaitContext& run);
  // The end of the browser, in the run's finish (after close): over the port the exit kill (pkill
  // with the browser's name, whatever started it: its DEBUG line, and its failure's lines), then
  // the release of the browser the run started. Every wait here is bounded, and none ends on the
  // run's interruption, which has come already when a signal ended the run.
  virtual void end() = 0;

 protected:
  explicit Browser(BrowserSettings settings);

  // The switch that opens the browser's DevTools interface, and the kind's own switches after the
  // common ones.
  virtual std::string devToolsSwitch() const = 0;
  virtual std::span<const std::string_view> ownSwitches() const { return {}; }
  // The connection once connected, and the tab control over it; none before.
  virtual DevToolsConnection* connection() = 0;
  virtual std::unique_ptr<TabControl> makeTabs() = 0;
  // Lets the connection go, without a word.
  virtual void dropConnection(const WaitContext& run) = 0;
  // After a death: what stands in the way of a new start of the run's own, if anything.
  virtual std::optional<Error> restartHindrance(const WaitContext& run) = 0;
  // Starts the browser again and connects to it.
  virtual Result<void> reconnect(const WaitContext& run) = 0;

  // Starts the browser the run drives; the start's error wrapped as "could not start browser".
  Result<PipeEnds> startBrowser(bool devToolsPipe, const WaitContext& context);
  // Once connected to a browser the run started: its memory watched (see MemoryWatch).
  void watchMemory();
  // Ends the watches of the connection, before it goes.
  void endWatches();

  const BrowserSettings settings_;
  // The command line once found, and the process the run starts with it.
  const std::unique_ptr<BrowserCommand> command_;
  const std::unique_ptr<StartedBrowser> started_;
  std::unique_ptr<BrowserTabs> tabs_;

 private:
  // The tabs handed out and not yet closed, in the order they were opened.
  std::vector<PageTarget> openTabs_;
  Counts counts_;
  std::unique_ptr<MemoryWatch> memoryWatch_;
};

}  // namespace pantograph

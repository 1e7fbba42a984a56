#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/interruption.hpp"
#include "base/wait_context.hpp"
#include "browser/devtools_connection.hpp"
#include "browser/launcher.hpp"
#include "browser/tab_setup.hpp"
#include "capture/load_detection.hpp"
#include "capture/page_events.hpp"
#include "run/options.hpp"
#include "run/run_tally.hpp"

namespace pantograph {

// The browser as the run drives it: the connection, the tab, and what watches the tab's page: the
// diagrams' load notices (the console callback, aimed at each diagram in turn), the page's own
// signs of progress (for a browser of the run's own), and its crash. A crash ends every wait of
// the page's context at once with "the page crashed"; so does the run's interruption, with its
// own error. The session closes the tab and the connection when it goes.
//
// Main thread only, but for the crash and the callbacks, which come on the connection's delivery
// thread.
class BrowserSession {
 public:
  // `settings` says where a browser on the port is reached and what the trace shows; `browser`
  // how the run reaches its browser; `launched` records a browser the session starts, and
  // `tally` counts the starts, restarts and crashes.
  BrowserSession(const RunOptions& options, ConnectionSettings settings, const Interruption& run, const BrowserCommand& browser,
                 LaunchedBrowser& launched, RunTally& tally);
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  // Connects to the browser, starting it as `browser` says (after the third failed attempt on
  // the port, at once on its pipe).
  Result<void> connect();
  // Sets the tab up for the first diagram (see prepareTab), then enables every domain's events.
  // Failures are logged, as the tab set-up's are.
  void setUpTab();

  DevToolsConnection& connection() { return *connection_; }
  // The waits of the current tab: the run's interruption, and the page's crash.
  const WaitContext& page() const { return pageContext_; }
  std::shared_ptr<LoadSignal> loaded() const { return loaded_; }
  // Aims the console callback at the next diagram, with a latch of its own.
  void aim(const std::string& name);
  // The page's own signs of progress; null over the port.
  PageEvents* events() { return events_.get(); }
  RunTally& tally() { return tally_; }

  // After the page crashed: the crashed tab closed, a fresh one set up, a page context of its own.
  Result<void> replaceTab();

  // How the browser the run started ended, once it has (it is given a moment to); empty while it
  // runs, and for a browser that was listening before the run (not the run's to restart).
  std::optional<std::string> browserEnded();
  // After the browser the run started has ended: what is left of it released, and a new one
  // started first and then connected to (on the port: only when nothing else answers there), the
  // tab set up as the first was. Logs "[INFO ] browser restarted after it ended: " and `how`.
  Result<void> restart(const std::string& how);

  // Closes the tab and the connection (also once the run is interrupted, briefly bounded).
  void close();

 private:
  class CrashWatch;
  void watchNewPage();

  const RunOptions& options_;
  const ConnectionSettings settings_;
  const Interruption& run_;
  const WaitContext runContext_;
  const BrowserCommand& browser_;
  LaunchedBrowser& launched_;
  RunTally& tally_;

  std::shared_ptr<LoadSignal> loaded_;
  std::shared_ptr<LoadTarget> target_;
  std::shared_ptr<CrashWatch> crashWatch_;
  std::unique_ptr<Interruption> pageLife_;
  WaitContext pageContext_;

  // The tab operations hold the connection: they go first.
  std::unique_ptr<DevToolsConnection> connection_;
  std::unique_ptr<BrowserTabs> tabs_;
  std::optional<PageTarget> tab_;
  std::shared_ptr<PageEvents> events_;
};

}  // namespace pantograph

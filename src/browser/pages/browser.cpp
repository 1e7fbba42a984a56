/*
 * Carries the part of a browser's life that both kinds share and leaves connecting, dropping and
 * ending to the derived classes. findCommand fills the command line that startBrowser launches,
 * the kind's connect sets tabs_, and the page methods then work on tabs_ and note the tabs they
 * obtain in openTabs_, which close walks. Teardown keeps one order, tabs, memory watch,
 * connection, since the first two use the last.
 */
#include "browser/pages/browser.hpp"

#include <algorithm>

#include "base/logger.hpp"
#include "browser/pages/browser_kinds.hpp"
#include "browser/pages/memory_watch.hpp"
#include "browser/process/browser_command.hpp"
#include "browser/process/started_browser.hpp"

namespace pantograph {

Browser::Browser(BrowserSettings settings)
    : settings_(std::move(settings)),
      command_(std::make_unique<BrowserCommand>()),
      started_(std::make_unique<StartedBrowser>()) {}

// The kinds' destructors have ended the watch already, because its callback calls the virtual
// connection(), which needs the derived part. Resetting an empty pointer again does nothing.
Browser::~Browser() { endWatches(); }

void Browser::watchMemory() {
  if (!started_->started()) return;
  // The callback runs on the watch's own thread and captures this, so the watch must end before
  // the connection or this object goes.
  memoryWatch_ = std::make_unique<MemoryWatch>(started_->pid(), settings_.memoryBound, [this](std::uint64_t held) {
    // The renderer is killed already; its crash may be told only after what the browser holds
    // for the run: the pages' waits end now.
    if (DevToolsConnection* open = connection()) {
      open->endPages(Error("the browser held " + mebibytes(held) + ", more than the bound of " +
                               mebibytes(settings_.memoryBound) + ": the page's renderer was ended",
                           ErrorKind::PageCrashed));
    }
  });
}

void Browser::endWatches() { memoryWatch_.reset(); }

Result<void> Browser::findCommand() {
  auto found = buildCommand(settings_.sandbox, devToolsSwitch(), ownSwitches());
  if (!found) return fail(found.error());
  *command_ = std::move(*found);
  return {};
}

Result<PipeEnds> Browser::startBrowser(bool devToolsPipe, const WaitContext& context) {
  auto started = started_->start(*command_, devToolsPipe, settings_.trusted, context);
  if (started) {
    ++counts_.starts;
    return started;
  }
  if (started.error().is(ErrorKind::Interrupted)) return fail(started.error());
  return fail(started.error().wrap("could not start browser"));
}

std::unique_ptr<Page> Browser::firstPage(const WaitContext& run, const PageWatch& watch) {
  PreparedTab prepared = prepareTab(*tabs_, watch, run);
  (void)tabs_->enableAllDomains(run);
  // Copied before prepared is moved into the page below; without a tab there is nothing for
  // close() to close later.
  if (prepared.tab) openTabs_.push_back(*prepared.tab);
  return std::make_unique<Page>(tabs_->current(), std::move(prepared));
}

Result<std::unique_ptr<Page>> Browser::freshPage(std::unique_ptr<Page> crashed, const WaitContext& run, const PageWatch& watch) {
  if (!crashed->tab()) return fail("no tab to replace");
  // A copy, because the tab is stored inside the page that is destroyed before its id is last
  // used.
  PageTarget gone = *crashed->tab();
  if (&crashed->session() != tabs_->current().get()) {
    // A tab beside the one the tabs follow: another beside it, and the crashed one closed.
    crashed.reset();
    auto fresh = pageBeside(run, watch);
    // The crashed tab is closed even when no fresh one could be opened, and a failed close is only
    // logged: the caller gets the result of the opening.
    if (auto closed = tabs_->closePage(gone, run); !closed) {
      log.debug("[DEBUG] Could not close the crashed tab: " + closed.error().text());
    }
    std::erase_if(openTabs_, [&](const PageTarget& tab) { return tab.id == gone.id; });
    return fresh;
  }
  // Its listeners go before the fresh tab's come: over the port both are on the one session.
  crashed.reset();
  constexpr int tries = 2;
  // If the first fresh tab crashes during set-up, freshTabCrashes becomes 1 and the second pass
  // replaces that tab, now held in gone. A second crash makes the count 2 and returns the error; a
  // failure other than a crash returns on the first pass.
  for (int attempt = 1;; ++attempt) {
    auto fresh = openFreshTab(*tabs_, gone, watch, run);
    if (!fresh) return fail(fresh.error());
    std::erase_if(openTabs_, [&](const PageTarget& tab) { return tab.id == gone.id; });
    openTabs_.push_back(*fresh->tab);
    gone = *fresh->tab;
    auto session = tabs_->current();
    auto ready = setUpFreshTab(*tabs_, gone, session->context());
    if (ready) return std::make_unique<Page>(std::move(session), std::move(*fresh));
    const bool crashedAgain = session->ended() && session->ended()->is(ErrorKind::PageCrashed);
    if (crashedAgain) ++counts_.freshTabCrashes;
    if (attempt == tries || !crashedAgain) return fail(ready.error());
  }
}

Result<std::unique_ptr<Page>> Browser::pageBeside(const WaitContext& run, const PageWatch& watch) {
  if (!tabs_) return fail("no browser to open a tab in");
  auto opened = tabs_->openBeside(watch, run);
  if (!opened) return fail(opened.error());
  auto& [prepared, session] = *opened;
  if (prepared.tab) openTabs_.push_back(*prepared.tab);
  return std::make_unique<Page>(std::move(session), std::move(prepared));
}

std::unique_ptr<Browser> Browser::make(BrowserSettings settings) {
  // The one place where the way to the browser is chosen.
  if (settings.ownBrowser) return makePipeBrowser(std::move(settings));
  return makePortBrowser(std::move(settings));
}

std::optional<std::string> Browser::endedAfterLoss(const WaitContext& run) { return started_->endedAfterLoss(run); }

Result<std::unique_ptr<Page>> Browser::restart(const std::string& how, const WaitContext& run, const PageWatch& watch) {
  // The tabs went with the browser: only the connection is let go, quietly.
  openTabs_.clear();
  tabs_.reset();
  endWatches();
  dropConnection(run);
  started_->release(std::chrono::seconds(0));
  if (auto hindrance = restartHindrance(run)) return fail(*hindrance);
  // reconnect may start a browser and still fail to connect, so the restart is counted from
  // starts: going from 1 to 2 adds one even when an error is returned.
  const int startsBefore = counts_.starts;
  auto connected = reconnect(run);
  if (counts_.starts > startsBefore) ++counts_.restarts;
  if (!connected) return fail(connected.error());
  auto page = firstPage(run, watch);
  if (!page->tab()) return fail("no tab in the restarted browser");
  log.info("[INFO ] browser restarted after it ended: " + how);
  return page;
}

void Browser::close(const WaitContext& run) {
  if (tabs_) {
    for (const PageTarget& tab : openTabs_) closeTab(*tabs_, tab, run);
  }
  openTabs_.clear();
  tabs_.reset();
  endWatches();
  if (DevToolsConnection* open = connection()) closeConnection(*open, run);
  dropConnection(run);
}

}  // namespace pantograph

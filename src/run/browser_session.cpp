#include "run/browser_session.hpp"

#include <chrono>
#include <mutex>

#include "base/logger.hpp"
#include "browser/connect_browser.hpp"
#include "browser/devtools_tables.hpp"
#include "capture/navigation.hpp"

namespace pantograph {

// Interrupts the current page's context when the browser reports that the page crashed, or when
// the way to the page is lost. The reports come on the connection's threads; the page's context
// is replaced on the main thread.
class BrowserSession::CrashWatch {
 public:
  void watch(Interruption* page) {
    std::lock_guard lock(mutex_);
    page_ = page;
  }
  // The page crashed, or the way to it was lost (its socket, its session, the browser): every
  // wait of the page ends with that.
  void ended(Error why) {
    std::lock_guard lock(mutex_);
    if (page_ != nullptr) page_->interrupt(std::move(why));
  }

 private:
  std::mutex mutex_;
  Interruption* page_ = nullptr;  // guarded by mutex_
};

BrowserSession::BrowserSession(const RunOptions& options, ConnectionSettings settings, const Interruption& run,
                               const BrowserCommand& browser, LaunchedBrowser& launched, RunTally& tally)
    : options_(options),
      settings_(std::move(settings)),
      run_(run),
      runContext_(run),
      browser_(browser),
      launched_(launched),
      tally_(tally),
      loaded_(std::make_shared<LoadSignal>()),
      target_(std::make_shared<LoadTarget>(options.names.empty() ? options.name : options.names.front(), loaded_)),
      crashWatch_(std::make_shared<CrashWatch>()) {
  watchNewPage();
}

BrowserSession::~BrowserSession() {
  close();
  crashWatch_->watch(nullptr);
}

void BrowserSession::watchNewPage() {
  auto life = std::make_unique<Interruption>(Interruption::PartOf{run_});
  crashWatch_->watch(life.get());
  pageContext_ = WaitContext(*life);
  pageLife_ = std::move(life);
}

Result<void> BrowserSession::connect() {
  auto connected = browser_.transport == DevToolsTransport::Pipe
                       ? startOwnBrowser(browser_, settings_, runContext_, launched_, options_.caCertificates)
                       : connectBrowser(browser_, settings_, runContext_, launched_, options_.caCertificates);
  if (launched_.pid != 0) ++tally_.browserStarts;
  if (!connected) return fail(connected.error());
  connection_ = std::move(*connected);
  tabs_ = std::make_unique<BrowserTabs>(*connection_);
  return {};
}

void BrowserSession::setUpTab() {
  auto watch = crashWatch_;
  connection_->onEvent(std::string(devtools::targetCrashed),
                       [watch](const EventParams&) { watch->ended(Error("the page crashed", ErrorKind::PageCrashed)); });
  connection_->onPageLost([watch](const Error& lost) { watch->ended(lost); });
  tab_ = prepareTab(*tabs_, makeConsoleCallback(target_), runContext_);
  (void)tabs_->enableAllDomains(runContext_);
  // A browser of the run's own has no specified pace to keep: the pauses of navigation and login
  // end on the page's own signs.
  if (connection_->browserLevel()) events_ = PageEvents::listen(*connection_, loginUrl(options_.address));
}

void BrowserSession::aim(const std::string& name) {
  loaded_ = std::make_shared<LoadSignal>();
  target_->aim(name, loaded_);
}

Result<void> BrowserSession::replaceTab() {
  if (!tab_) return fail("no tab to replace");
  // A blow that killed the crashed page's renderer may have killed the one the fresh tab is
  // given (the browser keeps one ready): that tab crashes at once, and one more is made.
  constexpr int tries = 2;
  for (int attempt = 1;; ++attempt) {
    watchNewPage();
    auto fresh = openFreshTab(*tabs_, *tab_, pageContext_);
    if (!fresh) return fail(fresh.error());
    tab_ = *fresh;
    auto ready = setUpFreshTab(*tabs_, *tab_, pageContext_);
    if (ready) return {};
    const bool crashedAgain = pageContext_.interrupted() && pageContext_.interruptionError().is(ErrorKind::PageCrashed);
    if (crashedAgain) ++tally_.pageCrashes;
    if (attempt == tries || !crashedAgain) return fail(ready.error());
  }
}

std::optional<std::string> BrowserSession::browserEnded() { return browserEndAfterLoss(launched_, runContext_); }

Result<void> BrowserSession::restart(const std::string& how) {
  // The tab went with the browser: only the connection is let go, quietly.
  tab_.reset();
  events_.reset();
  tabs_.reset();
  if (connection_) (void)connection_->close(runContext_);
  connection_.reset();
  releaseBrowser(launched_, std::chrono::seconds(0));
  watchNewPage();

  if (browser_.transport == DevToolsTransport::Port) {
    // Whatever answers on the port now is another browser: the run's own could not take it.
    if (auto other = DevToolsConnection::connect(settings_, runContext_)) {
      return fail("another browser answers on the debugging port: the run's own is not started again");
    }
  }
  auto connected = browser_.transport == DevToolsTransport::Pipe
                       ? startOwnBrowser(browser_, settings_, runContext_, launched_, options_.caCertificates)
                       : connectBrowser(browser_, settings_, runContext_, launched_, options_.caCertificates, true);
  if (launched_.pid != 0) ++tally_.browserStarts, ++tally_.browserRestarts;
  if (!connected) return fail(connected.error());
  connection_ = std::move(*connected);
  tabs_ = std::make_unique<BrowserTabs>(*connection_);
  setUpTab();
  if (!tab_) return fail("no tab in the restarted browser");
  log.info("[INFO ] browser restarted after it ended: " + how);
  return {};
}

void BrowserSession::close() {
  if (tabs_ && tab_) closeTab(*tabs_, tab_, runContext_);
  tab_.reset();
  events_.reset();
  tabs_.reset();
  if (connection_) closeConnection(*connection_, runContext_);
  connection_.reset();
}

}  // namespace pantograph

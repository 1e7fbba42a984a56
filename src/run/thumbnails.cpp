#include "run/thumbnails.hpp"

#include "run/diagram_step.hpp"
#include "run/tabbed_list.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "base/logger.hpp"
#include "capture/capture.hpp"

namespace pantograph {

DiagramRequest diagramRequest(const RunOptions& options, const std::string& name) {
  return DiagramRequest{options.address, name, options.user, options.pass, options.size};
}

PageWatchers::PageWatchers(const RunOptions& options, const Browser& browser)
    : loaded_(std::make_shared<LoadSignal>()),
      target_(std::make_shared<LoadTarget>(options.names.empty() ? options.name : options.names.front(), loaded_)) {
  // A browser of the run's own has no specified pace to keep: the pauses of navigation and login
  // end on the page's own signs.
  if (!browser.keepsSpecifiedPace()) events_ = std::make_shared<PageEvents>(loginUrl(options.address));
}

PageWatch PageWatchers::watch() {
  return [this](PageSession& session) {
    Subscriptions watching;
    watching.push_back(watchConsole(session, target_));
    if (events_) {
      for (Subscription& sign : PageEvents::listen(events_, session)) watching.push_back(std::move(sign));
    }
    return watching;
  };
}

void PageWatchers::aim(const std::string& name, CapturedLines* lines) {
  loaded_ = std::make_shared<LoadSignal>();
  target_->aim(name, loaded_, lines);
}

RunOutcome makeSingleThumbnail(Page& page, PageWatchers& watchers, const RunOptions& options, const WaitContext& run,
                               RunTally& tally) {
  // A single run keeps the full pauses over the port; a browser of the run's own ends them on
  // the page's own signs and on the diagram's notice.
  PauseEnds ends;
  if (watchers.events() != nullptr) ends = PauseEnds{&watchers.loaded(), watchers.events(), true};
  const auto started = std::chrono::steady_clock::now();
  auto made = makeThumbnail(page, watchers, options, diagramRequest(options, options.name), ends);
  reportDroppedConsole(page);
  tally.attempts.push_back({options.name, made.has_value(), std::chrono::steady_clock::now() - started});
  if (!made) {
    const Error error = causeOf(made.error(), page, run);
    if (error.is(ErrorKind::PageCrashed)) ++tally.pageCrashes;
    return failedRun(error);
  }
  // Written: an interruption from here on only hastens the clean-ups.
  return RunOutcome{};
}

RunOutcome makeThumbnails(Browser& browser, std::unique_ptr<Page>& page, PageWatchers& watchers, const RunOptions& options,
                          const WaitContext& run, RunTally& tally) {
  if (options.tabs > 1 && options.names.size() > 1) return makeThumbnailsInTabs(browser, page, watchers, options, run, tally);
  std::optional<Error> ended;
  std::vector<std::string> missing;
  bool restarted = false;
  // Each diagram is laid out in the view a single run would give it, not in the previous
  // diagram's size.
  auto initialView = viewSize(page->session(), page->context());
  if (!initialView) log.debug("[DEBUG] View size unknown, not reset between diagrams: " + initialView.error().text());
  for (std::size_t i = 0; i < options.names.size(); ++i) {
    const DiagramRequest diagram = diagramRequest(options, options.names[i]);
    const bool more = i + 1 < options.names.size();
    auto logFailure = [&](const Error& error) {
      log.error("[ERROR] ", error.wrap("diagram " + diagram.name).text());
      missing.push_back(diagram.name);
    };
    if (!ended && run.interrupted()) ended = run.interruptionError();
    if (ended) {
      logFailure(Error("not made: " + ended->text(), ended->kind()));
      tally.attempts.push_back({diagram.name, false, std::nullopt});
      continue;
    }
    if (i > 0) {
      watchers.aim(diagram.name);
      // A scale drawn for the previous diagram would win over the view's size.
      if (options.size.given()) (void)clearScaledView(page->session(), page->context());
      if (initialView) (void)resizeView(page->session(), *initialView, page->context());
    }
    const auto started = std::chrono::steady_clock::now();
    bool viewOpened = false;
    auto made = makeThumbnail(*page, watchers, options, diagram,
                              PauseEnds{&watchers.loaded(), watchers.events(), watchers.events() != nullptr}, &viewOpened);
    reportDroppedConsole(*page);
    tally.attempts.push_back({diagram.name, made.has_value(), std::chrono::steady_clock::now() - started});
    if (made) continue;
    if (!viewOpened && more && !run.interrupted() && !page->session().ended()) probeTab(*page);
    const Error error = causeOf(made.error(), *page, run);
    logFailure(error);
    if (error.is(ErrorKind::PageCrashed)) ++tally.pageCrashes;
    if (error.is(ErrorKind::Interrupted)) {
      ended = error;
    } else if (pageGone(error) && more) {
      // The diagram is not tried again: one that crashes its page every time must not loop.
      auto fresh = browser.freshPage(std::move(page), run, watchers.watch());
      if (fresh) {
        page = std::move(*fresh);
      } else {
        ended = fresh.error();
      }
    } else if (error.is(ErrorKind::ConnectionLost)) {
      // The browser the run started ended: once per run it is started again, and the list goes
      // on. Any other loss (a frozen browser, one the run did not start) ends the list.
      auto how = !restarted && more ? browser.endedAfterLoss(run) : std::nullopt;
      restarted = restarted || how.has_value();
      if (!how) {
        ended = error;
      } else if (auto again = browser.restart(*how, run, watchers.watch()); again) {
        page = std::move(*again);
      } else {
        ended = again.error();
      }
    }
  }
  if (ended) return failedRun(*ended);
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    return failedRun(Error(std::to_string(missing.size()) + " of " + std::to_string(options.names.size()) +
                           " thumbnails not written: " + names));
  }
  return RunOutcome{};
}

}  // namespace pantograph

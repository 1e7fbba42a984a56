#include "run/thumbnails.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "base/logger.hpp"
#include "capture/capture.hpp"

namespace pantograph {

namespace {

// Opens the diagram's view, waits for its load notice (or checks, after the timeout, that the tab
// shows the diagram), and saves its thumbnail, all in the page's context. `ends` may end the
// pauses of the view's navigation early.
Result<void> makeThumbnail(Page& page, PageWatchers& watchers, const RunOptions& options, const DiagramRequest& diagram,
                           PauseEnds ends, bool* viewOpened = nullptr) {
  PageSession& session = page.session();
  const WaitContext& context = page.context();
  if (auto opened = openDiagramView(session, diagram, context, ends); !opened) return fail(opened.error());
  if (viewOpened != nullptr) *viewOpened = true;
  // The page's document that shows the diagram: the one that announced it, or after a timeout the
  // one found showing it.
  std::uint64_t document = 0;
  switch (waitForLoad(watchers.loaded(), context)) {
    case WaitEnd::Done: document = watchers.loaded().document(); break;
    case WaitEnd::Interrupted: return fail(context.interruptionError());
    case WaitEnd::TimedOut:
      document = session.document();
      if (auto shown = checkDiagramShown(session, diagram, context); !shown) return fail(shown.error());
      break;
  }
  log.debug("[DEBUG] Taking Screenshot");
  return takeScreenshot(session, options.path, diagram.name, diagram.size, context, document);
}

// How long a tab whose navigation failed has to answer before the next diagram.
constexpr std::chrono::seconds tabProbeBound{2};

// After a navigation that failed: whether the tab still answers. A renderer that died while its
// page loaded may have the navigation fail (net::ERR_ABORTED) before its crash is told; the next
// diagram is not to pay for it. A tab that crashed, or does not answer, ends its session.
void probeTab(Page& page) {
  (void)page.session().send(page.context().within(tabProbeBound), "Runtime.evaluate", JsonValue{{"expression", "0"}});
}

// Says how many of the page's console messages were lost to a flood, if any were.
void reportDroppedConsole(Page& page) {
  if (const std::uint64_t dropped = page.session().takeDroppedConsoleEvents(); dropped > 0) {
    log.info("[INFO ] " + std::to_string(dropped) +
             " console messages of the page were dropped: it wrote them faster than they could be read");
  }
}

// Whether the error leaves the page unusable while the browser lives: it crashed (or was ended as
// a crashed one is), or it hangs.
bool pageGone(const Error& error) { return error.is(ErrorKind::PageCrashed) || error.is(ErrorKind::PageHung); }

// Once the run is interrupted, or the page crashed or hangs, that is the cause, whatever the step
// made of it (a failed request, a wrapped error). A lost way to the page is the step's own error,
// which says where it was lost.
Error causeOf(const Error& error, const Page& page, const WaitContext& run) {
  if (run.interrupted()) return run.interruptionError();
  if (auto ended = page.session().ended(); ended && pageGone(*ended)) return *ended;
  return error;
}

}  // namespace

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

void PageWatchers::aim(const std::string& name) {
  loaded_ = std::make_shared<LoadSignal>();
  target_->aim(name, loaded_);
}

RunOutcome makeSingleThumbnail(Page& page, PageWatchers& watchers, const RunOptions& options, const WaitContext& run,
                               RunTally& tally) {
  // A single run keeps the full pauses over the port; a browser of the run's own ends them on
  // the page's own signs and on the diagram's notice.
  PauseEnds ends;
  if (watchers.events() != nullptr) ends = PauseEnds{&watchers.loaded(), watchers.events()};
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
    auto made = makeThumbnail(*page, watchers, options, diagram, PauseEnds{&watchers.loaded(), watchers.events()}, &viewOpened);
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

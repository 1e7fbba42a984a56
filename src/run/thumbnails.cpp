#include "run/thumbnails.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "base/logger.hpp"
#include "capture/capture.hpp"

namespace pantograph {

namespace {

// Opens the diagram's view, waits for its load notice (or checks, after the timeout, that the tab
// shows the diagram), and saves its thumbnail, all in the session's page context. `ends` may end
// the pauses of the view's navigation early.
Result<void> makeThumbnail(BrowserSession& session, const RunOptions& options, const DiagramRequest& diagram, PauseEnds ends) {
  DevToolsConnection& connection = session.connection();
  const WaitContext& page = session.page();
  if (auto opened = openDiagramView(connection, diagram, page, ends); !opened) return fail(opened.error());
  switch (waitForLoad(*session.loaded(), page)) {
    case WaitEnd::Done: break;
    case WaitEnd::Interrupted: return fail(page.interruptionError());
    case WaitEnd::TimedOut:
      if (auto shown = checkDiagramShown(connection, diagram, page); !shown) return fail(shown.error());
      break;
  }
  log.debug("[DEBUG] Taking Screenshot");
  return takeScreenshot(connection, options.path, diagram.name, diagram.size, page);
}

// Once the run is interrupted, or the page crashed, that is the cause, whatever the step made of
// it (a failed request, a wrapped error). A lost way to the page is the step's own error, which
// says where it was lost.
Error causeOf(const Error& error, const BrowserSession& session, const WaitContext& run) {
  if (run.interrupted()) return run.interruptionError();
  const WaitContext& page = session.page();
  if (page.interrupted() && page.interruptionError().is(ErrorKind::PageCrashed)) return page.interruptionError();
  return error;
}

}  // namespace

DiagramRequest diagramRequest(const RunOptions& options, const std::string& name) {
  return DiagramRequest{options.address, name, options.user, options.pass, options.size};
}

RunOutcome makeSingleThumbnail(BrowserSession& session, const RunOptions& options, const WaitContext& run) {
  // A single run keeps the full pauses over the port; a browser of the run's own ends them on
  // the page's own signs and on the diagram's notice.
  PauseEnds ends;
  if (session.events() != nullptr) ends = PauseEnds{session.loaded().get(), session.events()};
  const auto started = std::chrono::steady_clock::now();
  auto made = makeThumbnail(session, options, diagramRequest(options, options.name), ends);
  session.tally().attempts.push_back({options.name, made.has_value(), std::chrono::steady_clock::now() - started});
  if (!made) {
    const Error error = causeOf(made.error(), session, run);
    if (error.is(ErrorKind::PageCrashed)) ++session.tally().pageCrashes;
    return failedRun(error);
  }
  // Written: an interruption from here on only hastens the clean-ups.
  return RunOutcome{};
}

RunOutcome makeThumbnails(BrowserSession& session, const RunOptions& options, const WaitContext& run) {
  std::optional<Error> ended;
  std::vector<std::string> missing;
  bool restarted = false;
  // Each diagram is laid out in the view a single run would give it, not in the previous
  // diagram's size.
  auto initialView = viewSize(session.connection(), session.page());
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
      session.tally().attempts.push_back({diagram.name, false, std::nullopt});
      continue;
    }
    if (i > 0) {
      session.aim(diagram.name);
      // A scale drawn for the previous diagram would win over the view's size.
      if (options.size.given()) (void)clearScaledView(session.connection(), session.page());
      if (initialView) (void)resizeView(session.connection(), *initialView, session.page());
    }
    const auto started = std::chrono::steady_clock::now();
    auto made = makeThumbnail(session, options, diagram, PauseEnds{session.loaded().get(), session.events()});
    session.tally().attempts.push_back({diagram.name, made.has_value(), std::chrono::steady_clock::now() - started});
    if (made) continue;
    const Error error = causeOf(made.error(), session, run);
    logFailure(error);
    if (error.is(ErrorKind::PageCrashed)) ++session.tally().pageCrashes;
    if (error.is(ErrorKind::Interrupted)) {
      ended = error;
    } else if (error.is(ErrorKind::PageCrashed) && more) {
      // The diagram is not tried again: one that crashes its page every time must not loop.
      if (auto fresh = session.replaceTab(); !fresh) ended = fresh.error();
    } else if (error.is(ErrorKind::ConnectionLost)) {
      // The browser the run started ended: once per run it is started again, and the list goes
      // on. Any other loss (a frozen browser, one the run did not start) ends the list.
      auto how = !restarted && more ? session.browserEnded() : std::nullopt;
      restarted = restarted || how.has_value();
      if (!how) {
        ended = error;
      } else if (auto again = session.restart(*how); !again) {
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

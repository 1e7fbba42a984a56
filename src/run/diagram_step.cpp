/*
 * Takes one diagram through its tab in a fixed order, opening the view, waiting for the load and
 * taking the screenshot, and stops at the first failure. A load timeout alone is not fatal, since
 * the tab may still prove to show the diagram. The other functions deal with the aftermath, where
 * the session's recorded end can replace the error that a step returned.
 */
#include "run/diagram_step.hpp"

#include <chrono>

#include "base/logger.hpp"
#include "capture/capture.hpp"

namespace pantograph {

namespace {

// How long a tab whose navigation failed has to answer before the next diagram.
constexpr std::chrono::seconds tabProbeBound{2};

}  // namespace

Result<void> makeThumbnail(Page& page, PageWatchers& watchers, const RunOptions& options, const DiagramRequest& diagram,
                           PauseEnds ends, bool* viewOpened, LoginGate* gate) {
  PageSession& session = page.session();
  const WaitContext& context = page.context();
  if (auto opened = openDiagramView(session, diagram, context, ends, {}, gate); !opened) return fail(opened.error());
  // Set before the wait, so a later timeout or failed screenshot leaves it true; a failed opening
  // leaves the caller's value untouched.
  if (viewOpened != nullptr) *viewOpened = true;
  // The page's document that shows the diagram: the one that announced it, or after a timeout the
  // one found showing it.
  std::uint64_t document = 0;
  switch (waitForLoad(watchers.loaded(), context)) {
    case WaitEnd::Done: document = watchers.loaded().document(); break;
    case WaitEnd::Interrupted: return fail(context.interruptionError());
    case WaitEnd::TimedOut:
      // Read before the check, so a document that replaces this one meanwhile is not the one
      // handed to the screenshot.
      document = session.document();
      if (auto shown = checkDiagramShown(session, diagram, context); !shown) return fail(shown.error());
      break;
  }
  log.debug("[DEBUG] Taking Screenshot");
  return takeScreenshot(session, options.path, diagram.name, diagram.size, context, document);
}

// The reply is discarded: a dead tab shows in the session's end, which causeOf reads.
void probeTab(Page& page) {
  (void)page.session().send(page.context().within(tabProbeBound), "Runtime.evaluate", JsonValue{{"expression", "0"}});
}

void reportDroppedConsole(Page& page) {
  if (const std::uint64_t dropped = page.session().takeDroppedConsoleEvents(); dropped > 0) {
    log.info("[INFO ] " + std::to_string(dropped) +
             " console messages of the page were dropped: it wrote them faster than they could be read");
  }
}

bool pageGone(const Error& error) { return error.is(ErrorKind::PageCrashed) || error.is(ErrorKind::PageHung); }

Error causeOf(const Error& error, const Page& page, const WaitContext& run) {
  // Tested first, so an interrupted run whose page also crashed reports the interruption.
  if (run.interrupted()) return run.interruptionError();
  if (auto ended = page.session().ended(); ended && pageGone(*ended)) return *ended;
  return error;
}

}  // namespace pantograph

#pragma once

#include "base/error.hpp"
#include "base/wait_context.hpp"
#include "browser/pages/browser.hpp"
#include "capture/diagram_request.hpp"
#include "capture/login_gate.hpp"
#include "capture/navigation.hpp"
#include "run/options.hpp"
#include "run/thumbnails.hpp"

// One diagram of the run in one tab, and what the run makes of its failure: the step that a
// single run, a list and a list of several tabs at once share.
namespace pantograph {

// Opens the diagram's view, waits for its load notice (or checks, after the timeout, that the tab
// shows the diagram), and saves its thumbnail, all in the page's context. `ends` may end the
// pauses of the view's navigation early; `viewOpened` tells whether the view was opened (the
// navigation and any login went through); `gate` lets the tabs of a run log in one at a time.
Result<void> makeThumbnail(Page& page, PageWatchers& watchers, const RunOptions& options, const DiagramRequest& diagram,
                           PauseEnds ends, bool* viewOpened = nullptr, LoginGate* gate = nullptr);

// After a navigation that failed: whether the tab still answers. A renderer that died while its
// page loaded may have the navigation fail (net::ERR_ABORTED) before its crash is told; the next
// diagram is not to pay for it. A tab that crashed, or does not answer, ends its session.
void probeTab(Page& page);

// Says how many of the page's console messages were lost to a flood, if any were.
void reportDroppedConsole(Page& page);

// Whether the error leaves the page unusable while the browser lives: it crashed (or was ended as
// a crashed one is), or it hangs.
bool pageGone(const Error& error);

// Once the run is interrupted, or the page crashed or hangs, that is the cause, whatever the step
// made of it (a failed request, a wrapped error). A lost way to the page is the step's own error,
// which says where it was lost.
Error causeOf(const Error& error, const Page& page, const WaitContext& run);

}  // namespace pantograph

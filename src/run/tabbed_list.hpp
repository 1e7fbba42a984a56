#pragma once

#include <memory>

#include "base/wait_context.hpp"
#include "browser/pages/browser.hpp"
#include "run/options.hpp"
#include "run/run_outcome.hpp"
#include "run/run_tally.hpp"
#include "run/thumbnails.hpp"

namespace pantograph {

// The diagrams of a list, up to -tabs of them at once, each in a tab (and window) of its own of
// the run's one browser, after the first one alone (its history check and any login go first).
// The tabs share the browser's cookies: a tab sent to the login page later waits for a login under
// way, or sees one done meanwhile, and opens its view again instead of logging in beside it. What a
// list guarantees holds per tab: a diagram's own notice, svg and size; a crash or a hang costs the
// diagram of that tab, which the next one follows in a fresh tab; a dead browser costs every
// diagram under way and is started again once; the run's interruption ends every tab. Each
// diagram's lines are written together, in the list's order, once it has ended.
RunOutcome makeThumbnailsInTabs(Browser& browser, std::unique_ptr<Page>& first, PageWatchers& watchers, const RunOptions& options,
                                const WaitContext& run, RunTally& tally);

}  // namespace pantograph

#pragma once

#include <memory>
#include <string>

#include "base/wait_context.hpp"
#include "browser/pages/browser.hpp"
#include "capture/diagram_request.hpp"
#include "capture/load_detection.hpp"
#include "capture/page_events.hpp"
#include "run/options.hpp"
#include "run/run_outcome.hpp"
#include "run/run_tally.hpp"

namespace pantograph {

// The diagram `name` as capture needs it, from the run's options.
DiagramRequest diagramRequest(const RunOptions& options, const std::string& name);

// What the run watches on every page it drives: the diagrams' load notices (the console, aimed at
// one diagram at a time, each with a latch of its own) and, for a browser that keeps no pace with
// anyone, the page's own signs of progress. Made once per run; watch() subscribes them to each new
// page's session.
class PageWatchers {
 public:
  PageWatchers(const RunOptions& options, const Browser& browser);

  PageWatch watch();
  // Aims the console at the next diagram, with a latch of its own; `lines` takes the console's
  // lines of a diagram made beside others.
  void aim(const std::string& name, CapturedLines* lines = nullptr);
  LoadSignal& loaded() const { return *loaded_; }
  // The page's own signs of progress; null for a browser that keeps the full pauses.
  PageEvents* events() const { return events_.get(); }

 private:
  std::shared_ptr<LoadSignal> loaded_;
  std::shared_ptr<LoadTarget> target_;
  std::shared_ptr<PageEvents> events_;
};

// The thumbnail of the run's one diagram, in `page`. Fails with the step's error; the run's
// interruption or the page's crash, when one came, is the cause whatever the step made of it
// ("the page crashed").
// Each attempt, and each crash, goes to `tally`.
RunOutcome makeSingleThumbnail(Page& page, PageWatchers& watchers, const RunOptions& options, const WaitContext& run,
                               RunTally& tally);

// The diagrams of a list, one after another in the browser's tab. A diagram that fails logs its
// error ("[ERROR]  diagram NAME: ...") and keeps its old thumbnail, and the next one follows:
// - after a crashed page in a fresh tab (the crashed diagram is not tried again);
// - after the death of the browser the run started, once per run, in that browser started again;
// - a failure that ends the browser for the run (a lost or frozen connection, a second death, a
//   browser the run did not start, the interruption) ends every diagram left, each with its line
//   ("... not made: ...").
// Status 0 only when every thumbnail was written; else the error names the thumbnails not
// written, or is the one that ended the run. Each attempt (and each diagram not tried), and each
// crash, goes to `tally`.
RunOutcome makeThumbnails(Browser& browser, std::unique_ptr<Page>& page, PageWatchers& watchers, const RunOptions& options,
                          const WaitContext& run, RunTally& tally);

}  // namespace pantograph

#pragma once

#include <string>

#include "base/wait_context.hpp"
#include "capture/diagram_request.hpp"
#include "run/browser_session.hpp"
#include "run/options.hpp"
#include "run/run_outcome.hpp"

namespace pantograph {

// The diagram `name` as capture needs it, from the run's options.
DiagramRequest diagramRequest(const RunOptions& options, const std::string& name);

// The thumbnail of the run's one diagram, in the session's tab. Fails with the step's error; the
// run's interruption or the page's crash, when one came, is the cause whatever the step made of
// it ("the page crashed").
RunOutcome makeSingleThumbnail(BrowserSession& session, const RunOptions& options, const WaitContext& run);

// The diagrams of a list, one after another in the session's tab. A diagram that fails logs its
// error ("[ERROR]  diagram NAME: ...") and keeps its old thumbnail, and the next one follows:
// - after a crashed page in a fresh tab (the crashed diagram is not tried again);
// - after the death of the browser the run started, once per run, in that browser started again;
// - a failure that ends the browser for the run (a lost or frozen connection, a second death, a
//   browser the run did not start, the interruption) ends every diagram left, each with its line
//   ("... not made: ...").
// Status 0 only when every thumbnail was written; else the error names the thumbnails not
// written, or is the one that ended the run.
RunOutcome makeThumbnails(BrowserSession& session, const RunOptions& options, const WaitContext& run);

}  // namespace pantograph

#pragma once

#include <string>

#include <chrono>
#include <memory>

#include "browser/pages/browser.hpp"
#include "base/error.hpp"
#include "base/interruption.hpp"
#include "run/options.hpp"
#include "run/run_outcome.hpp"
#include "run/run_tally.hpp"

namespace pantograph {

// The program: reads the options, runs, finishes. Never returns.
[[noreturn]] void runProgram(int argc, char** argv);

// The browser a run with these options drives.
BrowserSettings browserSettings(const RunOptions& options);

// One run, from the instance queue to the saved screenshot. `interruption` wakes every wait of
// the run and ends it with the interruption's error (unless the screenshot was written). The
// browser it drives is left in `browser` for the finish (none when the run ended in the queue);
// what it did goes to `tally`.
RunOutcome runPantograph(const RunOptions& options, const Interruption& interruption, std::unique_ptr<Browser>& browser,
                         RunTally& tally);

// Logs the run's error and the finish line, writes the metrics file (with -metrics; from
// `tally`), ends the browser (the exit kill, or a browser of the run's own only released),
// removes what the started browser left, and exits with the run's status, or ends by the signal
// that ended the run. A run that ended in the queue logs only its error and exits so.
[[noreturn]] void finishRun(const RunOutcome& outcome, const RunOptions& options, RunTally& tally, Browser* browser);

// The local time, now or at `when`, as YYYY-MM-DD HH:MM:SS.
std::string localTimestamp();
std::string localTimestamp(std::chrono::system_clock::time_point when);

}  // namespace pantograph

#include "run/run_driver.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <vector>

#include "base/last_rites.hpp"
#include "run/thumbnails.hpp"
#include "base/interruption.hpp"
#include "base/wait_context.hpp"
#include "run/instance_queue.hpp"
#include "run/metrics.hpp"
#include "run/option_files.hpp"
#include "base/logger.hpp"

namespace pantograph {

namespace {

constexpr std::string_view untrustedCertificateHint =
    "[INFO ] The browser does not trust the front end's certificate: give the certificate of the CA that issued it "
    "(or the front end's own self-signed certificate) in a PEM file with -ca";

}  // namespace

std::string localTimestamp() { return localTime("%Y-%m-%d %H:%M:%S"); }

std::string localTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];
  return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local));
}

BrowserSettings browserSettings(const RunOptions& options) {
  BrowserSettings settings;
  settings.ownBrowser = options.privateBrowser;
  settings.sandbox = options.sandbox;
  settings.trusted = options.caCertificates;
  settings.connection.trace = options.debugChrome;
  settings.connection.secret = options.pass;
  return settings;
}

namespace {

// Closes the tabs and the connection on every way out of the run once it is connected.
class ClosedAtTheEnd {
 public:
  ClosedAtTheEnd(Browser& browser, const WaitContext& run) : browser_(browser), run_(run) {}
  ~ClosedAtTheEnd() { browser_.close(run_); }
  ClosedAtTheEnd(const ClosedAtTheEnd&) = delete;
  ClosedAtTheEnd& operator=(const ClosedAtTheEnd&) = delete;

 private:
  Browser& browser_;
  const WaitContext& run_;
};

}  // namespace

RunOutcome runPantograph(const RunOptions& options, const Interruption& interruption, std::unique_ptr<Browser>& browser,
                         RunTally& tally) {
  const WaitContext context(interruption);
  if (auto queued = waitToBeNext(context, options.privateBrowser ? QueueScope::OwnUser : QueueScope::AllUsers); !queued)
    log.error(queued.error().text());
  // Interrupted in the queue: the browser belongs to the copy whose turn it is.
  if (context.interrupted()) return RunOutcome{1, context.interruptionError(), false};
  // The metrics' start time is the start line's.
  tally.startedAt = std::chrono::system_clock::now();
  tally.startedSteady = std::chrono::steady_clock::now();
  log.info("[INFO ] Script started at " + localTimestamp(*tally.startedAt));

  // A step that the interruption cut short has the interruption as the run's error, not its own.
  auto stopped = [&](Error error) {
    return failedRun(error.is(ErrorKind::Interrupted) ? context.interruptionError() : std::move(error));
  };

  // The finish ends the browser this run drives.
  browser = Browser::make(browserSettings(options));
  if (auto found = browser->findCommand(); !found) return failedRun(found.error());
  if (auto connected = browser->connect(context); !connected) return stopped(connected.error());
  const ClosedAtTheEnd closing(*browser, context);
  if (context.interrupted()) return failedRun(context.interruptionError());
  PageWatchers watchers(options, *browser);
  std::unique_ptr<Page> page = browser->firstPage(context, watchers.watch());
  // Tab set-up goes on past its failures; the interruption ends it here.
  if (context.interrupted()) return failedRun(context.interruptionError());

  if (!options.names.empty()) return makeThumbnails(*browser, page, watchers, options, context, tally);
  return makeSingleThumbnail(*page, watchers, options, context, tally);
}

namespace {

// Ends the process with the run's status, or by the signal that ended the run, so that a
// parent (a shell loop, the service manager) tells a stop from a failure.
[[noreturn]] void endProcess(const RunOutcome& outcome) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (outcome.signal != 0) endBySignal(outcome.signal);
  std::_Exit(outcome.status);
}

// The metrics file of a run that started: what it did, with the status the process ends with (a
// shell's 128 + the signal's number for a run that a signal ended). Its failure is the file's
// own and changes neither the status nor the thumbnails.
void writeRunMetrics(const RunOptions& options, const RunTally& tally, const RunOutcome& outcome) {
  const int status = outcome.signal != 0 ? 128 + outcome.signal : outcome.status;
  auto written = writeMetricsFile(options.metrics, metricsText(collectMetrics(options, tally, status)));
  if (!written) {
    log.error("[ERROR] ", written.error().wrap("could not write the metrics file").text());
    return;
  }
  log.debug("[DEBUG] Metrics written to " + options.metrics);
}

}  // namespace

void finishRun(const RunOutcome& outcome, const RunOptions& options, RunTally& tally, Browser* browser) {
  if (outcome.error) log.error("[ERROR] ", outcome.error->text());
  if (outcome.hint) log.info(*outcome.hint);
  // No start line, so no finish line, no metrics (this copy's would replace those of the copy
  // whose turn it is); and no exit kill: the browser is another copy's.
  if (!outcome.started) endProcess(outcome);
  log.info("[INFO ] Script finished at " + localTimestamp());
  if (browser != nullptr) {
    tally.browserStarts = browser->counts().starts;
    tally.browserRestarts = browser->counts().restarts;
    tally.pageCrashes += browser->counts().freshTabCrashes;
  }
  if (!options.metrics.empty()) writeRunMetrics(options, tally, outcome);

  if (browser != nullptr) browser->end();

  // Other threads (event delivery, the connection's I/O) may still run: end at once, without
  // running destructors under their feet.
  endProcess(outcome);
}

void runProgram(int argc, char** argv) {
  // Before any other thread starts: every thread then leaves the signals to the watcher.
  auto interruption = std::make_shared<Interruption>();
  // A second signal leaves no browser of the run's running, and none of its files.
  auto watching = watchSignals(interruption, performLastRites);
  const std::string program = argc > 0 ? argv[0] : "pantograph";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = parseOptions(program, args);
  std::expected<void, OptionsExit> files;
  if (options) {
    // Before any file is opened: reading one may wait for its writer as long as it takes.
    hidePasswordArgument(argc, argv);
    files = readOptionFiles(*options, *interruption);
  }
  if (!options || !files) {
    const OptionsExit& exit = options ? files.error() : options.error();
    std::fputs(exit.stderrText.c_str(), stderr);
    std::fflush(stderr);
    std::exit(exit.status);
  }
  log.configure(options->debug);
  log.debug("[DEBUG] Debug mode active");
  if (!watching) log.debug("[DEBUG] Signals are not watched: " + watching.error().text());

  std::unique_ptr<Browser> browser;
  RunTally tally;
  RunOutcome outcome = runPantograph(*options, *interruption, browser, tally);
  if (outcome.error && outcome.error->is(ErrorKind::Interrupted)) outcome.signal = interruption->signal();
  if (outcome.error && options->ca.empty() && outcome.error->is(ErrorKind::UntrustedCertificate))
    outcome.hint = std::string(untrustedCertificateHint);
  finishRun(outcome, *options, tally, browser.get());
}

}  // namespace pantograph

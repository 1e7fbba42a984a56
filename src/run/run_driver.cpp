#include "run/run_driver.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include "browser/child_process.hpp"
#include "browser/connect_browser.hpp"
#include "browser/devtools_connection.hpp"
#include "browser/tab_setup.hpp"
#include "capture/capture.hpp"
#include "base/interruption.hpp"
#include "base/wait_context.hpp"
#include "run/instance_queue.hpp"
#include "base/logger.hpp"

namespace pantograph {

namespace {

RunOutcome failed(Error error) { return RunOutcome{1, std::move(error)}; }

// The browser refused the front end's certificate because it does not know who issued it:
// what -ca is for.
constexpr std::string_view untrustedCertificate = "net::ERR_CERT_AUTHORITY_INVALID";
constexpr std::string_view untrustedCertificateHint =
    "[INFO ] The browser does not trust the front end's certificate: give the certificate of the CA that issued it "
    "(or the front end's own self-signed certificate) in a PEM file with -ca";

// Clean-ups registered as their resources come to exist; they run in reverse order on every
// way out of the run.
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() {
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) (*step)();
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// Opens one diagram's view, waits for its load notice (or checks, after the timeout, that the
// tab shows the diagram), and saves its thumbnail. `ends` may end the pauses of the view's
// navigation early.
Result<void> makeThumbnail(DevToolsConnection& connection, const RunOptions& options, LoadSignal& loaded,
                           const WaitContext& context, PauseEnds ends) {
  if (auto opened = openDiagramView(connection, options, context, ends); !opened) return fail(opened.error());
  switch (waitForLoad(loaded, context)) {
    case WaitEnd::Done: break;
    case WaitEnd::Interrupted: return fail(context.interruptionError());
    case WaitEnd::TimedOut:
      if (auto shown = checkDiagramShown(connection, options, context); !shown) return fail(shown.error());
      break;
  }
  log.debug("[DEBUG] Taking Screenshot");
  return takeScreenshot(connection, options.path, options.name, options.size, context);
}

// The diagrams of a list, one after another in the one tab. A diagram that fails logs its error
// and the next one follows; a failure that ends the browser for the run (a lost connection, the
// interruption) ends every diagram left, each with its line. Status 0 only when every
// thumbnail was written.
RunOutcome makeThumbnails(DevToolsConnection& connection, const RunOptions& options, LoadTarget& target,
                          std::shared_ptr<LoadSignal> loaded, const WaitContext& context, PageEvents* page) {
  std::optional<Error> ended;
  std::vector<std::string> missing;
  // Each diagram is laid out in the view a single run would give it, not in the previous
  // diagram's size.
  auto initialView = viewSize(connection, context);
  if (!initialView) log.debug("[DEBUG] View size unknown, not reset between diagrams: " + initialView.error().text());
  for (std::size_t i = 0; i < options.names.size(); ++i) {
    RunOptions diagram = options;
    diagram.name = options.names[i];
    diagram.names.clear();
    auto logFailure = [&](const Error& error) {
      log.error("[ERROR] ", error.wrap("diagram " + diagram.name).text());
      missing.push_back(diagram.name);
    };
    if (!ended && context.interrupted()) ended = context.interruptionError();
    if (ended) {
      logFailure(Error("not made: " + ended->text(), ended->kind()));
      continue;
    }
    if (i > 0) {
      loaded = std::make_shared<LoadSignal>();
      target.aim(diagram.name, loaded);
      // A scale drawn for the previous diagram would win over the view's size.
      if (options.size.given()) (void)clearScaledView(connection, context);
      if (initialView) (void)resizeView(connection, *initialView, context);
    }
    auto made = makeThumbnail(connection, diagram, *loaded, context, PauseEnds{loaded.get(), page});
    if (made) continue;
    // Once interrupted, the interruption is the cause, whatever the step made of it.
    const Error error = context.interrupted() ? context.interruptionError() : made.error();
    if (error.is(ErrorKind::Interrupted) || error.is(ErrorKind::ConnectionLost)) ended = error;
    logFailure(error);
  }
  if (ended) return failed(*ended);
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    return failed(Error(std::to_string(missing.size()) + " of " + std::to_string(options.names.size()) +
                        " thumbnails not written: " + names));
  }
  return RunOutcome{};
}

}  // namespace

std::string localTimestamp() { return localTime("%Y-%m-%d %H:%M:%S"); }

RunOutcome runPantograph(const RunOptions& options, const Interruption& interruption, BrowserCommand& browserCmd,
                         LaunchedBrowser& launched) {
  const WaitContext context(interruption);
  if (auto queued = waitToBeNext(context); !queued) log.error(queued.error().text());
  // Interrupted in the queue: the browser belongs to the copy whose turn it is.
  if (context.interrupted()) return RunOutcome{1, context.interruptionError(), false};
  log.info("[INFO ] Script started at " + localTimestamp());

  // A step that the interruption cut short has the interruption as the run's error, not its own.
  auto stopped = [&](Error error) {
    return failed(error.is(ErrorKind::Interrupted) ? context.interruptionError() : std::move(error));
  };

  auto command = buildCommand(options.sandbox, browserCmd.transport);
  if (!command) return failed(command.error());
  // The finish ends the browser this run drives.
  browserCmd = *command;

  ConnectionSettings settings;
  settings.trace = options.debugChrome;
  settings.secret = options.pass;
  auto connected = browserCmd.transport == DevToolsTransport::Pipe
                       ? startOwnBrowser(browserCmd, settings, context, launched, options.caCertificates)
                       : connectBrowser(browserCmd, settings, context, launched, options.caCertificates);
  if (!connected) return stopped(connected.error());
  DevToolsConnection& connection = **connected;

  // The tab and the tab operations outlive the clean-ups that close the tab.
  std::optional<PageTarget> tab;
  BrowserTabs tabs(connection);
  Cleanups cleanups;
  cleanups.add([&] { closeConnection(connection, context); });
  if (context.interrupted()) return failed(context.interruptionError());
  // A list aims the callback at each of its diagrams in turn.
  auto loaded = std::make_shared<LoadSignal>();
  auto target = std::make_shared<LoadTarget>(options.names.empty() ? options.name : options.names.front(), loaded);
  tab = prepareTab(tabs, makeConsoleCallback(target), context);
  cleanups.add([&] { closeTab(tabs, tab, context); });
  (void)tabs.enableAllDomains(context);
  // Tab set-up goes on past its failures; the interruption ends it here.
  if (context.interrupted()) return failed(context.interruptionError());

  // A browser of the run's own has no specified pace to keep: the pauses of navigation and login
  // end on the page's own signs.
  std::shared_ptr<PageEvents> page;
  if (connection.browserLevel()) page = PageEvents::listen(connection, loginUrl(options.address));
  if (!options.names.empty()) return makeThumbnails(connection, options, *target, loaded, context, page.get());
  PauseEnds ends;
  if (page) ends = PauseEnds{loaded.get(), page.get()};
  if (auto made = makeThumbnail(connection, options, *loaded, context, ends); !made) return stopped(made.error());
  // Written: an interruption from here on only hastens the clean-ups.
  return RunOutcome{};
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

}  // namespace

void finishRun(const RunOutcome& outcome, const BrowserCommand& browserCmd, LaunchedBrowser& launched) {
  if (outcome.error) log.error("[ERROR] ", outcome.error->text());
  if (outcome.hint) log.info(*outcome.hint);
  // No start line, so no finish line; and no exit kill: the browser is another copy's.
  if (!outcome.started) endProcess(outcome);
  log.info("[INFO ] Script finished at " + localTimestamp());

  endBrowser(browserCmd, launched);

  // Other threads (event delivery, the connection's I/O) may still run: end at once, without
  // running destructors under their feet.
  endProcess(outcome);
}

void runProgram(int argc, char** argv) {
  // Before any other thread starts: every thread then leaves the signals to the watcher.
  auto interruption = std::make_shared<Interruption>();
  auto watching = watchSignals(interruption);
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

  BrowserCommand browserCmd;
  if (options->privateBrowser) browserCmd.transport = DevToolsTransport::Pipe;
  LaunchedBrowser launched;
  RunOutcome outcome = runPantograph(*options, *interruption, browserCmd, launched);
  if (outcome.error && outcome.error->is(ErrorKind::Interrupted)) outcome.signal = interruption->signal();
  if (outcome.error && options->ca.empty() && outcome.error->text().find(untrustedCertificate) != std::string::npos)
    outcome.hint = std::string(untrustedCertificateHint);
  finishRun(outcome, browserCmd, launched);
}

}  // namespace pantograph

#include "run/run_driver.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include "run/globals.hpp"
#include "run/instance_queue.hpp"
#include "run/logger.hpp"

namespace pantograph {

namespace {

// How long the finish waits for the browser it started to end after the exit kill.
constexpr std::chrono::seconds browserEndBound{5};

RunOutcome failed(Error error) { return RunOutcome{1, std::move(error)}; }

}  // namespace

std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

RunOutcome runPantograph(RunOptions& options, LaunchedBrowser& launched) {
  (void)launched;
  if (auto queued = waitToBeNext(); !queued) log.error(queued.error().text());
  log.info("[INFO ] Script started at " + localTimestamp());

  auto command = buildCommand(options.sandbox);
  if (!command) return failed(command.error());

  return RunOutcome{};
}

void finishRun(const RunOutcome& outcome, LaunchedBrowser& launched) {
  if (outcome.error) log.error("[ERROR] ", outcome.error->text());
  log.info("[INFO ] Script finished at " + localTimestamp());

  const std::string kill = "pkill " + browserCmd;
  log.debug("[DEBUG] Executing: " + kill);
  if (auto killed = runCommand(kill); !killed) {
    log.error("[ERROR] could not execute command >", kill, "< | ", killed.error().text());
    if (auto code = killed.error().exitCode()) log.error("[ERROR] exit code: >", *code, "<");
  }
  releaseBrowser(launched, browserEndBound);

  // Other threads (event delivery, load timer) may still run: end at once, without
  // running destructors under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(outcome.status);
}

void runProgram(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "pantograph";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = parseOptions(program, args);
  if (!options) {
    std::fputs(options.error().stderrText.c_str(), stderr);
    std::fflush(stderr);
    std::exit(options.error().status);
  }
  log.configure(options->debug);
  log.debug("[DEBUG] Debug mode active");

  LaunchedBrowser launched;
  RunOutcome outcome = runPantograph(*options, launched);
  finishRun(outcome, launched);
}

}  // namespace pantograph

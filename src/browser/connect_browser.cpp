#include "browser/connect_browser.hpp"

#include <chrono>

#include "base/logger.hpp"

namespace pantograph {

namespace {

constexpr int connectAttempts = 15;
constexpr int attemptsBeforeStart = 3;
constexpr std::chrono::milliseconds attemptPause{500};

}  // namespace

Result<std::unique_ptr<DevToolsConnection>> connectBrowser(const std::string& commandLine, const ConnectionSettings& settings,
                                                           LaunchedBrowser& launch) {
  const WaitContext& context = settings.context;
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1 && context.pause(attemptPause) == WaitEnd::Interrupted) return fail(context.interruptionError());
    auto connection = DevToolsConnection::connect(settings);
    if (connection) return connection;
    const Error& failure = connection.error();
    log.debugf("[DEBUG] Failed attempt %v/15 to connect: %v\n", attempt, failure.text());
    if (failure.is(ErrorKind::Interrupted)) return fail(context.interruptionError());
    // A browser that takes a request and lets the whole bound run out is frozen: asking it
    // again would only wait again, and starting another beside it cannot help.
    if (attempt == connectAttempts || failure.is(ErrorKind::ConnectionLost)) {
      if (auto ended = browserEnd(launch)) log.error("[ERROR] " + *ended);
      return fail(failure.wrap("could not connect to headless chrome"));
    }
    if (attempt == attemptsBeforeStart) {
      if (auto started = launchBrowser(commandLine, launch); !started)
        return fail(started.error().wrap("could not start browser"));
    }
  }
}

}  // namespace pantograph

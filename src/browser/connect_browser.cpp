#include "browser/connect_browser.hpp"

#include <chrono>
#include <thread>

#include "base/logger.hpp"

namespace pantograph {

namespace {

constexpr int connectAttempts = 15;
constexpr int attemptsBeforeStart = 3;
constexpr std::chrono::milliseconds attemptPause{500};

}  // namespace

Result<std::unique_ptr<DevToolsConnection>> connectBrowser(const std::string& commandLine, const ConnectionSettings& settings,
                                                           LaunchedBrowser& launch) {
  const Interruption* interruption = settings.interruption.get();
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      if (interruption != nullptr) {
        interruption->sleepFor(attemptPause);
      } else {
        std::this_thread::sleep_for(attemptPause);
      }
    }
    const auto began = std::chrono::steady_clock::now();
    auto connection = DevToolsConnection::connect(settings);
    if (connection) return connection;
    log.debugf("[DEBUG] Failed attempt %v/15 to connect: %v\n", attempt, connection.error().text());
    if (interruption != nullptr && interruption->interrupted()) return fail(interruption->error());
    // A browser that takes a request and lets the whole bound run out is frozen: asking it
    // again would only wait again, and starting another beside it cannot help.
    const bool stalled = std::chrono::steady_clock::now() - began >= settings.httpTimeout;
    if (attempt == connectAttempts || stalled) {
      if (auto ended = browserEnd(launch)) log.error("[ERROR] " + *ended);
      return fail(connection.error().wrap("could not connect to headless chrome"));
    }
    if (attempt == attemptsBeforeStart) {
      if (auto started = launchBrowser(commandLine, launch); !started)
        return fail(started.error().wrap("could not start browser"));
    }
  }
}

}  // namespace pantograph

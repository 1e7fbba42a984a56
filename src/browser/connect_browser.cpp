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
    auto connection = DevToolsConnection::connect(settings);
    if (connection) return connection;
    log.debugf("[DEBUG] Failed attempt %v/15 to connect: %v\n", attempt, connection.error().text());
    if (interruption != nullptr && interruption->interrupted()) return fail(interruption->error());
    if (attempt == attemptsBeforeStart) {
      if (auto started = launchBrowser(commandLine, launch); !started) return fail(started.error().wrap("could not start browser"));
    }
    if (attempt == connectAttempts) return fail(connection.error().wrap("could not connect to headless chrome"));
  }
}

}  // namespace pantograph

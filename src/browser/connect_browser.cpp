#include "browser/connect_browser.hpp"

#include <chrono>

#include "base/logger.hpp"
#include "base/text_format.hpp"
#include "browser/devtools_tables.hpp"
#include "browser/http_client.hpp"
#include "browser/page_discovery.hpp"

namespace pantograph {

namespace {

constexpr int connectAttempts = 15;
constexpr int attemptsBeforeStart = 3;
constexpr std::chrono::milliseconds attemptPause{500};

// Opens a blank page in the browser through its HTTP interface.
Result<void> openBlankPage(const ConnectionSettings& settings, const WaitContext& context) {
  const Diagnostics diagnostics(settings.trace, settings.secret);
  std::string path(devtools::newPath);
  path.append("?about:blank");
  auto opened =
      httpExchange(HttpMethod::Put, HttpTarget{settings.host, settings.port, settings.httpTimeout}, path, diagnostics, context);
  if (!opened) return fail(opened.error());
  return {};
}

}  // namespace

Result<std::unique_ptr<DevToolsConnection>> connectBrowser(const BrowserCommand& command, const ConnectionSettings& settings,
                                                           const WaitContext& context, LaunchedBrowser& launch,
                                                           const std::vector<std::string>& trusted, bool startFirst) {
  auto start = [&]() -> Result<void> {
    auto started = launchBrowser(command, launch, trusted, context);
    if (started) return {};
    if (started.error().is(ErrorKind::Interrupted)) return fail(started.error());
    return fail(started.error().wrap("could not start browser"));
  };
  if (startFirst) {
    if (auto started = start(); !started) return fail(started.error());
  }
  // A browser answered before the run started its own: the one that answers is that one (the
  // started browser cannot take the port), which is used as it is.
  bool answeredBeforeStart = false;
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1 && context.pause(attemptPause) == WaitEnd::Interrupted) return fail(context.interruptionError());
    auto connection = DevToolsConnection::connect(settings, context);
    if (connection) {
      if (launch.pid == 0 && !trusted.empty())
        log.debug("[DEBUG] -ca does not apply to the browser that was already listening: it is used as it is");
      return connection;
    }
    const Error& failure = connection.error();
    log.debugf("[DEBUG] Failed attempt %v/15 to connect: %v\n", attempt, failure.text());
    if (failure.is(ErrorKind::Interrupted)) return fail(context.interruptionError());
    // Another user's program on the port: asking again, or starting a browser beside it, only
    // hands it more.
    if (failure.is(ErrorKind::ForeignPeer)) return fail(failure.wrap("could not connect to headless chrome"));
    // A browser that takes a request and lets the whole bound run out is frozen: asking it
    // again would only wait again, and starting another beside it cannot help.
    if (attempt == connectAttempts || failure.is(ErrorKind::ConnectionLost)) {
      if (auto ended = browserEnd(launch)) log.error("[ERROR] " + *ended);
      return fail(failure.wrap("could not connect to headless chrome"));
    }
    const bool answered = failure.text() == noActiveTab;
    if (!startFirst && attempt <= attemptsBeforeStart && answered) answeredBeforeStart = true;
    // Only the browser this run started, while it runs, is given a page.
    if (answered && launch.pid != 0 && !answeredBeforeStart && !browserEnd(launch)) {
      if (auto opened = openBlankPage(settings, context); opened) {
        log.debug("[DEBUG] Opened a blank page in the browser the run started");
      } else {
        log.debugf("[DEBUG] Could not open a blank page: %v\n", opened.error().text());
      }
    }
    if (attempt == attemptsBeforeStart && !startFirst) {
      if (auto started = start(); !started) return fail(started.error());
    }
  }
}

Result<std::unique_ptr<DevToolsConnection>> startOwnBrowser(const BrowserCommand& command, const ConnectionSettings& settings,
                                                            const WaitContext& context, LaunchedBrowser& launch,
                                                            const std::vector<std::string>& trusted,
                                                            std::chrono::milliseconds firstReply) {
  auto pipe = launchBrowser(command, launch, trusted, context);
  if (!pipe) {
    if (pipe.error().is(ErrorKind::Interrupted)) return fail(pipe.error());
    return fail(pipe.error().wrap("could not start browser"));
  }
  auto connection = DevToolsConnection::overPipe(settings, *pipe);
  const WaitContext first = context.within(firstReply);
  auto answered = connection->browserRequest(first, devtools::browserVersionMethod);
  if (answered) return connection;
  if (answered.error().is(ErrorKind::Interrupted)) return fail(answered.error());
  Error failure = answered.error();
  std::optional<std::string> ended;
  if (first.expired()) {
    failure = Error("no answer on the DevTools pipe within " + durationText(firstReply) + ": the browser does not serve " +
                        std::string(devtools::pipeSwitch),
                    ErrorKind::ConnectionLost);
    ended = browserEnd(launch);
  } else {
    // The pipe ended: most likely with the browser, whose end then tells why.
    ended = browserEndAfterLoss(launch, WaitContext());
  }
  if (ended) log.error("[ERROR] " + *ended);
  return fail(failure.wrap("could not connect to headless chrome"));
}

}  // namespace pantograph

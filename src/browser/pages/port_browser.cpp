#include <chrono>

#include "base/logger.hpp"
#include "browser/pages/browser_kinds.hpp"
#include "browser/process/browser_command.hpp"
#include "browser/process/child_process.hpp"
#include "browser/process/started_browser.hpp"
#include "browser/protocol/devtools_tables.hpp"
#include "browser/protocol/page_discovery.hpp"
#include "browser/transport/http_client.hpp"

namespace pantograph {

namespace {

constexpr int connectAttempts = 15;
constexpr int attemptsBeforeStart = 3;
constexpr std::chrono::milliseconds attemptPause{500};
// How long the finish waits for the browser it started to end after the exit kill.
constexpr std::chrono::seconds browserEndBound{5};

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

// The browser on the debugging port, shared with whatever else reaches that port: one that
// answers is used as it is; otherwise the run starts one after the third failed attempt.
class PortBrowser : public Browser {
 public:
  explicit PortBrowser(BrowserSettings settings) : Browser(std::move(settings)) {}
  // The watches use the connection: they end before it does.
  ~PortBrowser() override { endWatches(); }

  Result<void> connect(const WaitContext& run) override { return connectBrowser(run, false); }
  bool keepsSpecifiedPace() const override { return true; }

  void end() override {
    const std::string kill = exitKillCommand(command_->executable);
    log.debug("[DEBUG] Executing: " + kill);
    if (auto killed = runCommand(kill, WaitContext().within(childBound)); !killed) {
      log.error("[ERROR] could not execute command >", kill, "< | ", killed.error().text());
      if (auto code = killed.error().exitCode()) log.error("[ERROR] exit code: >", *code, "<");
    }
    started_->release(browserEndBound);
  }

 protected:
  std::string devToolsSwitch() const override { return std::string(devtools::portSwitch) + std::string(devtools::debugPort); }
  DevToolsConnection* connection() override { return connection_.get(); }
  std::unique_ptr<TabControl> makeTabs() override { return portTabs(*connection_); }
  void dropConnection(const WaitContext& run) override {
    if (connection_) (void)connection_->close(run);
    connection_.reset();
  }
  std::optional<Error> restartHindrance(const WaitContext& run) override {
    // Whatever answers on the port now is another browser: the run's own could not take it.
    if (PortConnection::open(settings_.connection, run)) {
      return Error("another browser answers on the debugging port: the run's own is not started again");
    }
    return std::nullopt;
  }
  Result<void> reconnect(const WaitContext& run) override { return connectBrowser(run, true); }

 private:
  // Up to 15 attempts 500 ms apart; after the third failed one the browser is started once (with
  // `startFirst`, a browser of the run's that ended and is started again, before the first). An
  // attempt that runs into the HTTP bound ends the loop at once. When the loop gives up after the
  // browser it started has ended, an ERROR line says how it ended. A browser the run started that
  // lists no page (the headless shell opens none) is given a blank one, so that the next attempt
  // finds it; a browser that was listening already is used as it is, -ca or not.
  Result<void> connectBrowser(const WaitContext& context, bool startFirst) {
    auto start = [&]() -> Result<void> {
      if (auto started = startBrowser(false, context); !started) return fail(started.error());
      return {};
    };
    if (startFirst) {
      if (auto started = start(); !started) return fail(started.error());
    }
    // A browser answered before the run started its own: the one that answers is that one (the
    // started browser cannot take the port), which is used as it is.
    bool answeredBeforeStart = false;
    for (int attempt = 1;; ++attempt) {
      if (attempt > 1 && context.pause(attemptPause) == WaitEnd::Interrupted) return fail(context.interruptionError());
      auto connection = PortConnection::open(settings_.connection, context);
      if (connection) {
        if (!started_->started() && !settings_.trusted.empty())
          log.debug("[DEBUG] -ca does not apply to the browser that was already listening: it is used as it is");
        connection_ = std::move(*connection);
        tabs_ = std::make_unique<BrowserTabs>(makeTabs());
        watchMemory();
        return {};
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
        if (auto ended = started_->ended()) log.error("[ERROR] " + *ended);
        return fail(failure.wrap("could not connect to headless chrome"));
      }
      const bool answered = failure.is(ErrorKind::NoPage);
      if (!startFirst && attempt <= attemptsBeforeStart && answered) answeredBeforeStart = true;
      // Only the browser this run started, while it runs, is given a page.
      if (answered && started_->started() && !answeredBeforeStart && !started_->ended()) {
        if (auto opened = openBlankPage(settings_.connection, context); opened) {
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

  std::unique_ptr<PortConnection> connection_;
};

}  // namespace

std::unique_ptr<Browser> makePortBrowser(BrowserSettings settings) { return std::make_unique<PortBrowser>(std::move(settings)); }

}  // namespace pantograph

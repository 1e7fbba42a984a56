#include <chrono>

#include "base/logger.hpp"
#include "base/text_format.hpp"
#include "browser/pages/browser_kinds.hpp"
#include "browser/process/started_browser.hpp"
#include "browser/protocol/devtools_tables.hpp"

namespace pantograph {

namespace {

// How long the finish waits for the browser it started to end once its connection has closed it.
constexpr std::chrono::seconds browserEndBound{5};

constexpr std::string_view setDownloadBehaviorMethod = "Browser.setDownloadBehavior";

// A browser of the run's own, on its pipe: started at once, reached by nothing but the run.
class PipeBrowser : public Browser {
 public:
  explicit PipeBrowser(BrowserSettings settings) : Browser(std::move(settings)) {}

  // It is ready once it has answered Browser.getVersion within its first-reply bound.
  Result<void> connect(const WaitContext& run) override {
    auto pipe = startBrowser(true, run);
    if (!pipe) return fail(pipe.error());
    connection_ = PipeConnection::open(settings_.connection, *pipe, run);
    const WaitContext first = run.within(settings_.firstReply);
    auto answered = connection_->browser()->send(first, devtools::browserVersionMethod);
    if (answered || answered.error().is(ErrorKind::Refused)) {
      denyDownloads(run);
      tabs_ = std::make_unique<BrowserTabs>(makeTabs());
      return {};
    }
    if (answered.error().is(ErrorKind::Interrupted)) return fail(answered.error());
    Error failure = answered.error();
    std::optional<std::string> ended;
    if (connection_->gaveUpOnABound()) {
      failure = Error("no answer on the DevTools pipe within " + durationText(settings_.firstReply) +
                          ": the browser does not serve " + std::string(devtools::pipeSwitch),
                      ErrorKind::ConnectionLost);
      ended = started_->ended();
    } else {
      // The pipe ended: most likely with the browser, whose end then tells why.
      ended = started_->endedAfterLoss(WaitContext());
    }
    if (ended) log.error("[ERROR] " + *ended);
    return fail(failure.wrap("could not connect to headless chrome"));
  }
  bool keepsSpecifiedPace() const override { return false; }
  // It has closed when its connection did and needs no kill by name: only the release.
  void end() override { started_->release(browserEndBound); }

 protected:
  std::string devToolsSwitch() const override { return std::string(devtools::pipeSwitch); }
  DevToolsConnection* connection() override { return connection_.get(); }
  std::unique_ptr<TabControl> makeTabs() override { return pipeTabs(*connection_); }
  void dropConnection(const WaitContext& run) override {
    if (connection_) (void)connection_->close(run);
    connection_.reset();
  }
  std::optional<Error> restartHindrance(const WaitContext&) override { return std::nullopt; }
  Result<void> reconnect(const WaitContext& run) override { return connect(run); }

 private:
  // No page the run drives saves a file: a front end that answers with an attachment would
  // otherwise leave it in the user's downloads. Denied downloads are still told as events.
  void denyDownloads(const WaitContext& run) {
    auto denied =
        connection_->browser()->send(run, setDownloadBehaviorMethod, JsonValue{{"behavior", "deny"}, {"eventsEnabled", true}});
    if (!denied) log.debug("[DEBUG] Could not deny downloads: " + denied.error().text());
  }

  std::unique_ptr<PipeConnection> connection_;
};

}  // namespace

std::unique_ptr<Browser> makePipeBrowser(BrowserSettings settings) { return std::make_unique<PipeBrowser>(std::move(settings)); }

}  // namespace pantograph

#include <chrono>

#include "base/logger.hpp"
#include "base/text_format.hpp"
#include "browser/pages/browser_kinds.hpp"
#include "browser/process/private_browser_switches.hpp"
#include "browser/process/started_browser.hpp"
#include "browser/protocol/devtools_tables.hpp"
#include "browser/protocol/wire_codec.hpp"

namespace pantograph {

namespace {

// How long the finish waits for the browser it started to end once its connection has closed it.
constexpr std::chrono::seconds browserEndBound{5};

constexpr std::string_view setDownloadBehaviorMethod = "Browser.setDownloadBehavior";

// A browser of the run's own, on its pipe: started at once, reached by nothing but the run.
class PipeBrowser : public Browser {
 public:
  explicit PipeBrowser(BrowserSettings settings) : Browser(std::move(settings)) {}
  // The watches use the connection: they end before it does.
  ~PipeBrowser() override { endWatches(); }

  // It is ready once it has answered Browser.getVersion within its first-reply bound.
  Result<void> connect(const WaitContext& run) override {
    auto pipe = startBrowser(true, run);
    if (!pipe) return fail(pipe.error());
    connection_ = PipeConnection::open(settings_.connection, *pipe, run);
    const WaitContext first = run.within(settings_.firstReply);
    auto answered = connection_->browser()->send(first, devtools::browserVersionMethod);
    if (answered || answered.error().is(ErrorKind::Refused)) {
      // Told of every target (a renderer that crashes, or never starts, is told on the browser's
      // session), and attached to every new one at its start, held: a page that a page opens
      // is closed before its document comes.
      const auto browser = connection_->browser();
      (void)browser->send(run, devtools::setDiscoverTargetsMethod, JsonValue{{"discover", true}});
      (void)browser->send(run, devtools::setAutoAttachMethod,
                          JsonValue{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
      denyDownloads(run);
      tabs_ = std::make_unique<BrowserTabs>(makeTabs(), true);
      watchMemory();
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
  // Its switches are the tool's own choice: over the port the command line stays as it is.
  std::span<const std::string_view> ownSwitches() const override { return privateBrowserSwitches; }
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

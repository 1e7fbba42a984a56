#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/wait_context.hpp"
#include "browser/protocol/devtools_connection.hpp"
#include "browser/protocol/page_discovery.hpp"

namespace pantograph {

// The browser's version record: Browser, Protocol-Version, User-Agent, V8-Version and
// WebKit-Version as /json/version gives them. Over the browser's own pipe Browser.getVersion
// fills it (product, protocolVersion, userAgent, jsVersion); it has no WebKit version, which
// stays empty.
struct BrowserVersion {
  std::string browser;
  std::string protocolVersion;
  std::string userAgent;
  std::string v8Version;
  std::string webKitVersion;
};

// The browser's tabs as a connection reaches them: over the debugging port its HTTP interface and
// the page socket, over its own pipe the Target domain of the browser's session and a session per
// tab. Requests to the tab being driven go to current(); only follow() moves it to another tab.
class TabControl {
 public:
  virtual ~TabControl() = default;

  virtual Result<BrowserVersion> version(const WaitContext& context) = 0;
  // The targets of that type, in the browser's order (every type when empty).
  virtual Result<std::vector<PageTarget>> list(std::string_view type, const WaitContext& context) = 0;
  // Opens a new tab at `url`.
  virtual Result<PageTarget> open(std::string_view url, const WaitContext& context) = 0;
  // Brings the tab to front.
  virtual Result<void> activate(const PageTarget& page, const WaitContext& context) = 0;
  virtual Result<void> close(const PageTarget& page, const WaitContext& context) = 0;
  // Moves the session that requests go to onto `page`; nothing happens when it is there already.
  virtual Result<void> follow(const PageTarget& page, const WaitContext& context) = 0;
  // The session requests go to: that of the tab followed last (over the port, the page socket's,
  // on the first listed page from the start). Before any, a session whose requests fail with
  // "closed".
  virtual std::shared_ptr<PageSession> current() const = 0;
  // Whether current() is on a page.
  virtual bool onPage() const = 0;

  // A tab of its own window beside the one followed, with a session of its own: for a run that
  // makes several diagrams at once. Only a browser's own connection has sessions for several
  // tabs; over the port this fails.
  virtual Result<std::pair<PageTarget, std::shared_ptr<PageSession>>> openBeside(const WaitContext& context) {
    (void)context;
    return fail("only one tab over the debugging port");
  }
};

// The tabs of a browser on the debugging port, through `connection`, which must outlive them.
std::unique_ptr<TabControl> portTabs(PortConnection& connection);
// The tabs of a browser on its own pipe, through `connection`, which must outlive them.
std::unique_ptr<TabControl> pipeTabs(PipeConnection& connection);

}  // namespace pantograph

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/wait_context.hpp"
#include "browser/devtools_connection.hpp"
#include "browser/page_discovery.hpp"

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

// The browser's tabs as a connection reaches them: over the debugging port its HTTP interface,
// over its own pipe the Target domain of the browser-level connection. None of these moves the
// connection to another page.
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
};

// The way `connection` reaches its browser's tabs; the connection must outlive it.
std::unique_ptr<TabControl> tabControlOf(DevToolsConnection& connection);

}  // namespace pantograph

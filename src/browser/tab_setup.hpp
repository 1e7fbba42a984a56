#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "browser/devtools_connection.hpp"

namespace pantograph {

// The browser's version record, as /json/version gives it.
struct BrowserVersion {
  std::string browser;
  std::string protocolVersion;
  std::string userAgent;
  std::string v8Version;
  std::string webKitVersion;
};

// The browser version record as the debug line shows it: &{Browser Protocol ... WebKit}.
std::string describeVersion(const BrowserVersion& version);

// The page operations of the run over its connection, and the set of event domains enabled
// through them: every activation enables them again on the page it activates. Main thread
// only, like the requests it makes.
class BrowserTabs {
 public:
  explicit BrowserTabs(DevToolsConnection& connection) : connection_(connection) {}

  DevToolsConnection& connection() { return connection_; }

  Result<BrowserVersion> browserVersion();
  // Adds the domain to the enabled domains, then sends "<domain>.enable".
  Result<void> enableDomain(const std::string& domain);
  // Enables the events of every domain that "Schema.getDomains" lists, in list order.
  Result<void> enableAllDomains();
  // The listed targets of that type, in the browser's order (every type when empty).
  Result<std::vector<PageTarget>> listPages(std::string_view type);
  // Opens a new page at `url` and moves the page socket to it.
  Result<PageTarget> openPage(std::string_view url);
  // Brings the page to front, moves the page socket to it and enables the enabled domains again.
  Result<void> activatePage(const PageTarget& page);
  Result<void> closePage(const PageTarget& page);

 private:
  DevToolsConnection& connection_;
  std::set<std::string> enabledDomains_;
};

// Prepares the tab the run drives: logs the browser version, registers the console
// callback, blocks GIF images, enables the event domains, reuses the first page or opens
// "about:blank", and activates it. Failures are logged, never returned; empty when no tab
// could be had.
std::optional<PageTarget> prepareTab(BrowserTabs& tabs, EventCallback consoleCallback);

// Closes the run's tab; a failure is logged.
void closeTab(BrowserTabs& tabs, const std::optional<PageTarget>& tab);

}  // namespace pantograph

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/devtools_connection.hpp"

namespace pantograph {

// Page operations over the connection's HTTP interface and page socket.
Result<BrowserVersion> browserVersion(DevToolsConnection& connection);
// Adds the domain to the connection's enabled domains, then sends "<domain>.enable".
Result<void> enableDomain(DevToolsConnection& connection, const std::string& domain);
// Enables the events of every domain that "Schema.getDomains" lists, in list order.
Result<void> enableAllDomains(DevToolsConnection& connection);
// The listed targets of that type, in the browser's order (every type when empty).
Result<std::vector<PageTarget>> listPages(DevToolsConnection& connection, std::string_view type);
// Opens a new page at `url` and moves the page socket to it.
Result<PageTarget> openPage(DevToolsConnection& connection, std::string_view url);
// Brings the page to front, moves the page socket to it and enables the enabled domains again.
Result<void> activatePage(DevToolsConnection& connection, const PageTarget& page);
Result<void> closePage(DevToolsConnection& connection, const PageTarget& page);

// The browser version record as the debug line shows it: &{Browser Protocol ... WebKit}.
std::string describeVersion(const BrowserVersion& version);

// Prepares the tab the run drives: logs the browser version, registers the console
// callback, blocks GIF images, enables the event domains, reuses the first page or opens
// "about:blank", and activates it. Failures are logged, never returned; empty when no tab
// could be had.
std::optional<PageTarget> prepareTab(DevToolsConnection& connection, EventCallback consoleCallback);

// Closes the run's tab; a failure is logged.
void closeTab(DevToolsConnection& connection, const std::optional<PageTarget>& tab);

}  // namespace pantograph

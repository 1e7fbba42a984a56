#pragma once

#include <string>
#include <string_view>

#include "browser/devtools_connection.hpp"
#include "run/options.hpp"

namespace pantograph {

// Opens the diagram's full-screen view; when the front end sends the browser elsewhere,
// logs in through its form once and opens the view again. Drops one trailing "/" from
// options.address for the rest of the run.
Result<void> openDiagramView(DevToolsConnection& connection, RunOptions& options);

// The view URL and the login URL below a base address (the name is not encoded).
std::string diagramViewUrl(std::string_view base, std::string_view name);
std::string loginUrl(std::string_view base);

// The script that fills and submits the login form; user and password stand in it as JSON
// string literals, so that no value can end the literal.
std::string loginScript(std::string_view user, std::string_view password);

}  // namespace pantograph

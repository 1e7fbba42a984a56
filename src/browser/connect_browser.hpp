#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "browser/devtools_connection.hpp"
#include "browser/launcher.hpp"

namespace pantograph {

// Connects to the browser on the debugging port: up to 15 attempts 500 ms apart. A browser
// that answers is used as it is; after the third failed attempt the browser is started once
// with `commandLine` (recorded in `launch`). The settings' interruption ends the pause and the
// attempts.
Result<std::unique_ptr<DevToolsConnection>> connectBrowser(const std::string& commandLine,
                                                           const ConnectionSettings& settings,
                                                           LaunchedBrowser& launch);

}  // namespace pantograph

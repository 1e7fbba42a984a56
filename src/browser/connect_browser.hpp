#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "browser/devtools_connection.hpp"
#include "browser/launcher.hpp"

namespace pantograph {

// Connects to the browser on the debugging port: up to 15 attempts 500 ms apart. A browser
// that answers is used as it is; after the third failed attempt the browser is started once
// with `commandLine` (recorded in `launch`). The settings' context ends the pause and the
// attempts. An attempt that runs into the HTTP bound ends the loop at once. When the loop gives
// up after the browser it started has ended, an ERROR line says how it ended and what it last
// wrote on standard error. A browser the run started that lists no page (the headless shell
// opens none) is given a blank one, so that the next attempt finds it. `trusted` (PEM
// certificates of -ca) go to the browser it starts; a browser that was listening already is
// used as it is, which a DEBUG line tells.
Result<std::unique_ptr<DevToolsConnection>> connectBrowser(const std::string& commandLine, const ConnectionSettings& settings,
                                                           LaunchedBrowser& launch, const std::vector<std::string>& trusted = {});

}  // namespace pantograph

#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/wait_context.hpp"
#include "browser/devtools_connection.hpp"
#include "browser/launcher.hpp"

namespace pantograph {

// Connects to the browser on the debugging port: up to 15 attempts 500 ms apart. A browser
// that answers is used as it is; after the third failed attempt the browser is started once
// with `command` (recorded in `launch`). The context ends the pause and the attempts. An
// attempt that runs into the HTTP bound ends the loop at once. When the loop gives up after the
// browser it started has ended, an ERROR line says how it ended and what it last wrote on
// standard error. A browser the run started that lists no page (the headless shell opens none)
// is given a blank one, so that the next attempt finds it. `trusted` (PEM certificates of -ca)
// go to the browser it starts; a browser that was listening already is used as it is, which a
// DEBUG line tells. With `startFirst` (a browser of the run's that ended, started again) the
// browser is started before the first attempt.
Result<std::unique_ptr<DevToolsConnection>> connectBrowser(const BrowserCommand& command, const ConnectionSettings& settings,
                                                           const WaitContext& context, LaunchedBrowser& launch,
                                                           const std::vector<std::string>& trusted = {}, bool startFirst = false);

// How long a browser of the run's own has to give its first reply on its pipe. It answers in
// about a second; one that does not take the pipe switch keeps the descriptors open and never
// answers at all.
inline constexpr std::chrono::seconds firstReplyBound{20};

// Starts a browser of the run's own at once, on its DevTools pipe (`command` has the pipe
// transport), and connects to it: no port is tried, and none is opened. It is ready once it
// has answered Browser.getVersion within `firstReply`. When it ends before that, an ERROR line
// says how, as above. Fails with "could not start browser: ..." or "could not connect to
// headless chrome: ...".
Result<std::unique_ptr<DevToolsConnection>> startOwnBrowser(const BrowserCommand& command, const ConnectionSettings& settings,
                                                            const WaitContext& context, LaunchedBrowser& launch,
                                                            const std::vector<std::string>& trusted = {},
                                                            std::chrono::milliseconds firstReply = firstReplyBound);

}  // namespace pantograph

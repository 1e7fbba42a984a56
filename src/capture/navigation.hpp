#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "browser/devtools_connection.hpp"
#include "base/run_options.hpp"
#include "base/wait_context.hpp"
#include "capture/load_detection.hpp"

namespace pantograph {

// Opens the diagram's full-screen view; when the front end sends the browser elsewhere,
// logs in through its form once and opens the view again. The address is the base that the
// front end's paths follow directly (the options have dropped its trailing "/"). Between its
// requests it pauses in `context` (1 s, and on the login path 2 s and 1 s); an interrupted
// pause ends early, and the next request fails with the interruption.
// With `shown` (a run of several diagrams, once logged in), the pause after the view's
// navigation ends as soon as `shown` is set: the diagram's own load notice shows that the
// view came.
Result<void> openDiagramView(DevToolsConnection& connection, const RunOptions& options, const WaitContext& context,
                             LoadSignal* shown = nullptr);

// How the step pauses between its requests.
using Pause = std::function<void(std::chrono::milliseconds)>;
// As above, with the pauses made by `pause` (tests pass one that only records them), the one
// after the view's navigation by `viewPause` when given.
Result<void> openDiagramView(DevToolsConnection& connection, const RunOptions& options, const Pause& pause,
                             const Pause& viewPause = {});

// The view URL and the login URL below a base address (the name is not encoded).
std::string diagramViewUrl(std::string_view base, std::string_view name);
std::string loginUrl(std::string_view base);

// The script that fills and submits the login form; user and password stand in it as JSON
// string literals, so that no value can end the literal.
std::string loginScript(std::string_view user, std::string_view password);

}  // namespace pantograph

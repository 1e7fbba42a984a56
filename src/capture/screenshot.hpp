#pragma once

#include <string>

#include "base/wait_context.hpp"
#include "browser/devtools_connection.hpp"
#include "capture/diagram_page.hpp"

namespace pantograph {

// Sizes the visible area to the first svg element, captures it as PNG and writes
// path + name + ".png". A sizing failure is logged and the capture still taken. The file is
// not replaced once `context` is interrupted.
Result<void> takeScreenshot(DevToolsConnection& connection, const std::string& path, const std::string& name,
                            const WaitContext& context);

// Makes the visible area as large as the document's first svg element.
Result<void> setDimensions(DevToolsConnection& connection, const WaitContext& context);

// Makes the visible area `size` large.
Result<void> resizeView(DevToolsConnection& connection, BoxSize size, const WaitContext& context);

}  // namespace pantograph

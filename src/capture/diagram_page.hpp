#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/wait_context.hpp"
#include "browser/devtools_connection.hpp"

namespace pantograph {

// What the steps ask the diagram's page: where the tab is, and the diagram's svg element.

// The URL of the last entry of the tab's history, empty when there are no entries. The
// reply is decoded as a record of a current index and entries of id, url and title: members
// that are absent stay empty, members of the wrong kind fail.
Result<std::optional<std::string>> lastHistoryUrl(DevToolsConnection& connection, const WaitContext& context);

// The document's node id, or -1 when the reply yields none.
Result<std::int64_t> documentNode(DevToolsConnection& connection, const WaitContext& context);

// The node id of the document's first svg element: 0 when there is none.
Result<std::int64_t> diagramNode(DevToolsConnection& connection, const WaitContext& context);

// The size of a node's box model, truncated to whole pixels.
struct BoxSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
Result<BoxSize> boxSize(DevToolsConnection& connection, std::int64_t node, const WaitContext& context);

// The size of the document's first svg element; empty when the document has none.
Result<std::optional<BoxSize>> diagramBox(DevToolsConnection& connection, const WaitContext& context);

// The size of the tab's visible area (its layout viewport), in whole pixels.
Result<BoxSize> viewSize(DevToolsConnection& connection, const WaitContext& context);

}  // namespace pantograph

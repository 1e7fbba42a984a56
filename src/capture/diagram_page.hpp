#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/wait_context.hpp"
#include "browser/protocol/page_session.hpp"
#include "browser/protocol/page_queries.hpp"

namespace pantograph {

// What the steps ask the diagram's page: where the tab is, and the diagram's svg element.

// The document's node id, or -1 when the reply yields none.
Result<std::int64_t> documentNode(PageSession& session, const WaitContext& context);

// The node id of the document's first svg element: 0 when there is none.
Result<std::int64_t> diagramNode(PageSession& session, const WaitContext& context);

// The size of a node's box model, truncated to whole pixels.
Result<BoxSize> boxSize(PageSession& session, std::int64_t node, const WaitContext& context);

// The document's first svg element as the view's sizing finds it.
struct DiagramLookup {
  // Why the lookup did not go through; none when it did.
  std::optional<Error> failure;
  // Whether the first svg element was found, and then its box, when that could be had.
  bool svgFound = false;
  std::optional<BoxSize> box;
  // Whether the browser gave no document to look in (its reply had no root node).
  bool documentRefused = false;
};
DiagramLookup lookUpDiagram(PageSession& session, const WaitContext& context);

// The size of the tab's visible area (its layout viewport), in whole pixels.
Result<BoxSize> viewSize(PageSession& session, const WaitContext& context);

}  // namespace pantograph

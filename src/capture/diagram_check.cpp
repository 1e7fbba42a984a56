#include "capture/diagram_check.hpp"

#include "capture/diagram_page.hpp"
#include "capture/navigation.hpp"

namespace pantograph {

Result<void> checkDiagramShown(DevToolsConnection& connection, const RunOptions& options) {
  const std::string notShownContext = "diagram not shown after 15 seconds";
  auto notShown = [&](const std::string& what) { return fail(notShownContext + ": " + what); };

  auto last = lastHistoryUrl(connection);
  if (!last) return fail(last.error().wrap(notShownContext));
  if (!*last) return notShown("the tab has no history");
  if (**last != diagramViewUrl(options.address, options.name)) return notShown("the tab is on " + **last);

  auto svg = diagramNode(connection);
  if (!svg) return fail(svg.error().wrap(notShownContext));
  if (*svg <= 0) return notShown("the tab is on " + **last + " and shows no svg");
  return {};
}

}  // namespace pantograph

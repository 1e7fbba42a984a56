#include "capture/diagram_check.hpp"

#include "capture/diagram_page.hpp"
#include "capture/navigation.hpp"

namespace pantograph {

Result<void> checkDiagramShown(DevToolsConnection& connection, const RunOptions& options) {
  auto notShown = [](const std::string& what) { return fail("diagram not shown after 15 seconds: " + what); };

  auto last = lastHistoryUrl(connection);
  if (!last) return notShown(last.error().text());
  if (!*last) return notShown("the tab has no history");
  if (**last != diagramViewUrl(options.address, options.name)) return notShown("the tab is on " + **last);

  auto svg = diagramNode(connection);
  if (!svg) return notShown(svg.error().text());
  if (*svg <= 0) return notShown("the tab is on " + **last + " and shows no svg");
  return {};
}

}  // namespace pantograph

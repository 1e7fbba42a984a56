#include "capture/diagram_check.hpp"

#include <string_view>

#include "capture/diagram_page.hpp"
#include "capture/navigation.hpp"

namespace pantograph {

namespace {

// The front end's login page, with or without its query ("?redirect=…") or fragment.
bool isLoginPage(std::string_view url, const DiagramRequest& diagram) {
  const std::string login = loginUrl(diagram.address);
  // The size test comes first, so the index stays in range, and a longer path such as
  // "/authentication/login2" does not count.
  return url.starts_with(login) && (url.size() == login.size() || url[login.size()] == '?' || url[login.size()] == '#');
}

}  // namespace

Result<void> checkDiagramShown(PageSession& session, const DiagramRequest& diagram, const WaitContext& context) {
  const std::string notShownContext = "diagram not shown after 15 seconds";
  auto notShown = [&](const std::string& what) { return fail(notShownContext + ": " + what); };

  auto last = page::lastHistoryUrl(session, context);
  if (!last) return fail(last.error().wrap(notShownContext));
  if (!*last) return notShown("the tab has no history");
  if (**last != diagramViewUrl(diagram.address, diagram.name)) {
    if (!isLoginPage(**last, diagram)) return notShown("the tab is on " + **last);
    // Still on the login page after the login: the front end refused it.
    return notShown("the login as \"" + diagram.user + "\" did not take (the tab is on " + **last +
                    "): " + (diagram.pass.empty() ? "the password is empty" : "check the password"));
  }

  auto svg = diagramNode(session, context);
  if (!svg) return fail(svg.error().wrap(notShownContext));
  if (*svg <= 0) return notShown("the tab is on " + **last + " and shows no svg");
  return {};
}

}  // namespace pantograph

#pragma once

#include "capture/diagram_request.hpp"
#include "browser/protocol/page_session.hpp"

namespace pantograph {

// After the load timer has run out: whether the tab shows the diagram all the same (a slow
// diagram whose notice never came). It does when the tab is still on the view URL (the last
// history entry, byte for byte) and the page has the svg element that sizing looks for.
// Otherwise fails with "diagram not shown after 15 seconds: " and what the tab shows, so that
// a login page or an empty tab never replaces a good thumbnail. On the login page it says that
// the login did not take, as whom, and that the password is empty or should be checked.
Result<void> checkDiagramShown(PageSession& session, const DiagramRequest& diagram, const WaitContext& context);

}  // namespace pantograph

#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "capture/diagram_request.hpp"
#include "base/wait_context.hpp"
#include "browser/protocol/page_session.hpp"
#include "capture/load_detection.hpp"
#include "capture/login_gate.hpp"
#include "capture/page_events.hpp"

namespace pantograph {

// How long the step pauses after its requests: after the view's navigation, after the login
// page's, and after the login script.
struct NavigationPauses {
  std::chrono::milliseconds afterView{1000};
  std::chrono::milliseconds afterLoginPage{2000};
  std::chrono::milliseconds afterLoginScript{1000};
};

// What may end the step's pauses before their full length.
struct PauseEnds {
  // The diagram's own load notice: the view came, so the pause after it ends.
  LoadSignal* notice = nullptr;
  // The page's own signs (see PageEvents): its load event ends the pause after each navigation,
  // the answer to the login form's request the pause after the login script.
  PageEvents* page = nullptr;
  // The login page that the front end sent the browser to is used as it is, not loaded a second
  // time (for a browser of the run's own, which keeps no specified pace). Only a page whose address
  // starts with the front end's own login address is.
  bool keepLoginPage = false;
};

// Opens the diagram's full-screen view; when the front end sends the browser elsewhere,
// logs in through its form once and opens the view again. Every request
// and pause takes `context`: an interrupted pause ends early, and the next request fails with
// the interruption. The pauses take their full length unless `ends` gives them something to end
// on. With `gate`, the tabs of a run that makes several diagrams at once log in one at a time,
// and a tab that finds the login page after another tab's login opens its view again instead.
Result<void> openDiagramView(PageSession& session, const DiagramRequest& diagram, const WaitContext& context, PauseEnds ends = {},
                             const NavigationPauses& pauses = {}, LoginGate* gate = nullptr);

// The view URL and the login URL below a base address. In the view URL the name is
// percent-encoded: every byte outside letters, digits and "-._~" as %XX (upper-case hex).
std::string diagramViewUrl(std::string_view base, std::string_view name);
std::string loginUrl(std::string_view base);

// The origins a login page may have for the run to fill in its form: the address's own
// (scheme and host in lower case, without the scheme's default port), and for an http address
// the same host over https (its port 80 as 443, any other port kept). None for an address
// without scheme and host.
std::vector<std::string> loginOrigins(std::string_view address);

// The script that fills and submits the login form, on a page of one of `origins` only: on any
// other it types nothing and returns the page's origin (its only value). User and password stand
// in it as JSON string literals, so that no value can end the literal.
std::string loginScript(const std::vector<std::string>& origins, std::string_view user, std::string_view password);

}  // namespace pantograph

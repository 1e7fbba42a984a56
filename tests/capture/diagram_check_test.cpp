/*
 * Scripts the browser's answers to the history, document and selector queries, runs
 * checkDiagramShown on them and compares the complete error text, where an empty text stands for
 * success. Each table row supplies one history, one svg answer and one password, which the loop
 * installs before the call. Rows on a wrong page still carry a found node, so an svg alone is not
 * enough.
 */
#include "capture/diagram_check.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peer_session.hpp"

namespace pantograph {
namespace {

using testing::PeerReply;

// After the load timer ran out: the tab's last history entry and its svg decide, through the
// diagram page's queries.
class CheckDiagramShown : public PeerSession {
 protected:
  void SetUp() override {
    PeerSession::SetUp();
    diagram.address = "http://front.example/icingaweb2";
    diagram.name = "dummymap";
    diagram.user = "viewer";
    diagram.pass = "secret";
  }

  // The current index stays 0 however many entries there are, which tells the last entry from the
  // current one: for {login, view} index 0 is the login, yet the diagram counts as shown.
  static PeerReply historyOf(const std::vector<std::string>& urls) {
    nlohmann::json entries = nlohmann::json::array();
    for (std::size_t i = 0; i < urls.size(); ++i) entries.push_back({{"id", 1.0 + i}, {"url", urls[i]}, {"title", "t"}});
    return PeerReply::withResult({{"currentIndex", 0}, {"entries", entries}});
  }

  // Repeats the address and name set in SetUp, so these have to change together.
  const std::string view = "http://front.example/icingaweb2/tessel/view?name=dummymap&showFullscreen&showCompact&noBorder";
  DiagramRequest diagram;
};

TEST_F(CheckDiagramShown, ShownOnlyOnTheViewWithAnSvg) {
  const std::string login = "http://front.example/icingaweb2/authentication/login";
  const std::string prefix = "diagram not shown after 15 seconds: ";
  struct Case {
    const char* what;
    PeerReply history;
    PeerReply svg;
    std::string error;  // empty: shown
    std::string pass = "secret";
  };
  // The login address is recognised with a query behind it but not as a mere prefix:
  // "login?redirect=..." gives the password hint, "loginx" only the address. Node id 0 means that
  // no element matched, which reads differently from a refused query.
  const Case cases[] = {
      {"on the view with an svg", historyOf({login, view}), PeerReply::withResult({{"nodeId", 5.0}}), ""},
      {"still on the login page", historyOf({view, login + "?redirect=tessel%2Fview"}), PeerReply::withResult({{"nodeId", 5.0}}),
       prefix + "the login as \"viewer\" did not take (the tab is on " + login + "?redirect=tessel%2Fview): check the password"},
      // An empty password is named as the cause.
      {"on the login page without a password", historyOf({view, login}), PeerReply::withResult({{"nodeId", 5.0}}),
       prefix + "the login as \"viewer\" did not take (the tab is on " + login + "): the password is empty", ""},
      {"a page beside the login", historyOf({view, login + "x"}), PeerReply::withResult({{"nodeId", 5.0}}),
       prefix + "the tab is on " + login + "x"},
      {"no history", historyOf({}), PeerReply::withResult({{"nodeId", 5.0}}), prefix + "the tab has no history"},
      {"history malformed", PeerReply::withResult({{"entries", {{{"url", 3}}}}}), PeerReply::withResult({{"nodeId", 5.0}}),
       prefix + "cannot decode navigation history: entry 0: \"url\" is not a text"},
      {"no svg", historyOf({view}), PeerReply::withResult({{"nodeId", 0.0}}),
       prefix + "the tab is on " + view + " and shows no svg"},
      {"svg query refused", historyOf({view}), PeerReply::error(), prefix + "querySelector returned no node id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer("Page.getNavigationHistory", c.history);
    answer("DOM.getDocument", PeerReply::withResult({{"root", {{"nodeId", 1.0}}}}));
    answer("DOM.querySelector", c.svg);
    diagram.pass = c.pass;
    auto shown = checkDiagramShown(*session, diagram, ctx);
    EXPECT_EQ(shown ? std::string() : shown.error().text(), c.error);
  }
}

}  // namespace
}  // namespace pantograph

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "browser/pages/tab_control.hpp"

namespace pantograph {

// The browser version record as the debug line shows it: &{Browser Protocol ... WebKit}.
std::string describeVersion(const BrowserVersion& version);

struct PreparedTab;

// What the run watches on a tab's session: subscribed as soon as the session exists, before any of
// its domains is enabled, so that nothing the page says is missed (the browser replays earlier
// console calls when the Runtime domain is enabled).
using PageWatch = std::function<Subscriptions(PageSession& session)>;

// The page operations of the run over its tab control, and the set of event domains enabled
// through them: every activation enables them again on the page it activates. Main thread
// only, like the requests it makes.
class BrowserTabs {
 public:
  // With `oncePerPage` each domain is enabled once on each page, not again by the activation or by
  // enableAllDomains (a browser of the run's own, which keeps no specified order of requests).
  explicit BrowserTabs(std::unique_ptr<TabControl> control, bool oncePerPage = false)
      : control_(std::move(control)), oncePerPage_(oncePerPage) {}

  // The session of the tab being driven.
  std::shared_ptr<PageSession> current() const { return control_->current(); }
  bool onPage() const { return control_->onPage(); }

  Result<BrowserVersion> browserVersion(const WaitContext& context);
  // Adds the domain to the enabled domains, then sends "<domain>.enable".
  Result<void> enableDomain(const std::string& domain, const WaitContext& context);
  // Enables the events of every domain that "Schema.getDomains" lists, in list order.
  Result<void> enableAllDomains(const WaitContext& context);
  // The listed targets of that type, in the browser's order (every type when empty).
  Result<std::vector<PageTarget>> listPages(std::string_view type, const WaitContext& context);
  // Opens a new page at `url` and moves the connection to it.
  Result<PageTarget> openPage(std::string_view url, const WaitContext& context);
  // Brings the page to front, moves the connection to it and enables the enabled domains again.
  Result<void> activatePage(const PageTarget& page, const WaitContext& context);
  Result<void> closePage(const PageTarget& page, const WaitContext& context);

  // A tab beside the one followed, in a window of its own, set up as the first one was (watched by
  // `watch`, GIF blocking, every domain enabled so far, once each).
  Result<std::pair<PreparedTab, std::shared_ptr<PageSession>>> openBeside(const PageWatch& watch, const WaitContext& context);

 private:
  std::unique_ptr<TabControl> control_;
  const bool oncePerPage_;
  std::set<std::string> enabledDomains_;
  // With oncePerPage_: the page (the id of its session) the domains below are enabled on.
  std::string enabledFor_;
  std::set<std::string> enabledOnPage_;
};

// A tab that the set-up made ready: the tab, when one could be had, and what watches its session.
struct PreparedTab {
  std::optional<PageTarget> tab;
  Subscriptions watched;
};

// Prepares the tab the run drives: logs the browser version, subscribes `watch` to the session,
// blocks GIF images, enables the event domains, reuses the first page or opens "about:blank",
// and activates it. When the tabs are on no page yet (the browser's own, over its pipe), a new tab
// comes first, so that the set-up's requests reach it. Failures are logged, never returned; no
// tab when none could be had.
PreparedTab prepareTab(BrowserTabs& tabs, const PageWatch& watch, const WaitContext& context);

// After the page of `crashed` crashed: opens a fresh tab, which the connection follows, watched by
// `watch`, with the Inspector's events enabled at once, and closes the crashed one.
Result<PreparedTab> openFreshTab(BrowserTabs& tabs, const PageTarget& crashed, const PageWatch& watch,
                                 const WaitContext& context);
// Sets the fresh tab up as the first one was: GIF blocking, and through the activation every
// domain enabled so far.
Result<void> setUpFreshTab(BrowserTabs& tabs, const PageTarget& tab, const WaitContext& context);

// Closes the run's tab (also once the run is interrupted, briefly bounded); a failure is logged.
void closeTab(BrowserTabs& tabs, const std::optional<PageTarget>& tab, const WaitContext& context);

}  // namespace pantograph

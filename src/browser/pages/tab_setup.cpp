/*
 * Brings a tab to the state the run needs: watched, with GIF requests blocked and the event
 * domains enabled. The free functions work through BrowserTabs, which hands tab operations to its
 * TabControl and sends most protocol requests to current(), so opening or following a page must
 * come before the requests meant for it. Each domain passed to enableDomain stays in
 * enabledDomains_, from which activatePage and openBeside set up other pages. A refused request
 * counts as success here; other errors are returned by the methods, while prepareTab logs or drops
 * them.
 */
#include "browser/pages/tab_setup.hpp"

#include <algorithm>

#include "base/logger.hpp"
#include "browser/protocol/devtools_tables.hpp"

namespace pantograph {

namespace {

// The domains whose events the run needs on its tab, in the order they are enabled.
constexpr std::string_view neededDomains[] = {"Runtime", "Network", "Page", "DOM", "Log"};

// A missing key and a value that is no string both give an empty string, so callers have one case
// to test.
std::string text(const JsonValue& object, const char* key) {
  const JsonValue* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Opens the new tab of the set-up; the error line when that fails.
std::optional<PageTarget> openNewTab(BrowserTabs& tabs, const WaitContext& context) {
  log.debug("[DEBUG] Creating new tab");
  auto opened = tabs.openPage("about:blank", context);
  if (!opened) {
    log.errorf("[ERROR] could not open new tab: %s", opened.error().text());
    return std::nullopt;
  }
  return *opened;
}

Result<void> blockGifs(BrowserTabs& tabs, const WaitContext& context) {
  auto blocked = tabs.current()->send(context, devtools::setBlockedUrls, JsonValue{{"urls", JsonValue::array({"*.gif"})}});
  if (!blocked && !blocked.error().is(ErrorKind::Refused)) return fail(blocked.error());
  return {};
}

}  // namespace

// The separators are fixed, so an empty WebKit version leaves a space before the closing brace:
// "&{B P U V }".
std::string describeVersion(const BrowserVersion& v) {
  return "&{" + v.browser + " " + v.protocolVersion + " " + v.userAgent + " " + v.v8Version + " " + v.webKitVersion + "}";
}

Result<BrowserVersion> BrowserTabs::browserVersion(const WaitContext& context) { return control_->version(context); }

Result<void> BrowserTabs::enableDomain(const std::string& domain, const WaitContext& context) {
  // Recorded before anything is sent, so even a domain that is refused or fails here is tried
  // again on the next page activated.
  enabledDomains_.insert(domain);
  if (oncePerPage_) {
    const std::string page = current()->id();
    // Only the latest page is remembered. Enabling "DOM" twice on page A sends one request; after
    // a move to B the set is cleared and it is sent again, as it would be on a return to A.
    if (enabledFor_ != page) {
      enabledFor_ = page;
      enabledOnPage_.clear();
    }
    // The insert comes before the request, so a failed attempt also counts as done for this page.
    if (!enabledOnPage_.insert(domain).second) return {};
  }
  // The list names domains that the browser no longer lets be enabled.
  auto reply = current()->send(context, domain + std::string(devtools::enableSuffix), std::nullopt, {.refusalExpected = true});
  if (!reply && !reply.error().is(ErrorKind::Refused)) return fail(reply.error());
  return {};
}

Result<void> BrowserTabs::enableAllDomains(const WaitContext& context) {
  auto reply = current()->send(context, devtools::getDomains);
  // A refused list has nothing to decode: it fails as empty input does.
  if (!reply && reply.error().is(ErrorKind::Refused)) return fail(decodeJson("").error());
  if (!reply) return fail(reply.error());
  // A successful reply may still carry no value; it gets the same decoding error as a refused one.
  if (!*reply) return fail(decodeJson("").error());
  const JsonValue* domains = member(**reply, "domains");
  if (domains == nullptr || !domains->is_array()) return fail("domain list has no \"domains\"");
  for (const JsonValue& domain : *domains) {
    std::string name = text(domain, "name");
    if (name.empty()) return fail("domain list entry has no name");
    // Stops at the first error that is not a refusal; the domains already handled stay enabled and
    // recorded.
    if (auto enabled = enableDomain(name, context); !enabled) return enabled;
  }
  return {};
}

Result<std::vector<PageTarget>> BrowserTabs::listPages(std::string_view type, const WaitContext& context) {
  return control_->list(type, context);
}

Result<PageTarget> BrowserTabs::openPage(std::string_view url, const WaitContext& context) {
  auto page = control_->open(url, context);
  if (!page) return fail(page.error());
  // Followed before returning, so that the caller's next request through current() reaches the new
  // page.
  if (auto followed = control_->follow(*page, context); !followed) return fail(followed.error());
  return page;
}

// The order matters: enableDomain sends to current(), which is on this page only after the follow.
Result<void> BrowserTabs::activatePage(const PageTarget& page, const WaitContext& context) {
  if (auto activated = control_->activate(page, context); !activated) return activated;
  if (auto followed = control_->follow(page, context); !followed) return followed;
  // A copy: enabling a domain adds it to the set.
  const std::set<std::string> domains = enabledDomains_;
  // The set iterates in sorted order (DOM, Log, Network, Page, Runtime), not in that of the first
  // enabling. Results are dropped, so one failing domain does not fail the activation.
  for (const std::string& domain : domains) (void)enableDomain(domain, context);
  return {};
}

Result<void> BrowserTabs::closePage(const PageTarget& page, const WaitContext& context) { return control_->close(page, context); }

// Leaves current() where it is: every request goes to the new session directly, past enableDomain
// and its per-page record.
Result<std::pair<PreparedTab, std::shared_ptr<PageSession>>> BrowserTabs::openBeside(const PageWatch& watch,
                                                                                     const WaitContext& context) {
  auto opened = control_->openBeside(context);
  if (!opened) return fail(opened.error().wrap("could not open new tab"));
  auto& [tab, session] = *opened;
  PreparedTab prepared{tab, watch ? watch(*session) : Subscriptions{}};
  // From here the session's own context bounds the requests; the caller's covers only the opening.
  const WaitContext& page = session->context();
  (void)session->send(page, devtools::setBlockedUrls, JsonValue{{"urls", JsonValue::array({"*.gif"})}});
  // The domains the run needs first, in their order, then the others the browser listed.
  std::vector<std::string> domains(std::begin(neededDomains), std::end(neededDomains));
  domains.emplace_back(devtools::inspectorDomain);
  for (const std::string& domain : enabledDomains_) {
    // Skips names already queued: with CSS, DOM and Log recorded, only CSS is added, after the
    // needed ones and the inspector domain.
    if (std::find(domains.begin(), domains.end(), domain) == domains.end()) domains.push_back(domain);
  }
  for (const std::string& domain : domains) {
    auto enabled = session->send(page, domain + std::string(devtools::enableSuffix), std::nullopt, {.refusalExpected = true});
    if (!enabled && !enabled.error().is(ErrorKind::Refused)) return fail(enabled.error().wrap("could not set the new tab up"));
  }
  return std::pair{std::move(prepared), session};
}

PreparedTab prepareTab(BrowserTabs& tabs, const PageWatch& watch, const WaitContext& context) {
  auto version = tabs.browserVersion(context);
  log.debug("[DEBUG] Browser remote version:", version ? describeVersion(*version) : std::string("<nil>"));

  PreparedTab prepared;
  // Without a page, current() has no session to take the requests below. The tab opened here also
  // makes the listing further down unnecessary.
  if (!tabs.onPage()) {
    prepared.tab = openNewTab(tabs, context);
    if (!prepared.tab) return prepared;
  }
  // Must precede the enabling below, which can make the browser send events at once.
  if (watch) prepared.watched = watch(*tabs.current());
  (void)blockGifs(tabs, context);
  for (std::string_view domain : neededDomains) (void)tabs.enableDomain(std::string(domain), context);

  if (!prepared.tab) {
    auto pages = tabs.listPages(devtools::pageType, context);
    if (!pages) {
      log.error("[ERROR] could not get tab list: " + pages.error().text());
      // A failed listing is treated as an empty one, so a new tab is opened instead.
      pages = std::vector<PageTarget>{};
    }
    if (!pages->empty()) {
      log.debug("[DEBUG] Reusing old tab");
      prepared.tab = pages->front();
    } else {
      prepared.tab = openNewTab(tabs, context);
      if (!prepared.tab) return prepared;
    }
  }

  // Also enables the recorded domains on the chosen tab, which matters when it was opened after
  // they were first sent. A failure still leaves the tab in the result.
  if (auto activated = tabs.activatePage(*prepared.tab, context); !activated) {
    log.errorf("[ERROR] could not activate tab: %s", activated.error().text());
  }
  // So that the tab tells at once when its page crashes.
  (void)tabs.enableDomain(std::string(devtools::inspectorDomain), context);
  return prepared;
}

Result<PreparedTab> openFreshTab(BrowserTabs& tabs, const PageTarget& crashed, const PageWatch& watch,
                                 const WaitContext& context) {
  log.debug("[DEBUG] Creating new tab");
  auto opened = tabs.openPage("about:blank", context);
  if (!opened) return fail(opened.error().wrap("could not open new tab"));
  PreparedTab prepared{*opened, watch ? watch(*tabs.current()) : Subscriptions{}};
  // Taken after openPage moved current(), so this is the fresh tab's context, not the crashed
  // one's.
  const WaitContext& page = tabs.current()->context();
  // First, so that a tab whose page died already (its renderer gone with the crashed one's)
  // says so at once.
  (void)tabs.enableDomain(std::string(devtools::inspectorDomain), page);
  // Closed once the connection has left it, so that its end is no news.
  if (auto closed = tabs.closePage(crashed, page); !closed) {
    // Not an error for the caller: the fresh tab is already followed and usable.
    log.debug("[DEBUG] Could not close the crashed tab: " + closed.error().text());
  }
  return prepared;
}

// Unlike prepareTab, returns its failures. The domains need no list here, as activatePage takes
// them from enabledDomains_.
Result<void> setUpFreshTab(BrowserTabs& tabs, const PageTarget& tab, const WaitContext& context) {
  if (auto blocked = blockGifs(tabs, context); !blocked) return fail(blocked.error());
  if (auto activated = tabs.activatePage(tab, context); !activated) return fail(activated.error().wrap("could not activate tab"));
  return {};
}

void closeTab(BrowserTabs& tabs, const std::optional<PageTarget>& tab, const WaitContext& context) {
  if (!tab) return;  // no tab was had: nothing to close
  if (auto closed = tabs.closePage(*tab, context); !closed) {
    log.errorf("[ERROR] could not close tab: %s", closed.error().text());
  }
}

}  // namespace pantograph

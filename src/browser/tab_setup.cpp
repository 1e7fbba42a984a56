#include "browser/tab_setup.hpp"

#include "base/logger.hpp"
#include "browser/devtools_tables.hpp"

namespace pantograph {

namespace {

// The domains whose events the run needs on its tab, in the order they are enabled.
constexpr std::string_view neededDomains[] = {"Runtime", "Network", "Page", "DOM", "Log"};

std::string text(const JsonValue& object, const char* key) {
  const JsonValue* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

std::string describeVersion(const BrowserVersion& v) {
  return "&{" + v.browser + " " + v.protocolVersion + " " + v.userAgent + " " + v.v8Version + " " + v.webKitVersion + "}";
}

Result<BrowserVersion> BrowserTabs::browserVersion() {
  auto body = connection_.http().get(devtools::versionPath);
  if (!body) return fail(body.error());
  auto json = decodeJson(*body);
  if (!json) return fail(json.error());
  if (!json->is_object()) return fail("version reply is not an object");
  return BrowserVersion{text(*json, "Browser"), text(*json, "Protocol-Version"), text(*json, "User-Agent"),
                        text(*json, "V8-Version"), text(*json, "WebKit-Version")};
}

Result<void> BrowserTabs::enableDomain(const std::string& domain) {
  enabledDomains_.insert(domain);
  // The list names domains that the browser no longer lets be enabled.
  auto reply = connection_.request(domain + std::string(devtools::enableSuffix), std::nullopt, {.refusalExpected = true});
  if (!reply) return fail(reply.error());
  return {};
}

Result<void> BrowserTabs::enableAllDomains() {
  auto reply = connection_.request(devtools::getDomains);
  if (!reply) return fail(reply.error());
  // A reply without result has nothing to decode: it fails as empty input does.
  if (!*reply) return fail(decodeJson("").error());
  const JsonValue* domains = member(**reply, "domains");
  if (domains == nullptr || !domains->is_array()) return fail("domain list has no \"domains\"");
  for (const JsonValue& domain : *domains) {
    std::string name = text(domain, "name");
    if (name.empty()) return fail("domain list entry has no name");
    if (auto enabled = enableDomain(name); !enabled) return enabled;
  }
  return {};
}

Result<std::vector<PageTarget>> BrowserTabs::listPages(std::string_view type) {
  return pantograph::listPages(connection_.http(), type);
}

Result<PageTarget> BrowserTabs::openPage(std::string_view url) {
  std::string path(devtools::newPath);
  if (!url.empty()) path += "?" + std::string(url);
  auto body = connection_.http().put(path);
  if (!body) return fail(body.error());
  auto page = decodePageTarget(*body);
  if (!page) return fail(page.error());
  if (auto followed = connection_.followPage(*page); !followed) return fail(followed.error());
  return page;
}

Result<void> BrowserTabs::activatePage(const PageTarget& page) {
  if (auto body = connection_.http().get(std::string(devtools::activatePath) + page.id); !body) return fail(body.error());
  if (auto followed = connection_.followPage(page); !followed) return followed;
  // A copy: enabling a domain adds it to the set.
  const std::set<std::string> domains = enabledDomains_;
  for (const std::string& domain : domains) (void)enableDomain(domain);
  return {};
}

Result<void> BrowserTabs::closePage(const PageTarget& page) {
  if (auto body = connection_.http().get(std::string(devtools::closePath) + page.id); !body) return fail(body.error());
  return {};
}

std::optional<PageTarget> prepareTab(BrowserTabs& tabs, EventCallback consoleCallback) {
  auto version = tabs.browserVersion();
  log.debug("[DEBUG] Browser remote version:", version ? describeVersion(*version) : std::string("<nil>"));

  tabs.connection().onEvent(std::string(devtools::consoleApiCalled), std::move(consoleCallback));
  (void)tabs.connection().request(devtools::setBlockedUrls, JsonValue{{"urls", JsonValue::array({"*.gif"})}});
  for (std::string_view domain : neededDomains) (void)tabs.enableDomain(std::string(domain));

  auto pages = tabs.listPages(devtools::pageType);
  if (!pages) {
    log.error("[ERROR] could not get tab list: " + pages.error().text());
    pages = std::vector<PageTarget>{};
  }

  std::optional<PageTarget> tab;
  if (!pages->empty()) {
    log.debug("[DEBUG] Reusing old tab");
    tab = pages->front();
  } else {
    log.debug("[DEBUG] Creating new tab");
    auto opened = tabs.openPage("about:blank");
    if (!opened) {
      log.errorf("[ERROR] could not open new tab: %s", opened.error().text());
      return std::nullopt;
    }
    tab = *opened;
  }

  if (auto activated = tabs.activatePage(*tab); !activated) {
    log.errorf("[ERROR] could not activate tab: %s", activated.error().text());
  }
  return tab;
}

void closeTab(BrowserTabs& tabs, const std::optional<PageTarget>& tab) {
  if (!tab) return;  // no tab was had: nothing to close
  if (auto closed = tabs.closePage(*tab); !closed) log.errorf("[ERROR] could not close tab: %s", closed.error().text());
}

}  // namespace pantograph

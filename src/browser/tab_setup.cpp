#include "browser/tab_setup.hpp"

#include "browser/devtools_tables.hpp"
#include "base/logger.hpp"

namespace pantograph {

namespace {

// The domains whose events the run needs on its tab, in the order they are enabled.
constexpr std::string_view neededDomains[] = {"Runtime", "Network", "Page", "DOM", "Log"};

std::string text(const nlohmann::json& object, const char* key) {
  const JsonValue* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

Result<nlohmann::json> parseBody(const std::string& body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<BrowserVersion> browserVersion(DevToolsConnection& connection) {
  auto body = connection.httpGet(devtools::versionPath);
  if (!body) return fail(body.error());
  auto json = parseBody(*body);
  if (!json) return fail(json.error());
  if (!json->is_object()) return fail("version reply is not an object");
  return BrowserVersion{text(*json, "Browser"), text(*json, "Protocol-Version"), text(*json, "User-Agent"),
                        text(*json, "V8-Version"), text(*json, "WebKit-Version")};
}

std::string describeVersion(const BrowserVersion& v) {
  return "&{" + v.browser + " " + v.protocolVersion + " " + v.userAgent + " " + v.v8Version + " " + v.webKitVersion + "}";
}

Result<void> enableDomain(DevToolsConnection& connection, const std::string& domain) {
  connection.addEnabledDomain(domain);
  auto reply = connection.request(domain + ".enable");
  if (!reply) return fail(reply.error());
  return {};
}

Result<void> enableAllDomains(DevToolsConnection& connection) {
  auto raw = connection.requestRaw(devtools::getDomains);
  if (!raw) return fail(raw.error());
  auto json = parseBody(*raw);
  if (!json) return fail(json.error());
  const JsonValue* domains = member(*json, "domains");
  if (domains == nullptr || !domains->is_array()) return fail("domain list has no \"domains\"");
  for (const JsonValue& domain : *domains) {
    std::string name = text(domain, "name");
    if (name.empty()) return fail("domain list entry has no name");
    if (auto enabled = enableDomain(connection, name); !enabled) return enabled;
  }
  return {};
}

Result<std::vector<PageTarget>> listPages(DevToolsConnection& connection, std::string_view type) {
  auto body = connection.httpGet(devtools::listPath);
  if (!body) return fail(body.error());
  auto targets = decodePageTargets(*body);
  if (!targets) return fail(targets.error());
  std::vector<PageTarget> pages;
  for (PageTarget& target : *targets) {
    if (type.empty() || target.type == type) pages.push_back(std::move(target));
  }
  return pages;
}

Result<PageTarget> openPage(DevToolsConnection& connection, std::string_view url) {
  std::string path(devtools::newPath);
  if (!url.empty()) path += "?" + std::string(url);
  auto body = connection.httpPut(path);
  if (!body) return fail(body.error());
  auto page = decodePageTarget(*body);
  if (!page) return fail(page.error());
  if (auto followed = connection.followPage(*page); !followed) return fail(followed.error());
  return page;
}

Result<void> activatePage(DevToolsConnection& connection, const PageTarget& page) {
  if (auto body = connection.httpGet(std::string(devtools::activatePath) + page.id); !body) return fail(body.error());
  if (auto followed = connection.followPage(page); !followed) return followed;
  for (const std::string& domain : connection.enabledDomains()) (void)enableDomain(connection, domain);
  return {};
}

Result<void> closePage(DevToolsConnection& connection, const PageTarget& page) {
  if (auto body = connection.httpGet(std::string(devtools::closePath) + page.id); !body) return fail(body.error());
  return {};
}

std::optional<PageTarget> prepareTab(DevToolsConnection& connection, EventCallback consoleCallback) {
  auto version = browserVersion(connection);
  log.debug("[DEBUG] Browser remote version:", version ? describeVersion(*version) : std::string("<nil>"));

  connection.onEvent(std::string(devtools::consoleApiCalled), std::move(consoleCallback));
  (void)connection.request(devtools::setBlockedUrls, nlohmann::json{{"urls", nlohmann::json::array({"*.gif"})}});
  for (std::string_view domain : neededDomains) (void)enableDomain(connection, std::string(domain));

  auto pages = listPages(connection, devtools::pageType);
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
    auto opened = openPage(connection, "about:blank");
    if (!opened) {
      log.errorf("[ERROR] could not open new tab: %s", opened.error().text());
      return std::nullopt;
    }
    tab = *opened;
  }

  if (auto activated = activatePage(connection, *tab); !activated) {
    log.errorf("[ERROR] could not activate tab: %s", activated.error().text());
  }
  return tab;
}

void closeTab(DevToolsConnection& connection, const std::optional<PageTarget>& tab) {
  if (!tab) return;  // no tab was had: nothing to close
  if (auto closed = closePage(connection, *tab); !closed) log.errorf("[ERROR] could not close tab: %s", closed.error().text());
}

}  // namespace pantograph

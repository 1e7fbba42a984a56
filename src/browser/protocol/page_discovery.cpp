#include "browser/protocol/page_discovery.hpp"

#include "browser/protocol/devtools_tables.hpp"
#include "browser/protocol/wire_codec.hpp"

namespace pantograph {

namespace {

Result<PageTarget> decodeTarget(const JsonValue& entry) {
  if (!entry.is_object()) return fail("cannot decode a JSON " + jsonTypeName(entry) + " as a target");
  PageTarget target;
  const std::pair<const char*, std::string*> fields[] = {
      {"id", &target.id}, {"type", &target.type}, {"webSocketDebuggerUrl", &target.webSocketDebuggerUrl}};
  for (const auto& [key, into] : fields) {
    const JsonValue* value = member(entry, key);
    if (value == nullptr) continue;
    if (!value->is_string())
      return fail("cannot decode a JSON " + jsonTypeName(*value) + " as the text \"" + key + "\" of a target");
    *into = value->get<std::string>();
  }
  return target;
}

}  // namespace

Result<std::vector<PageTarget>> decodePageTargets(std::string_view body) {
  auto list = decodeJson(body);
  if (!list) return fail(list.error());
  if (!list->is_array()) return fail("cannot decode a JSON " + jsonTypeName(*list) + " as a list of targets");
  std::vector<PageTarget> targets;
  for (const JsonValue& entry : *list) {
    auto target = decodeTarget(entry);
    if (!target) return fail(target.error());
    targets.push_back(std::move(*target));
  }
  return targets;
}

Result<PageTarget> decodePageTarget(std::string_view body) {
  auto entry = decodeJson(body);
  if (!entry) return fail(entry.error());
  return decodeTarget(*entry);
}

Result<std::vector<PageTarget>> listPages(const BrowserHttp& http, std::string_view type, const WaitContext& context) {
  auto body = http.get(devtools::listPath, context);
  if (!body) return fail(body.error());
  auto targets = decodePageTargets(*body);
  if (!targets) return fail(targets.error());
  std::vector<PageTarget> pages;
  for (PageTarget& target : *targets) {
    if (type.empty() || target.type == type) pages.push_back(std::move(target));
  }
  return pages;
}

Result<PageTarget> locatePage(const BrowserHttp& http, const std::optional<PageTarget>& wanted, const WaitContext& context) {
  if (wanted && !wanted->webSocketDebuggerUrl.empty()) return *wanted;
  auto pages = listPages(http, devtools::pageType, context);
  if (!pages) return fail(pages.error());
  if (pages->empty()) return fail(Error(std::string(noActiveTab), ErrorKind::NoPage));
  if (!wanted) return pages->front();
  PageTarget page = *wanted;
  for (const PageTarget& listed : *pages) {
    if (listed.id == page.id) {
      page.webSocketDebuggerUrl = listed.webSocketDebuggerUrl;
      break;
    }
  }
  return page;
}

}  // namespace pantograph

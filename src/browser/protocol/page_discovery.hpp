#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "browser/transport/http_client.hpp"

// The pages (tabs) the browser lists on its HTTP interface, and the choice of the one the
// page socket follows.
namespace pantograph {

// One page (tab) as the browser's HTTP interface lists it: what the program reads of it.
struct PageTarget {
  std::string id;
  std::string type;
  std::string webSocketDebuggerUrl;  // empty when the browser gives none
};

// Decodes the body of /json/list (a list of targets) or of /json/new (one target). Missing
// members stay empty; a body of another shape fails with the decoder's message.
Result<std::vector<PageTarget>> decodePageTargets(std::string_view body);
Result<PageTarget> decodePageTarget(std::string_view body);

// The listed targets of type `type` (every type when empty), in the browser's order.
Result<std::vector<PageTarget>> listPages(const BrowserHttp& http, std::string_view type, const WaitContext& context);

// The error of a browser that answers but lists no page.
inline constexpr std::string_view noActiveTab = "no active tab";

// The page that the page socket is to follow. A wanted page that carries its WebSocket URL is
// taken as it is. Otherwise the pages are listed (failing with "no active tab" when there is
// none): with no page wanted the first one; else the wanted page with the WebSocket URL of
// the listed page of its id, which stays empty when the browser does not list it.
Result<PageTarget> locatePage(const BrowserHttp& http, const std::optional<PageTarget>& wanted, const WaitContext& context);

}  // namespace pantograph

/*
 * Turns browser events into two flags that a waiting thread can sleep on. Callbacks set a flag
 * under the mutex and wake the waiter; expect clears it before the next step. A login answer takes
 * two events: the sent request's id is kept when method and address match, then a response,
 * failure or redirect with that id sets the flag.
 */
#include "capture/page_events.hpp"

#include <string_view>

namespace pantograph {

namespace {

constexpr std::string_view loadEventFired = "Page.loadEventFired";
constexpr std::string_view requestWillBeSent = "Network.requestWillBeSent";
constexpr std::string_view responseReceived = "Network.responseReceived";
constexpr std::string_view loadingFailed = "Network.loadingFailed";

// A null object, a missing key and a non-string value all give an empty string, so callers can
// compare without checking first.
std::string text(const JsonValue* object, std::string_view key) {
  const JsonValue* value = object != nullptr ? member(*object, key) : nullptr;
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

std::shared_ptr<PageEvents> PageEvents::listen(DevToolsConnection& connection, std::string loginUrl) {
  auto events = std::make_shared<PageEvents>(std::move(loginUrl));
  // Each callback shares ownership, so the object outlives the caller's pointer while callbacks
  // remain registered.
  connection.onEvent(std::string(loadEventFired), [events](const EventParams&) { events->pageLoaded(); });
  connection.onEvent(std::string(requestWillBeSent), [events](const EventParams& params) { events->requestSent(params); });
  for (std::string_view ended : {responseReceived, loadingFailed}) {
    connection.onEvent(std::string(ended), [events](const EventParams& params) { events->requestEnded(params); });
  }
  return events;
}

void PageEvents::expect(Sign sign) {
  std::lock_guard lock(mutex_);
  if (sign == Sign::Load) {
    loaded_ = false;
  } else {
    loginAnswered_ = false;
    // Without this, a late response to an earlier login request would count as the new answer.
    loginRequests_.clear();
  }
}

// The flag stays set afterwards, so waiting for a new sign needs expect first.
WaitEnd PageEvents::waitFor(Sign sign, const WaitContext& context) {
  std::unique_lock lock(mutex_);
  return context.waitUntil(lock, changed_, [&] { return sign == Sign::Load ? loaded_ : loginAnswered_; });
}

void PageEvents::pageLoaded() {
  std::lock_guard lock(mutex_);
  loaded_ = true;
  changed_.notify_all();
}

bool PageEvents::isLoginRequest(const EventParams& params) const {
  const JsonValue* request = member(params, "request");
  if (text(request, "method") != "POST") return false;
  const std::string url = text(request, "url");
  // For an address ending in "/login", "/login?a=1" matches but "/login2" does not.
  return url.starts_with(loginUrl_) && (url.size() == loginUrl_.size() || url[loginUrl_.size()] == '?');
}

void PageEvents::requestSent(const EventParams& params) {
  const std::string id = text(&params, "requestId");
  std::lock_guard lock(mutex_);
  // A redirect is the answer to the request it redirects, which goes on under the same id.
  if (member(params, "redirectResponse") != nullptr && loginRequests_.contains(id)) {
    loginAnswered_ = true;
    changed_.notify_all();
    return;
  }
  if (isLoginRequest(params)) loginRequests_.insert(id);
}

void PageEvents::requestEnded(const EventParams& params) {
  const std::string id = text(&params, "requestId");
  std::lock_guard lock(mutex_);
  if (!loginRequests_.contains(id)) return;
  loginAnswered_ = true;
  changed_.notify_all();
}

}  // namespace pantograph

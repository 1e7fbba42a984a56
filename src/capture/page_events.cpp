/*
 * Turns a page's protocol events into two latches, page loaded and login answered, that another
 * thread can wait on. The waiting side clears a latch with expect, sends its request, then calls
 * waitFor; the handlers set the latch under the mutex and wake it.
 */
#include "capture/page_events.hpp"

#include <string_view>

namespace pantograph {

Subscriptions PageEvents::listen(const std::shared_ptr<PageEvents>& events, PageSession& session) {
  Subscriptions listening;
  // Each handler holds its own copy of the shared pointer, so an event cannot reach a destroyed
  // object.
  listening.push_back(session.on<events::PageLoaded>([events](const events::PageLoaded&) { events->pageLoaded(); }));
  listening.push_back(session.on<events::RequestSent>([events](const events::RequestSent& sent) { events->requestSent(sent); }));
  listening.push_back(
      session.on<events::RequestEnded>([events](const events::RequestEnded& ended) { events->requestEnded(ended); }));
  return listening;
}

void PageEvents::expect(Sign sign) {
  std::lock_guard lock(mutex_);
  if (sign == Sign::Load) {
    loaded_ = false;
  } else {
    loginAnswered_ = false;
    // Were old ids kept, the late end of an earlier login request would count as the new answer.
    loginRequests_.clear();
  }
}

WaitEnd PageEvents::waitFor(Sign sign, const WaitContext& context) {
  std::unique_lock lock(mutex_);
  // Waiting leaves the latch set; only expect clears it.
  return context.waitUntil(lock, changed_, [&] { return sign == Sign::Load ? loaded_ : loginAnswered_; });
}

void PageEvents::pageLoaded() {
  std::lock_guard lock(mutex_);
  loaded_ = true;
  changed_.notify_all();
}

bool PageEvents::isLoginRequest(const events::RequestSent& request) const {
  if (request.method != "POST") return false;
  const std::string& url = request.url;
  // For a login address ending in "/login", "/login?x=1" matches but "/login/help" and "/login2"
  // do not.
  return url.starts_with(loginUrl_) && (url.size() == loginUrl_.size() || url[loginUrl_.size()] == '?');
}

void PageEvents::requestSent(const events::RequestSent& request) {
  std::lock_guard lock(mutex_);
  // A redirect is the answer to the request it redirects, which goes on under the same id.
  if (request.redirected && loginRequests_.contains(request.requestId)) {
    loginAnswered_ = true;
    changed_.notify_all();
    return;
  }
  if (isLoginRequest(request)) loginRequests_.insert(request.requestId);
}

void PageEvents::requestEnded(const events::RequestEnded& request) {
  std::lock_guard lock(mutex_);
  if (!loginRequests_.contains(request.requestId)) return;
  loginAnswered_ = true;
  changed_.notify_all();
}

}  // namespace pantograph

#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/wait_context.hpp"
#include "browser/protocol/page_events.hpp"
#include "browser/protocol/page_session.hpp"

namespace pantograph {

// The page's own signs of progress: its load event after a navigation, and the answer to the
// login form's request after the login script. They let the pauses of navigation and login end
// as soon as what each waits for has happened, instead of after its full length. A sign is
// expected before the request that causes it is sent, so that one that comes before that
// request's reply still counts, and one of an earlier step does not.
//
// Thread-safe: the connection's delivery thread reports, the run's main thread waits.
class PageEvents {
 public:
  enum class Sign {
    Load,         // the page's load event (after a server's redirect, that of the page it led to)
    LoginAnswer,  // the answer to a request sent to the front end's login address
  };

  // `loginUrl` is the front end's login address: a POST to it, with or without a query, is the
  // login form's request.
  explicit PageEvents(std::string loginUrl) : loginUrl_(std::move(loginUrl)) {}

  // Listens to the page events of `session` that tell these signs, for as long as the
  // subscriptions live.
  static Subscriptions listen(const std::shared_ptr<PageEvents>& events, PageSession& session);

  // Forgets earlier signs of that kind.
  void expect(Sign sign);
  // Waits for the sign within the context: Done when it came.
  WaitEnd waitFor(Sign sign, const WaitContext& context);

  // What the listener hands on (see listen()); public for the tests.
  void pageLoaded();
  void requestSent(const events::RequestSent& request);
  void requestEnded(const events::RequestEnded& request);

 private:
  bool isLoginRequest(const events::RequestSent& request) const;

  const std::string loginUrl_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool loaded_ = false;                  // guarded by mutex_
  bool loginAnswered_ = false;           // guarded by mutex_
  std::set<std::string> loginRequests_;  // guarded by mutex_: their ids
};

}  // namespace pantograph

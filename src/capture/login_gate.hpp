#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/wait_context.hpp"

namespace pantograph {

// The logins of the tabs of one run, which share the browser's cookies: one at a time, and none
// beside a login under way or one done since a tab opened its view. A tab that finds the login
// page waits for the login under way, or sees the one done meanwhile, and opens its view again
// instead of logging in beside it.
//
// Thread-safe: each tab's thread asks.
class LoginGate {
 public:
  // The number of logins done so far: taken before a tab opens its view.
  std::uint64_t logins() const;
  // On the login path, with what logins() said before the view was opened: true when the caller
  // is to log in now, and then to call done(); false when another tab's login has been done since
  // (waited for, when it was under way, within the context): the caller opens its view again.
  bool mayLogIn(std::uint64_t seen, const WaitContext& context);
  // The login of the tab that was let in is over, whether it took or not.
  void done();

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t logins_ = 0;  // guarded by mutex_
  bool underWay_ = false;     // guarded by mutex_
};

}  // namespace pantograph

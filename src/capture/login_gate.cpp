/*
 * Lets one login run at a time, using a flag and a counter under one mutex.
 */
#include "capture/login_gate.hpp"

namespace pantograph {

std::uint64_t LoginGate::logins() const {
  std::lock_guard lock(mutex_);
  return logins_;
}

bool LoginGate::mayLogIn(std::uint64_t seen, const WaitContext& context) {
  std::unique_lock lock(mutex_);
  (void)context.waitUntil(lock, changed_, [&] { return !underWay_; });
  // With seen at 3, a login finished meanwhile makes logins_ 4 and refuses the caller; underWay_
  // is still true when the context ended the wait.
  if (logins_ != seen || underWay_) return false;
  underWay_ = true;
  return true;
}

void LoginGate::done() {
  std::lock_guard lock(mutex_);
  underWay_ = false;
  ++logins_;
  changed_.notify_all();
}

}  // namespace pantograph

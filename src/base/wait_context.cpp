/*
 * Narrows and copies wait contexts by value, leaving the original as it was, and builds a plain
 * timed pause on the same waitUntil() that condition waits use.
 */
#include "base/wait_context.hpp"

#include <algorithm>

namespace pantograph {

WaitContext WaitContext::within(std::chrono::milliseconds bound) const {
  WaitContext narrowed = *this;
  const Clock::time_point end = Clock::now() + bound;
  narrowed.deadline_ = deadline_ ? std::min(*deadline_, end) : end;
  return narrowed;
}

WaitContext WaitContext::withoutInterruption() const {
  WaitContext clean;
  clean.deadline_ = deadline_;
  return clean;
}

Error WaitContext::interruptionError() const {
  if (interruption_ == nullptr) return Error("interrupted", ErrorKind::Interrupted);
  return interruption_->error();
}

WaitEnd WaitContext::pause(std::chrono::milliseconds span) const {
  const WaitContext bounded = within(span);
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  // The predicate stays false and nobody notifies, so only time or the interruption ends this
  // wait. With the deadline 2 s away, pause(5 s) gives TimedOut; with it 10 s away, Done.
  if (bounded.waitUntil(lock, never, [] { return false; }) == WaitEnd::Interrupted) return WaitEnd::Interrupted;
  // The pause's own end is no failure; the context's deadline, when it came first, is.
  return bounded.deadline_ == deadline_ ? WaitEnd::TimedOut : WaitEnd::Done;
}

}  // namespace pantograph

#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.hpp"
#include "base/interruption.hpp"

namespace pantograph {

// How a wait ended: what it waited for came, its deadline passed, or the run was interrupted.
enum class WaitEnd { Done, TimedOut, Interrupted };

// What may end a wait: the run's interruption and, where one applies, a deadline. Every
// blocking step of the run takes one and ends on whichever comes first; a step narrows it
// with its own bound (within()), never widens it. A default-made context has neither: its
// waits end only by themselves.
//
// A small value, cheap to copy; the interruption it names must outlive it.
class WaitContext {
 public:
  using Clock = std::chrono::steady_clock;

  WaitContext() = default;
  explicit WaitContext(const Interruption& interruption) : interruption_(&interruption), stop_(interruption.token()) {}

  // The same context, with its deadline no later than `bound` from now.
  WaitContext within(std::chrono::milliseconds bound) const;
  // The same deadline, without the interruption: for clean-ups that must still be made once
  // the run is interrupted.
  WaitContext withoutInterruption() const;

  bool interrupted() const { return stop_.stop_requested(); }
  // The interruption the context listens to; null for a context without one.
  const Interruption* interruption() const { return interruption_; }
  // The interruption's error (kind Interrupted); only meaningful once interrupted().
  Error interruptionError() const;
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  bool expired() const { return deadline_ && Clock::now() >= *deadline_; }

  // Waits `span`, or less when the deadline or the interruption comes first. Done when the
  // whole span passed.
  WaitEnd pause(std::chrono::milliseconds span) const;

  // Waits on `changed` until `ready()` holds (checked under `lock`), the deadline passes or the
  // interruption comes. Whoever makes `ready()` true notifies `changed` under the same mutex.
  template <class Ready>
  WaitEnd waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& changed, Ready ready) const {
    const bool came = deadline_ ? changed.wait_until(lock, stop_, *deadline_, ready) : changed.wait(lock, stop_, ready);
    if (came) return WaitEnd::Done;
    return interrupted() ? WaitEnd::Interrupted : WaitEnd::TimedOut;
  }

  // Calls `wake` once when the interruption comes, on the interrupting thread, while the
  // returned guard lives; at once, on this thread, when it has come already. Destroying the
  // guard waits for a call of `wake` under way. For waits that are not on a condition variable
  // (a socket's operation is cancelled instead).
  using WakeGuard = std::stop_callback<std::function<void()>>;
  [[nodiscard]] WakeGuard onInterrupt(std::function<void()> wake) const { return WakeGuard(stop_, std::move(wake)); }

 private:
  const Interruption* interruption_ = nullptr;
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace pantograph

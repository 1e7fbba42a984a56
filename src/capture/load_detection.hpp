#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "browser/devtools_connection.hpp"

namespace pantograph {

// The one-shot latch between the console callback, the load timer and the run's wait.
// open -> signalled (the first signal wins) -> taken (the wait has returned).
class LoadSignal {
 public:
  // Never blocks; only the first signal has an effect.
  void signal();
  // Blocks until signalled, then takes the latch. True when signal() ended the wait, false
  // when the load timer did.
  bool wait();

  // For the load timer: waits until `deadline` or until the latch is no longer open. When it
  // is still open at the deadline, claims it and returns true: signals then have no effect,
  // and the wait goes on blocking until completeClaim(). So the timer can write its line
  // before the wait returns without ever holding up a signal of the console callback.
  bool claimAt(std::chrono::steady_clock::time_point deadline);
  void completeClaim();

 private:
  enum class State { Open, Claimed, Signalled, Taken };
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Open;
  bool timedOut_ = false;  // the load timer, not the console callback, released the wait
};

// The callback for "Runtime.consoleAPICalled": logs every console entry at DEBUG and signals
// `loaded` when an entry is exactly the load notice of diagram `name`.
EventCallback makeConsoleCallback(std::string name, std::shared_ptr<LoadSignal> loaded);

// Starts the load timer and waits on `loaded`. After `limit` without a signal the timer logs
// the timeout line and signals. True when the diagram's load notice ended the wait, false
// when the timer did.
bool waitForLoad(const std::shared_ptr<LoadSignal>& loaded, std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace pantograph

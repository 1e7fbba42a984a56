#pragma once

#include <memory>
#include <mutex>
#include <stop_token>

#include "base/error.hpp"

namespace pantograph {

// The run's interruption by a signal. Once it has come, every wait of the run wakes up at once
// (see WaitContext) and the run goes to its finish. Only the first interruption counts.
//
// Thread-safe: the signal watcher interrupts, the run's threads wait on its stop token.
class Interruption {
 public:
  Interruption() = default;
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  // Records the interruption by `signal` and wakes every wait that listens to the token. False
  // (and nothing happens) when the run was interrupted already.
  bool interrupt(int signal);

  bool interrupted() const { return stop_.stop_requested(); }
  // The signal that interrupted the run; 0 while none has.
  int signal() const;
  // "interrupted by signal: " and the system's description of the signal in lower case, as
  // in "interrupted by signal: terminated"; of kind Interrupted.
  Error error() const;

  // Stop is requested on it when the interruption comes, after the signal is recorded.
  std::stop_token token() const { return stop_.get_token(); }

 private:
  mutable std::mutex mutex_;
  int signal_ = 0;  // guarded by mutex_
  std::stop_source stop_;
};

// Ends the process as the default action of `signal` ends it, so that its parent sees that
// the signal ended it (a shell's status 128 + its number). The init process of a pid namespace
// is immune to its own signals: it exits with status 1.
[[noreturn]] void endBySignal(int signal);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread it starts
// afterwards, and starts the thread that waits for them: the first interrupts `interruption`,
// a second one ends the process at once by the signal's default action (status 1 where that
// action cannot end it). A signal that the process was started with ignored (nohup, a
// background job of a script) stays ignored. Must be called before any other thread starts;
// children should be started with no signal blocked.
Result<void> watchSignals(std::shared_ptr<Interruption> interruption);

}  // namespace pantograph

#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.hpp"

namespace pantograph {

// The run's interruption by a signal, or the end of a part of the run for a cause of its own (a
// page that crashed). Once it has come, every wait of the run (or of that part) wakes up at once
// (see WaitContext). Only the first interruption counts.
//
// Thread-safe: the signal watcher (or an event's callback) interrupts, the run's threads wait
// on its stop token.
class Interruption {
 public:
  Interruption() = default;
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  // An interruption of a part of the run: it comes with `parent`'s error whenever `parent` is
  // interrupted (at once when it is already), and besides by interrupt(Error). `parent` must
  // outlive it.
  struct PartOf {
    const Interruption& parent;
  };
  explicit Interruption(PartOf part);

  // Records the interruption by `signal` and wakes every wait that listens to the token. False
  // (and nothing happens) when it was interrupted already.
  bool interrupt(int signal);
  // The same for another cause, whose error the waits then fail with.
  bool interrupt(Error cause);

  bool interrupted() const { return stop_.stop_requested(); }
  // The signal that interrupted the run; 0 while none has, and for another cause.
  int signal() const;
  // "interrupted by signal: " and the system's description of the signal in lower case, as
  // in "interrupted by signal: terminated", of kind Interrupted; or the other cause's error.
  Error error() const;

  // Stop is requested on it when the interruption comes, after its cause is recorded.
  std::stop_token token() const { return stop_.get_token(); }

 private:
  mutable std::mutex mutex_;
  int signal_ = 0;              // guarded by mutex_
  std::optional<Error> cause_;  // guarded by mutex_
  std::stop_source stop_;
  // Made last: it may interrupt at once, from the constructor.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentHook_;
};

// Ends the process as the default action of `signal` ends it, so that its parent sees that
// the signal ended it (a shell's status 128 + its number). The init process of a pid namespace
// is immune to its own signals: it exits with status 1.
[[noreturn]] void endBySignal(int signal);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread it starts
// afterwards, and starts the thread that waits for them: the first interrupts `interruption`,
// a second one runs `lastRites` (what must not be left behind, done within a short bound) and
// then ends the process at once by the signal's default action (status 1 where that action
// cannot end it). A signal that the process was started with ignored (nohup, a background job
// of a script) stays ignored. Must be called before any other thread starts; children should be
// started with no signal blocked.
Result<void> watchSignals(std::shared_ptr<Interruption> interruption, std::function<void()> lastRites = {});

}  // namespace pantograph

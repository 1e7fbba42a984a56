#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/error.hpp"

namespace pantograph {

// The run's interruption by a signal. Once it has come, every wait of the run that listens
// for it wakes up at once and the run goes to its finish. Only the first interruption counts.
//
// Thread-safe: the signal watcher interrupts, the run's threads wait and register wake-ups.
class Interruption {
 public:
  Interruption() = default;
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  // While it lives, its wake-up is called when the interruption comes; destroying it
  // unregisters the wake-up and waits for a call of it that is under way.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&& other) noexcept;
    Hook& operator=(Hook&& other) noexcept;
    ~Hook();

   private:
    friend class Interruption;
    Hook(Interruption* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    void reset();
    Interruption* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Records the interruption by `signal` and wakes every waiter and registered wake-up. False
  // (and nothing happens) when the run was interrupted already.
  bool interrupt(int signal);

  bool interrupted() const;
  // The signal that interrupted the run; 0 while none has.
  int signal() const;
  // "interrupted by signal: " and the system's description of the signal in lower case, as
  // in "interrupted by signal: terminated".
  Error error() const;

  // Waits `span`, or less when the interruption comes (or has come). True when the whole
  // span passed without it.
  bool sleepFor(std::chrono::milliseconds span) const;

  // Registers `wake`, called once when the interruption comes, on the interrupting thread. When
  // the run was interrupted already, `wake` is called at once on this thread and nothing is
  // registered. A wake-up must be quick and must not register or unregister wake-ups.
  [[nodiscard]] Hook onInterrupt(std::function<void()> wake);

 private:
  void unregister(std::uint64_t id);

  // Held while wake-ups are registered, unregistered or called, so that none is called after
  // its hook has gone. Taken before state_ where both are held.
  std::mutex wakeMutex_;
  std::map<std::uint64_t, std::function<void()>> wakes_;  // guarded by wakeMutex_
  std::uint64_t nextId_ = 1;                              // guarded by wakeMutex_

  mutable std::mutex state_;
  mutable std::condition_variable changed_;
  int signal_ = 0;  // guarded by state_
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread it starts
// afterwards, and starts the thread that waits for them: the first interrupts `interruption`,
// a second one ends the process at once by the signal's default action (status 1 where that
// action cannot end it). A signal that the process was started with ignored (nohup, a
// background job of a script) stays ignored. Must be called before any other thread starts;
// children should be started with no signal blocked.
Result<void> watchSignals(std::shared_ptr<Interruption> interruption);

}  // namespace pantograph

/*
 * Records why a run, or one part of it, has to stop, and turns signals into such a stop. The
 * thread started by watchSignals() takes signals with sigwait(), hands each to interrupt() and
 * ends the process once that returns false. Both interrupt() overloads store the cause under the
 * mutex and then request stop, which runs child hooks and wakes waiters; error() reports the
 * stored cause.
 */
#include "base/interruption.hpp"

#include "base/posix.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace pantograph {

Interruption::Interruption(PartOf part) {
  const Interruption& parent = part.parent;
  // The callback runs inside the parent's stop request, or right here if that came earlier; a
  // child already interrupted keeps its own cause.
  parentHook_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent.token(), std::function<void()>([this, &parent] { interrupt(parent.error()); }));
}

bool Interruption::interrupt(int signal) {
  {
    std::lock_guard lock(mutex_);
    if (signal_ != 0 || cause_) return false;
    signal_ = signal;
  }
  // The cause is recorded before anyone wakes, so that every woken wait can name it.
  stop_.request_stop();
  return true;
}

bool Interruption::interrupt(Error cause) {
  {
    std::lock_guard lock(mutex_);
    if (signal_ != 0 || cause_) return false;
    cause_ = std::move(cause);
  }
  // Requested with the mutex released, since callbacks run inside this call and a child's hook
  // calls error(), which locks it.
  stop_.request_stop();
  return true;
}

int Interruption::signal() const {
  std::lock_guard lock(mutex_);
  return signal_;
}

Error Interruption::error() const {
  std::lock_guard lock(mutex_);
  if (cause_) return *cause_;
  return Error("interrupted by signal: " + signalDescription(signal_), ErrorKind::Interrupted);
}

[[noreturn]] void endBySignal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  // The calling thread may have the signal blocked, and raise() would then leave it pending
  // instead of ending the process.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal);
  _exit(1);
}

Result<void> watchSignals(std::shared_ptr<Interruption> interruption, std::function<void()> lastRites) {
  sigset_t watched;
  sigemptyset(&watched);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&watched, signal);
  }
  if (sigisemptyset(&watched)) return {};
  if (int error = pthread_sigmask(SIG_BLOCK, &watched, nullptr); error != 0) {
    return fail(posixError("pthread_sigmask", error));
  }
  try {
    std::thread([watched, interruption = std::move(interruption), lastRites = std::move(lastRites)] {
      while (true) {
        int signal = 0;
        if (sigwait(&watched, &signal) != 0) continue;
        if (interruption->interrupt(signal)) continue;
        // The second signal ends the process at once, without the polite steps.
        if (lastRites) lastRites();
        endBySignal(signal);
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Nobody to wait for them: the signals keep their default action.
    pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
    return fail(std::string("signal watcher: ") + e.what());
  }
  return {};
}

}  // namespace pantograph

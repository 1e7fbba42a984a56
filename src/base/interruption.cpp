#include "base/interruption.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <utility>

namespace pantograph {

Interruption::Hook::Hook(Hook&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::exchange(other.id_, 0)) {}

Interruption::Hook& Interruption::Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Interruption::Hook::~Hook() { reset(); }

void Interruption::Hook::reset() {
  if (owner_ != nullptr) owner_->unregister(id_);
  owner_ = nullptr;
}

bool Interruption::interrupt(int signal) {
  std::lock_guard wakeLock(wakeMutex_);
  {
    std::lock_guard lock(state_);
    if (signal_ != 0) return false;
    signal_ = signal;
    changed_.notify_all();
  }
  // Each is called once: nothing is registered any more once the signal is set.
  auto wakes = std::exchange(wakes_, {});
  for (auto& [id, wake] : wakes) wake();
  return true;
}

bool Interruption::interrupted() const { return signal() != 0; }

int Interruption::signal() const {
  std::lock_guard lock(state_);
  return signal_;
}

Error Interruption::error() const { return Error("interrupted by signal: " + signalDescription(signal())); }

bool Interruption::sleepFor(std::chrono::milliseconds span) const {
  std::unique_lock lock(state_);
  return !changed_.wait_for(lock, span, [this] { return signal_ != 0; });
}

Interruption::Hook Interruption::onInterrupt(std::function<void()> wake) {
  {
    std::lock_guard wakeLock(wakeMutex_);
    if (!interrupted()) {
      std::uint64_t id = nextId_++;
      wakes_.emplace(id, std::move(wake));
      return Hook(this, id);
    }
  }
  wake();
  return Hook();
}

void Interruption::unregister(std::uint64_t id) {
  std::lock_guard wakeLock(wakeMutex_);
  wakes_.erase(id);
}

namespace {

// The second signal: the process ends as the signal's default action ends it, without
// cleaning up. The init process of a pid namespace is immune to its own signals: it exits.
[[noreturn]] void endAtOnce(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal);
  _exit(1);
}

}  // namespace

Result<void> watchSignals(std::shared_ptr<Interruption> interruption) {
  sigset_t watched;
  sigemptyset(&watched);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&watched, signal);
  }
  if (sigisemptyset(&watched)) return {};
  if (int error = pthread_sigmask(SIG_BLOCK, &watched, nullptr); error != 0) {
    return fail("pthread_sigmask: " + systemMessage(error));
  }
  try {
    std::thread([watched, interruption = std::move(interruption)] {
      while (true) {
        int signal = 0;
        if (sigwait(&watched, &signal) != 0) continue;
        if (!interruption->interrupt(signal)) endAtOnce(signal);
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

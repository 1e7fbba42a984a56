#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/wait_context.hpp"

namespace pantograph {

// The turn at the browser: while a process holds it, no other copy drives the browser. It is
// an abstract Unix socket name (of the network namespace, like the debugging port), so the
// kernel gives it back however the process ends and there is no file to clean up.
class RunLock {
 public:
  explicit RunLock(std::string name) : name_(std::move(name)) {}
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // True when this process holds the turn now; false while another process holds it.
  Result<bool> tryAcquire();
  void release();

 private:
  std::string name_;
  int fd_ = -1;
};

// The lock of the copies that share the debugging port, held until the process ends.
RunLock& runLock();

// Waits until no other running copy of the program has a smaller process id, so that
// copies started together take their turn at the one browser in the order of their ids, and
// then takes the run lock, so that two copies never drive the browser at once even when one
// of them read the process list before the other carried the program's name. A copy that
// finds the lock held waits for it as it waits for a copy with a smaller id. When the process
// list cannot be read, the lock is still taken and the error returned. The context's
// interruption ends the wait at once.
Result<void> waitToBeNext(const WaitContext& context);

// The same, with the process list's place, the pause between looks and the lock given.
Result<void> waitToBeNext(const std::filesystem::path& procRoot, std::chrono::milliseconds pause, RunLock& lock,
                          const WaitContext& context);

// The ids, in ascending order, of the processes other than `ownPid` whose kernel command
// name is exactly "pantograph". Processes whose stat file cannot be read are left out.
Result<std::vector<pid_t>> otherCopies(const std::filesystem::path& procRoot, pid_t ownPid);

}  // namespace pantograph

#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/posix.hpp"
#include "base/wait_context.hpp"

namespace pantograph {

// A turn that one process at a time holds, until it lets go or ends.
class TurnLock {
 public:
  virtual ~TurnLock() = default;
  // True when this process holds the turn now; false while another process holds it; an
  // error when the lock cannot be used at all.
  virtual Result<bool> tryAcquire() = 0;
  virtual void release() = 0;
};

// The turn at the browser on the debugging port: while a process holds it, no other copy
// drives that browser. It is an abstract Unix socket name (of the network namespace, like the
// debugging port), so the kernel gives it back however the process ends and there is no file
// to clean up; any local user can bind the name, so it orders only the copies that share the
// port anyway.
class RunLock : public TurnLock {
 public:
  explicit RunLock(std::string name) : name_(std::move(name)) {}
  ~RunLock() override;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  Result<bool> tryAcquire() override;
  void release() override;

 private:
  std::string name_;
  int fd_ = -1;
};

// The turn of one user's copies: an flock on a file in a directory that only this user may
// write, so that no other user can take or hold it. The directory and the file are looked at
// before use, without following a link: a directory of another owner or one that others may
// write, and a file at the name that is a link, not a regular file, not the user's own, or
// open to others, are refused (an error of tryAcquire).
class UserLock : public TurnLock {
 public:
  // The file `fileName` in `directory`; without a directory, the home of the process's real
  // user in the password database.
  explicit UserLock(std::optional<std::filesystem::path> directory = std::nullopt, std::string fileName = ".pantograph-run.lock");
  UserLock(const UserLock&) = delete;
  UserLock& operator=(const UserLock&) = delete;

  Result<bool> tryAcquire() override;
  void release() override;

 private:
  std::optional<std::filesystem::path> directory_;
  std::string fileName_;
  Descriptor fd_;
};

// The lock of the copies that share the debugging port, held until the process ends.
RunLock& runLock();
// The lock of the copies of the process's user, held until the process ends.
UserLock& userLock();

// Whose copies a run waits for: every user's, when copies share the browser on the debugging
// port; only the run's own user's, when each copy has a browser of its own (-private-browser).
enum class QueueScope { AllUsers, OwnUser };

// Where a queue looks and what it takes.
struct QueueSettings {
  std::filesystem::path procRoot = "/proc";
  std::chrono::milliseconds pause{3'000};
  // Only processes of this real user id count as copies; empty: every process.
  std::optional<uid_t> user;
  // Taken in this order once no copy with a smaller id runs; all of them, or none.
  std::vector<TurnLock*> locks;
};

// Waits until no other running copy of the program has a smaller process id, so that
// copies started together take their turn in the order of their ids, and then takes the
// locks, so that two copies never drive the browser at once even when one of them read the
// process list before the other carried the program's name. A copy that finds a lock held
// waits for it as it waits for a copy with a smaller id. A lock that cannot be used is logged
// ("[ERROR] could not take the run lock: ...") and left out. When the process list cannot be
// read, the locks are still taken and the error returned. The context's interruption ends the
// wait at once.
//
// With QueueScope::AllUsers every copy counts and both locks are taken; with
// QueueScope::OwnUser only copies of the same real user id count (another user's process of
// the name holds no such run) and only the user's lock is taken.
Result<void> waitToBeNext(const WaitContext& context, QueueScope scope);

// The same, with the process list's place, the pause between looks, the user and the locks given.
Result<void> waitToBeNext(const QueueSettings& settings, const WaitContext& context);

// The ids, in ascending order, of the processes other than `ownPid` whose kernel command
// name is exactly "pantograph", and, with `user`, whose real user id (the first field of "Uid:"
// in their status file) is that one. Processes whose stat or status cannot be read are left out.
Result<std::vector<pid_t>> otherCopies(const std::filesystem::path& procRoot, pid_t ownPid,
                                       std::optional<uid_t> user = std::nullopt);

// The real user id in the text of a /proc/<pid>/status file: the first field of its "Uid:" line.
std::optional<uid_t> realUserId(std::string_view status);

}  // namespace pantograph

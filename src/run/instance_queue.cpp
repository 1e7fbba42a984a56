#include "run/instance_queue.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "browser/devtools_tables.hpp"
#include "base/logger.hpp"
#include "base/posix.hpp"

namespace pantograph {

namespace {

constexpr std::string_view programName = "pantograph";

}  // namespace

Result<std::vector<pid_t>> otherCopies(const std::filesystem::path& procRoot, pid_t ownPid) {
  auto pids = listProcesses(procRoot);
  if (!pids) return fail(pids.error());
  std::vector<pid_t> copies;
  for (pid_t pid : *pids) {
    if (pid == ownPid) continue;
    // A process that ends between the directory's listing and this read is no copy.
    auto stat = readFile(procRoot / std::to_string(pid) / "stat");
    if (!stat) continue;
    if (commandNameToFirstParenthesis(*stat) == programName) copies.push_back(pid);
  }
  std::ranges::sort(copies);
  return copies;
}

RunLock::~RunLock() { release(); }

Result<bool> RunLock::tryAcquire() {
  if (fd_ >= 0) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A leading NUL byte puts the name in the abstract namespace.
  if (name_.size() + 1 > sizeof address.sun_path) return fail("lock name too long: " + name_);
  std::copy(name_.begin(), name_.end(), address.sun_path + 1);
  // Close-on-exec: neither the browser nor the exit kill may carry the lock beyond the run.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + systemMessage(errno));
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) return false;
    return fail("bind: " + systemMessage(error));
  }
  fd_ = fd;
  return true;
}

void RunLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

RunLock& runLock() {
  static RunLock lock("pantograph-" + std::string(devtools::debugPort));
  return lock;
}

Result<void> waitToBeNext(const std::filesystem::path& procRoot, std::chrono::milliseconds pause, RunLock& lock,
                          const WaitContext& context) {
  const pid_t own = getpid();
  std::optional<Error> listError;
  // Whether a copy with a smaller id is running; a list that cannot be read ends the looks.
  auto smallerCopyRuns = [&] {
    if (listError) return false;
    auto copies = otherCopies(procRoot, own);
    if (!copies) {
      listError = copies.error().wrap("[ERROR] could not fetch process list");
      return false;
    }
    return !copies->empty() && copies->front() < own;
  };
  // Whether to look again: not once the run is interrupted.
  auto waitOnce = [&] {
    log.debug("[DEBUG] found other pantograph process - waiting to exit");
    return context.pause(pause) != WaitEnd::Interrupted;
  };

  while (!context.interrupted()) {
    if (smallerCopyRuns()) {
      if (!waitOnce()) break;
      continue;
    }
    auto acquired = lock.tryAcquire();
    if (!acquired) {
      // Without a lock the order by id is all there is; the run goes on.
      log.error("[ERROR] could not take the run lock: " + acquired.error().text());
      break;
    }
    if (!*acquired) {
      if (!waitOnce()) break;
      continue;
    }
    // A copy with a smaller id that got its name only after the first look goes first.
    if (smallerCopyRuns()) {
      lock.release();
      if (!waitOnce()) break;
      continue;
    }
    break;
  }
  if (listError) return fail(*listError);
  return {};
}

Result<void> waitToBeNext(const WaitContext& context) {
  return waitToBeNext("/proc", std::chrono::seconds(3), runLock(), context);
}

}  // namespace pantograph

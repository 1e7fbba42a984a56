#include "run/instance_queue.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "browser/devtools_tables.hpp"
#include "base/logger.hpp"
#include "base/read_file.hpp"

namespace pantograph {

namespace {

constexpr std::string_view programName = "pantograph";

// The kernel command name: the text between the first "(" and the next ")" of the stat file.
bool commandName(const std::filesystem::path& statFile, std::string& name) {
  // A process that ends between the directory's listing and this read is no copy.
  const auto read = readFile(statFile);
  if (!read) return false;
  const std::string& content = *read;
  auto open = content.find('(');
  if (open == std::string::npos) return false;
  auto close = content.find(')', open + 1);
  if (close == std::string::npos) return false;
  name = content.substr(open + 1, close - open - 1);
  return true;
}

bool isProcessId(const char* entry, pid_t& pid) {
  if (!std::isdigit(static_cast<unsigned char>(entry[0]))) return false;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(entry, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0) return false;
  pid = static_cast<pid_t>(value);
  return true;
}

}  // namespace

Result<std::vector<pid_t>> otherCopies(const std::filesystem::path& procRoot, pid_t ownPid) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(procRoot.c_str()), closedir);
  if (!dir) return fail("open " + procRoot.string() + ": " + systemMessage(errno));
  std::vector<pid_t> copies;
  while (true) {
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail("readdirent " + procRoot.string() + ": " + systemMessage(errno));
      break;
    }
    pid_t pid = 0;
    std::string name;
    if (!isProcessId(entry->d_name, pid) || pid == ownPid) continue;
    if (!commandName(procRoot / entry->d_name / "stat", name)) continue;
    if (name == programName) copies.push_back(pid);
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

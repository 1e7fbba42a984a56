#include "run/instance_queue.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "browser/protocol/devtools_tables.hpp"
#include "base/logger.hpp"

namespace pantograph {

namespace {

constexpr std::string_view programName = "pantograph";

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The home directory of the process's real user, from the password database.
Result<std::filesystem::path> ownHome() {
  const uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int error = 0;
  while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (error != 0) return fail(posixError("the password database", error));
  if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/')
    return fail("no home directory for uid " + std::to_string(uid) + " in the password database");
  return std::filesystem::path(entry.pw_dir);
}

}  // namespace

std::optional<uid_t> realUserId(std::string_view status) {
  for (std::size_t at = 0; at < status.size();) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    uid_t uid = 0;
    auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), uid);
    if (error != std::errc() || rest == line.data()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

Result<std::vector<pid_t>> otherCopies(const std::filesystem::path& procRoot, pid_t ownPid, std::optional<uid_t> user) {
  auto pids = listProcesses(procRoot);
  if (!pids) return fail(pids.error());
  std::vector<pid_t> copies;
  for (pid_t pid : *pids) {
    if (pid == ownPid) continue;
    // A process that ends between the directory's listing and this read is no copy.
    auto stat = readFile(procRoot / std::to_string(pid) / "stat");
    if (!stat) continue;
    if (commandNameToFirstParenthesis(*stat) != programName) continue;
    if (user) {
      // The real user, not the owner of the process's directory: that is the effective one,
      // and root for a process that is not dumpable. A zombie still has its status.
      auto status = readFile(procRoot / std::to_string(pid) / "status");
      if (!status || realUserId(*status) != user) continue;
    }
    copies.push_back(pid);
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
  if (fd < 0) return fail(posixError("socket", errno));
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) return false;
    return fail(posixError("bind", error));
  }
  fd_ = fd;
  return true;
}

void RunLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

UserLock::UserLock(std::optional<std::filesystem::path> directory, std::string fileName)
    : directory_(std::move(directory)), fileName_(std::move(fileName)) {}

Result<bool> UserLock::tryAcquire() {
  if (fd_) return true;
  std::filesystem::path directory;
  if (directory_) {
    directory = *directory_;
  } else {
    auto home = ownHome();
    if (!home) return fail(home.error());
    directory = *home;
  }
  const uid_t uid = ::geteuid();
  // The directory, itself and not what a link there leads to: ours, and no one else may write it.
  Descriptor place(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!place) {
    const int error = errno;
    // O_NOFOLLOW with O_DIRECTORY reports a link as no directory; only the text asks which.
    struct stat link {};
    if ((error == ENOTDIR || error == ELOOP) && ::lstat(directory.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      return fail(directory.string() + ": refused: a symbolic link");
    return fail(posixError("open " + directory.string(), error));
  }
  struct stat status {};
  if (::fstat(place.get(), &status) != 0) return fail(posixError("open " + directory.string(), errno));
  if (status.st_uid != uid)
    return fail(directory.string() + ": refused: owned by uid " + std::to_string(status.st_uid) + ", not by the run's user");
  if ((status.st_mode & 022) != 0)
    return fail(directory.string() + ": refused: others may write it (mode " + modeText(status.st_mode) + ")");

  const std::string file = (directory / fileName_).string();
  // Non-blocking: nothing at the name may hold the open up; close-on-exec: neither the
  // browser nor the exit kill may carry the lock beyond the run.
  Descriptor fd(::openat(place.get(), fileName_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == ELOOP) return fail(file + ": refused: a symbolic link");
    return fail(posixError("open " + file, errno));
  }
  if (::fstat(fd.get(), &status) != 0) return fail(posixError("open " + file, errno));
  if (!S_ISREG(status.st_mode)) return fail(file + ": refused: not a regular file");
  if (status.st_uid != uid)
    return fail(file + ": refused: owned by uid " + std::to_string(status.st_uid) + ", not by the run's user");
  // Whoever may open the file may hold the lock.
  if ((status.st_mode & 077) != 0) return fail(file + ": refused: others may open it (mode " + modeText(status.st_mode) + ")");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EINTR) return false;
    return fail(posixError("flock " + file, errno));
  }
  fd_ = std::move(fd);
  return true;
}

void UserLock::release() { fd_.reset(); }

RunLock& runLock() {
  static RunLock lock("pantograph-" + std::string(devtools::debugPort));
  return lock;
}

UserLock& userLock() {
  static UserLock lock;
  return lock;
}

Result<void> waitToBeNext(const QueueSettings& settings, const WaitContext& context) {
  const pid_t own = getpid();
  std::optional<Error> listError;
  // Whether a copy with a smaller id is running; a list that cannot be read ends the looks.
  auto smallerCopyRuns = [&] {
    if (listError) return false;
    auto copies = otherCopies(settings.procRoot, own, settings.user);
    if (!copies) {
      listError = copies.error().wrap("[ERROR] could not fetch process list");
      return false;
    }
    return !copies->empty() && copies->front() < own;
  };
  // Whether to look again: not once the run is interrupted.
  auto waitOnce = [&] {
    log.debug("[DEBUG] found other pantograph process - waiting to exit");
    return context.pause(settings.pause) != WaitEnd::Interrupted;
  };
  std::vector<TurnLock*> locks = settings.locks;
  auto releaseAll = [&] {
    for (TurnLock* lock : locks) lock->release();
  };
  // Takes every lock or none; false while one of them is held elsewhere. A lock that cannot
  // be used is left out: without it, the others and the order by id are all there is.
  auto acquireAll = [&] {
    for (auto at = locks.begin(); at != locks.end();) {
      auto acquired = (*at)->tryAcquire();
      if (!acquired) {
        log.error("[ERROR] could not take the run lock: " + acquired.error().text());
        at = locks.erase(at);
        continue;
      }
      if (!*acquired) {
        releaseAll();
        return false;
      }
      ++at;
    }
    return true;
  };

  while (!context.interrupted()) {
    if (smallerCopyRuns()) {
      if (!waitOnce()) break;
      continue;
    }
    if (!acquireAll()) {
      if (!waitOnce()) break;
      continue;
    }
    // A copy with a smaller id that got its name only after the first look goes first.
    if (smallerCopyRuns()) {
      releaseAll();
      if (!waitOnce()) break;
      continue;
    }
    break;
  }
  if (listError) return fail(*listError);
  return {};
}

Result<void> waitToBeNext(const WaitContext& context, QueueScope scope) {
  QueueSettings settings;
  if (scope == QueueScope::OwnUser) {
    settings.user = ::getuid();
    settings.locks = {&userLock()};
  } else {
    settings.locks = {&runLock(), &userLock()};
  }
  return waitToBeNext(settings, context);
}

}  // namespace pantograph

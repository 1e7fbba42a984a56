#include "browser/process/started_browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/logger.hpp"
#include "browser/process/certificate_store.hpp"
#include "browser/process/child_process.hpp"

namespace pantograph {

namespace {

// How long release() waits for the browser to be reaped once it has been killed, how long the
// second signal's kill waits for it to end, and how long a browser whose connection was lost is
// given to end.
constexpr std::chrono::seconds reapBound{5};
constexpr std::chrono::seconds killNowBound{2};
constexpr std::chrono::seconds endAfterLossBound{2};
// The lowest descriptor number that the browser's ends of its pipes are kept at until they are
// handed on as its descriptors 3 and 4, so that handing one on never overwrites the other.
constexpr int handedOnFloor = 10;

// What a browser said last on standard error, read from the last few kilobytes of the file
// that took it: its last line that is not blank, or rather its last FATAL line when it wrote
// one (after an abort the crash handler adds lines of its own that tell nothing).
std::string lastWords(const std::filesystem::path& file) {
  const std::string text = readFileTail(file, 8192).value_or("");
  std::string last, fatal;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.empty()) continue;
    if (line.find(":FATAL:") != std::string::npos) fatal = line;
    last = std::move(line);
  }
  return fatal.empty() ? last : fatal;
}

// The two pipes of a browser's DevTools connection: the browser's ends, kept apart from the
// low descriptor numbers they are handed on as, and ours.
struct DevToolsPipes {
  Descriptor browserReads, browserWrites;
  Descriptor weRead, weWrite;
};

Result<DevToolsPipes> makeDevToolsPipes() {
  int requests[2], replies[2];
  if (pipe2(requests, O_CLOEXEC) != 0) return fail(posixError("pipe", errno));
  Descriptor requestsIn(requests[0]), requestsOut(requests[1]);
  if (pipe2(replies, O_CLOEXEC) != 0) return fail(posixError("pipe", errno));
  Descriptor repliesIn(replies[0]), repliesOut(replies[1]);
  Descriptor browserReads(fcntl(requestsIn.get(), F_DUPFD_CLOEXEC, handedOnFloor));
  Descriptor browserWrites(fcntl(repliesOut.get(), F_DUPFD_CLOEXEC, handedOnFloor));
  if (!browserReads || !browserWrites) return fail(posixError("fcntl", errno));
  return DevToolsPipes{std::move(browserReads), std::move(browserWrites), std::move(repliesIn), std::move(requestsOut)};
}

}  // namespace

// Nothing of it outlives its owner: a browser still running then is killed at once.
StartedBrowser::~StartedBrowser() { release(std::chrono::milliseconds(0)); }

Result<PipeEnds> StartedBrowser::start(const BrowserCommand& command, bool devToolsPipe, const std::vector<std::string>& trusted,
                                       const WaitContext& context) {
  const std::filesystem::path base = privateDirectoryBase(std::getenv("TMPDIR"));
  removeAbandonedDirectories(base);
  auto made = makePrivateDirectory(base);
  if (!made) return fail(made.error());
  {
    std::lock_guard lock(mutex_);
    directory_ = std::move(*made);
  }
  // From here a second signal leaves neither the browser nor its directory behind.
  rite_ = LastRite([this] { killNow(); });
  auto failed = [&](const Error& error) {
    rite_ = LastRite();
    PrivateDirectory left;
    {
      std::lock_guard lock(mutex_);
      left = std::move(directory_);
      directory_ = {};
    }
    removeTree(left.home);
    return fail(error);
  };

  ChildSetup setup{.environment = {{"XDG_CONFIG_HOME", directory_.config().string()},
                                   {"XDG_CACHE_HOME", directory_.cache().string()},
                                   {"TMPDIR", directory_.tmp().string()}},
                   .errorFile = directory_.errorFile(),
                   .ownProcessGroup = true,
                   .endsWithParent = true};
  if (!trusted.empty()) {
    if (auto store = makeCertificateStore(directory_.home, trusted, context); !store) {
      return failed(store.error().is(ErrorKind::Interrupted) ? store.error() : store.error().wrap("-ca"));
    }
    setup.environment.emplace_back("HOME", directory_.home.string());
  }
  std::optional<DevToolsPipes> pipes;
  if (devToolsPipe) {
    auto made = makeDevToolsPipes();
    if (!made) return failed(made.error());
    pipes = std::move(*made);
    setup.handedOn = {pipes->browserReads.get(), pipes->browserWrites.get()};
  }
  auto pid = startCommand(command.commandLine, setup);
  if (!pid) return failed(pid.error());
  {
    std::lock_guard lock(mutex_);
    pid_ = *pid;
    process_ = Descriptor(static_cast<int>(syscall(SYS_pidfd_open, *pid, 0)));
  }
  // The browser's ends are the browser's alone now: once it ends, ours read the end.
  if (!pipes) return PipeEnds{};
  return PipeEnds{pipes->weRead.release(), pipes->weWrite.release()};
}

bool StartedBrowser::started() const {
  std::lock_guard lock(mutex_);
  return pid_ != 0;
}

pid_t StartedBrowser::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

std::filesystem::path StartedBrowser::home() const {
  std::lock_guard lock(mutex_);
  return directory_.home;
}

std::optional<std::string> StartedBrowser::ended() const {
  pid_t pid;
  std::filesystem::path errors;
  {
    std::lock_guard lock(mutex_);
    pid = pid_;
    errors = directory_.errorFile();
  }
  if (pid == 0) return std::nullopt;
  siginfo_t info;
  if (peekChild(pid, info) != ChildState::Ended) return std::nullopt;
  std::string text = info.si_code == CLD_EXITED ? "browser exited with status " + std::to_string(info.si_status)
                                                : "browser killed by signal " + std::to_string(info.si_status) + " (" +
                                                      signalDescription(info.si_status) + ")";
  if (std::string line = lastWords(errors); !line.empty()) text += ": " + line;
  return text;
}

std::optional<std::string> StartedBrowser::endedAfterLoss(const WaitContext& context) const {
  pid_t pid;
  {
    std::lock_guard lock(mutex_);
    pid = pid_;
  }
  if (pid == 0) return std::nullopt;
  (void)waitForChildEnd(pid, context.within(endAfterLossBound));
  return ended();
}

void StartedBrowser::release(std::chrono::milliseconds bound) {
  pid_t pid;
  {
    std::lock_guard lock(mutex_);
    pid = pid_;
  }
  if (pid != 0) {
    siginfo_t info;
    ChildState state = peekChild(pid, info);
    // A stopped browser will not end by itself: no use waiting for it. Asked once, before the
    // wait: a browser that is stopped while it is waited for costs the whole bound. The release
    // runs in the finish, after an interruption too, so the interruption does not cut it short.
    if (state == ChildState::Running && !isStopped(pid)) {
      (void)waitForChildEnd(pid, WaitContext().within(bound));
      state = peekChild(pid, info);
    }
    if (state == ChildState::Running) log.debug("[DEBUG] Browser did not end after the exit kill: killing it");
    if (state != ChildState::Gone) {
      // Unreaped, the browser still holds its id, so its process group is its own: the browser
      // and the helpers it started, which a frozen browser leaves stopped when it dies, and the
      // real browser under a wrapper script that ended first.
      const WaitContext reaping = WaitContext().within(reapBound);
      std::vector<pid_t> helpers;
      if (getpgid(pid) == pid) {
        helpers = liveGroupMembers(pid);
        kill(-pid, SIGKILL);
      }
      (void)waitForChildEnd(pid, reaping);
      {
        // Reaped, its id may go to another process: the second signal's kill no longer names it.
        std::lock_guard lock(mutex_);
        (void)waitpid(pid, nullptr, WNOHANG);
        pid_ = 0;
      }
      // Killed, they still take a moment to end: the run leaves no browser process behind.
      for (pid_t helper : helpers) (void)waitForChildEnd(helper, reaping);
    }
  }
  std::filesystem::path home;
  {
    std::lock_guard lock(mutex_);
    home = directory_.home;
  }
  // Removed before it is forgotten: a second signal that comes meanwhile removes it too.
  if (!home.empty()) removeTree(home);
  rite_ = LastRite();
  std::lock_guard lock(mutex_);
  pid_ = 0;
  process_.reset();
  directory_ = {};
}

void StartedBrowser::killNow() {
  Descriptor process;
  std::filesystem::path home;
  {
    std::lock_guard lock(mutex_);
    // Not reaped, the leader's id is still its group's: the browser and its helpers.
    if (pid_ != 0) kill(-pid_, SIGKILL);
    if (process_) syscall(SYS_pidfd_send_signal, process_.get(), SIGKILL, nullptr, 0);
    process = Descriptor(process_ ? ::dup(process_.get()) : -1);
    home = directory_.home;
  }
  if (process) {
    pollfd ended{process.get(), POLLIN, 0};
    (void)poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(killNowBound).count()));
  }
  if (!home.empty()) removeTree(home);
}

}  // namespace pantograph

#include "browser/process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>

#include "base/posix.hpp"

extern char** environ;

namespace pantograph {

namespace {
// An entry that is not a directory and that we may execute.
int checkExecutable(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::vector<std::string> environmentWith(const EnvironmentOverrides& overrides) {
  std::map<std::string, std::string> replaced(overrides.begin(), overrides.end());
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (replaced.contains(std::string(entry.substr(0, entry.find('='))))) continue;
    entries.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

Result<pid_t> spawnChild(std::vector<std::string> words, const ChildSetup& setup) {
  if (words.empty()) return fail("empty command line: nothing to run");
  auto program = lookPath(words[0]);
  if (!program) return fail(program.error());

  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> envEntries = environmentWith(setup.environment);
  std::vector<char*> envp;
  for (std::string& entry : envEntries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Everything the child needs is made here: after the fork it only makes system calls, as a
  // child of a process with threads must.
  const std::string failure = "fork/exec " + *program;
  Descriptor devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return fail(posixError(failure, errno));
  Descriptor errors;
  if (!setup.errorFile.empty()) {
    errors = Descriptor(::open(setup.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!errors) return fail(posixError(failure, errno));
  }
  // The child tells a failed exec by writing its errno here; an exec closes the pipe instead.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return fail(posixError(failure, errno));
  Descriptor reportIn(report[0]), reportOut(report[1]);
  sigset_t none;
  sigemptyset(&none);
  const pid_t parent = getpid();
  const int stderrSource = errors ? errors.get() : devNull.get();

  const pid_t pid = fork();
  if (pid < 0) return fail(posixError(failure, errno));
  if (pid == 0) {
    auto fail = [&](int error) {
      (void)!::write(reportOut.get(), &error, sizeof error);
      _exit(127);
    };
    // A browser ends when the tool does, however it ends (the signal comes when the thread that
    // started it ends: the run's main thread, which ends only with the process).
    if (setup.endsWithParent && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) fail(ESRCH);
    if (setup.ownProcessGroup && setpgid(0, 0) != 0) fail(errno);
    // The run blocks the signals it finishes on; a child starts with none blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(devNull.get(), 0) < 0 || dup2(devNull.get(), 1) < 0 || dup2(stderrSource, 2) < 0) fail(errno);
    // The descriptors handed on are kept above the ones they are moved to by the caller.
    int next = 3;
    for (int fd : setup.handedOn) {
      if (dup2(fd, next++) < 0) fail(errno);
    }
    // Whatever else the tool holds (sockets, pipes, the run's lock), the child does not: closed
    // at the exec, which the report pipe needs open until then.
    if (syscall(SYS_close_range, next, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      rlimit limit{};
      const int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                           : 1 << 16;
      for (int fd = next; fd < last; ++fd) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    execve(program->c_str(), argv.data(), envp.data());
    fail(errno);
  }
  reportOut.reset();
  int error = 0;
  ssize_t got;
  while ((got = ::read(reportIn.get(), &error, sizeof error)) < 0 && errno == EINTR) {}
  if (got == static_cast<ssize_t>(sizeof error)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return fail(posixError(failure, error));
  }
  return pid;
}

// Milliseconds until `deadline` for poll(), rounded up so that a wake-up never comes before it.
int pollTimeout(const std::optional<WaitContext::Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - WaitContext::Clock::now();
  if (left <= WaitContext::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, std::numeric_limits<int>::max()));
}

// Polls the process's descriptor beside `woken`, an eventfd that the context's interruption
// writes to (it comes on another thread). The hook is gone before the caller closes `woken`.
Result<WaitEnd> pollForEnd(int process, int woken, const WaitContext& context) {
  auto wake = context.onInterrupt([woken] { (void)eventfd_write(woken, 1); });
  pollfd watched[] = {{process, POLLIN, 0}, {woken, POLLIN, 0}};
  for (;;) {
    const int ready = poll(watched, 2, pollTimeout(context.deadline()));
    if (ready < 0 && errno != EINTR) return fail(posixError("poll", errno));
    if (ready > 0 && watched[0].revents != 0) return WaitEnd::Done;
    if (ready > 0 && watched[1].revents != 0) return WaitEnd::Interrupted;
    if (context.expired()) return WaitEnd::TimedOut;
  }
}

}  // namespace

std::vector<std::string> splitWords(std::string_view commandLine) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < commandLine.size()) {
    while (at < commandLine.size() && std::isspace(static_cast<unsigned char>(commandLine[at]))) ++at;
    std::size_t start = at;
    while (at < commandLine.size() && !std::isspace(static_cast<unsigned char>(commandLine[at]))) ++at;
    if (at > start) words.emplace_back(commandLine.substr(start, at - start));
  }
  return words;
}

Result<std::string> lookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    if (int error = checkExecutable(std::string(name)); error != 0) return fail(posixError("exec: " + quoted(name), error));
    return std::string(name);
  }
  const char* pathVariable = std::getenv("PATH");
  std::string_view path = pathVariable != nullptr ? pathVariable : "";
  std::size_t at = 0;
  while (pathVariable != nullptr && at <= path.size()) {
    std::size_t end = path.find(':', at);
    if (end == std::string_view::npos) end = path.size();
    std::string directory(path.substr(at, end - at));
    at = end + 1;
    if (directory.empty()) directory = ".";
    std::string candidate = directory + "/" + std::string(name);
    if (checkExecutable(candidate) != 0) continue;
    if (directory[0] != '/') {
      return fail("exec: " + quoted(name) + ": cannot run executable found relative to current directory");
    }
    return candidate;
  }
  return fail("exec: " + quoted(name) + ": executable file not found in $PATH");
}

Result<pid_t> startCommand(const std::string& commandLine, const ChildSetup& setup) {
  return spawnChild(splitWords(commandLine), setup);
}

Result<void> runCommand(const std::string& commandLine, const WaitContext& context) {
  return runWords(splitWords(commandLine), {}, context);
}

Result<void> runWords(std::vector<std::string> words, const ChildSetup& setup, const WaitContext& context) {
  auto child = spawnChild(std::move(words), setup);
  if (!child) return fail(child.error());
  const Result<WaitEnd> end = waitForChildEnd(*child, context);
  // Ended, or killed here when the deadline or the interruption found it running (or it could
  // not be watched): either way it is reaped, and leaves nothing behind.
  if (end != WaitEnd::Done) kill(*child, SIGKILL);
  int status = 0;
  while (waitpid(*child, &status, 0) < 0) {
    if (errno != EINTR) return fail(posixError("wait", errno));
  }
  if (!end) return fail(end.error());
  if (*end == WaitEnd::Interrupted) return fail(context.interruptionError());
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return std::unexpected(Error::exit("exit status " + std::to_string(code), code));
  }
  std::string text = "signal: " + signalDescription(WTERMSIG(status));
  if (WCOREDUMP(status)) text += " (core dumped)";
  return std::unexpected(Error::exit(text, -1));
}

ChildState peekChild(pid_t pid, siginfo_t& info) {
  info = {};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return ChildState::Gone;
  return info.si_pid == pid ? ChildState::Ended : ChildState::Running;
}

std::vector<pid_t> liveGroupMembers(pid_t group) {
  std::vector<pid_t> members;
  for (pid_t pid : listProcesses().value_or(std::vector<pid_t>{})) {
    auto stat = processStat(pid);
    if (stat && stat->group == group && stat->state != 'Z' && stat->state != 'X') members.push_back(pid);
  }
  return members;
}

bool isStopped(pid_t pid) {
  auto stat = processStat(pid);
  return stat && (stat->state == 'T' || stat->state == 't');
}

Result<WaitEnd> waitForChildEnd(pid_t pid, const WaitContext& context) {
  if (context.interrupted()) return WaitEnd::Interrupted;
  // The process's descriptor becomes readable when it ends; watching it reaps nothing.
  // (The system call itself: glibc's <sys/pidfd.h> declares pidfd_open without C linkage.)
  Descriptor process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!process) {
    if (errno == ESRCH) return WaitEnd::Done;
    return fail(posixError("pidfd_open", errno));
  }
  Descriptor woken(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!woken) return fail(posixError("eventfd", errno));
  return pollForEnd(process.get(), woken.get(), context);
}

}  // namespace pantograph

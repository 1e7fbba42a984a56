#include "browser/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (setup.errorFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, setup.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // The descriptors handed on must not be among those they are moved to: the caller keeps them
  // above the first few.
  int next = 3;
  for (int fd : setup.handedOn) posix_spawn_file_actions_adddup2(&actions, fd, next++);
  // Whatever else the tool holds (sockets, pipes, the run's lock), the child does not.
  posix_spawn_file_actions_addclosefrom_np(&actions, next);
  // The run blocks the signals it finishes on; a child starts with none blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (setup.ownProcessGroup) {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return fail(posixError("fork/exec " + *program, rc));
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
WaitEnd pollForEnd(int process, int woken, const WaitContext& context) {
  auto wake = context.onInterrupt([woken] { (void)eventfd_write(woken, 1); });
  pollfd watched[] = {{process, POLLIN, 0}, {woken, POLLIN, 0}};
  for (;;) {
    const int ready = poll(watched, 2, pollTimeout(context.deadline()));
    if (ready < 0 && errno != EINTR) return WaitEnd::TimedOut;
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
    if (int error = checkExecutable(std::string(name)); error != 0)
      return fail("exec: " + quoted(name) + ": " + systemMessage(error));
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
  const WaitEnd end = waitForChildEnd(*child, context);
  // Ended, or killed here when the deadline or the interruption found it running: either way it
  // is reaped, and leaves nothing behind.
  if (end != WaitEnd::Done) kill(*child, SIGKILL);
  int status = 0;
  while (waitpid(*child, &status, 0) < 0) {
    if (errno != EINTR) return fail(posixError("wait", errno));
  }
  if (end == WaitEnd::Interrupted) return fail(context.interruptionError());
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

WaitEnd waitForChildEnd(pid_t pid, const WaitContext& context) {
  if (context.interrupted()) return WaitEnd::Interrupted;
  // The process's descriptor becomes readable when it ends; watching it reaps nothing.
  // (The system call itself: glibc's <sys/pidfd.h> declares pidfd_open without C linkage.)
  const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return errno == ESRCH ? WaitEnd::Done : WaitEnd::TimedOut;
  const int woken = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const WaitEnd end = woken < 0 ? WaitEnd::TimedOut : pollForEnd(process, woken, context);
  if (woken >= 0) ::close(woken);
  ::close(process);
  return end;
}

}  // namespace pantograph

/*
 * Starts child processes with posix_spawn and gathers their output and exit status within a time
 * bound. The constructor sets up the pipe, the error file and a pidfd; firstLine() and wait() then
 * both read through readOutput(), which appends to out_. Since nothing is taken out of out_, a
 * test may call firstLine() first and still get the whole output from wait(). wait() reaps the
 * child and clears pid_, which tells the destructor that no process is left to kill.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cerrno>
#include <stdexcept>

#ifndef PANTOGRAPH_TEST_SUPPORT_DIR
#error "PANTOGRAPH_TEST_SUPPORT_DIR must name tests/support"
#endif
#ifndef WAIT_FOR_LINE_BINARY
#error "WAIT_FOR_LINE_BINARY must name the wait_for_line program"
#endif

extern char** environ;

namespace pantograph::testing_support {

std::string sandboxScript() { return std::string(PANTOGRAPH_TEST_SUPPORT_DIR) + "/sandbox.sh"; }

std::string waitForLineCommand(const std::string& file, const std::string& text, int seconds, int count) {
  std::string quoted = "'";
  // Inside single quotes the shell takes everything literally except the quote itself, so each one
  // closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return std::string(WAIT_FOR_LINE_BINARY) + " " + file + " " + quoted + " " + std::to_string(seconds) +
         (count == 1 ? "" : " " + std::to_string(count)) + "\n";
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::optional<std::vector<std::string>> environment) {
  dir_ = makeTempDir("pantograph-child");
  std::string errFile = dir_ + "/err";
  int fds[2];
  // Close-on-exec keeps the pipe's original descriptors out of the child; the copy that dup2 makes
  // on standard output stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  outFd_ = fds[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // killable as a group
  // Group 0 means a new group whose id is the child's pid, which is why kill(-pid_) reaches the
  // child and the descendants that stay in its group.
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // An environment that is given but empty starts the child with no variables at all, unlike one
  // that is not given.
  if (environment) {
    for (auto& e : *environment) cenv.push_back(e.data());
    cenv.push_back(nullptr);
  }
  int rc = posix_spawn(&pid_, cargv[0], &actions, &attributes, cargv.data(), environment ? cenv.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While this process held the write end, reading would never reach the end of the output.
  close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawn " + argv[0] + " failed");
  }
  pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));  // <sys/pidfd.h> of glibc 2.36 has no C linkage
  if (pidFd_ < 0) throw std::runtime_error("pidfd_open failed");
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (pidFd_ >= 0) close(pidFd_);
  if (outFd_ >= 0) close(outFd_);
  std::filesystem::remove_all(dir_);
}

bool ChildProcess::readOutput(int timeoutMs) {
  pollfd ready{outFd_, POLLIN, 0};
  if (poll(&ready, 1, timeoutMs) <= 0) return false;
  char buffer[4096];
  ssize_t n = read(outFd_, buffer, sizeof buffer);
  if (n <= 0) return false;
  out_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> ChildProcess::firstLine(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (out_.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left shrinks with each partial read: output without a line break after 4 s of a 10
    // s bound leaves 6 s. Zero or less must stop here, as poll takes a negative timeout to mean no
    // limit.
    if (left.count() <= 0 || !readOutput(static_cast<int>(left.count()))) return std::nullopt;
  }
  return out_.substr(0, out_.find('\n'));
}

// Reaches the child alone, not its group. Call it before wait(), which gives up the pid.
void ChildProcess::signal(int number) { kill(pid_, number); }

ProcessOutcome ChildProcess::wait(std::chrono::milliseconds bound) {
  // Standard output is drained while waiting, so a child that writes much never blocks on a
  // full pipe.
  auto deadline = std::chrono::steady_clock::now() + bound;
  bool ended = false;
  while (!ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready[2] = {{pidFd_, POLLIN, 0}, {outFd_, POLLIN, 0}};
    if (poll(ready, outFd_ >= 0 ? 2 : 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    // A hang-up also sets revents, so an event with nothing to read means the end of the output.
    // Dropping the descriptor then keeps poll from waking for it again and again.
    if (ready[1].revents != 0 && !readOutput(0)) {
      close(outFd_);  // the child closed it; what it wrote has been read
      outFd_ = -1;
    }
    // The pidfd reports the end without reaping, so the status is still there for waitpid below.
    ended = ready[0].revents != 0;
  }
  if (!ended) kill(-pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;

  ProcessOutcome outcome;
  // A child that exits with 3 gives 3; one killed at the bound gives -1.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // What is left in the pipe, without waiting for others that may still hold it open.
  if (outFd_ >= 0) {
    while (readOutput(0)) {}
  }
  outcome.out = out_;
  outcome.err = readFile(dir_ + "/err");
  return outcome;
}

ProcessOutcome runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                          std::chrono::seconds limit) {
  // The outcome holds its own copies of the output, so it outlasts the temporary, whose destructor
  // removes the directory.
  return ChildProcess(argv, environment).wait(limit);
}

}  // namespace pantograph::testing_support

#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/wait_context.hpp"

namespace pantograph {

// Finds an executable on PATH as a shell would, except that a match in a relative directory
// (an empty entry, ".", ...) is refused. A name holding "/" is used as it is.
Result<std::string> lookPath(std::string_view name);

// Cuts a command line into words at runs of white space.
std::vector<std::string> splitWords(std::string_view commandLine);

using EnvironmentOverrides = std::vector<std::pair<std::string, std::string>>;

// How a started child is set up beyond its command line.
struct ChildSetup {
  EnvironmentOverrides environment;  // replaces or adds variables of the inherited environment
  std::filesystem::path errorFile;   // its standard error, made afresh; empty: /dev/null
  bool ownProcessGroup = false;      // it leads a process group of its own, else it joins ours
  // Descriptors of ours that the child gets as its descriptors 3, 4, ... in this order. It gets
  // no other descriptor beyond its standard ones.
  std::vector<int> handedOn;
  // It is killed (SIGKILL) when the tool ends, also when the tool is killed outright.
  bool endsWithParent = false;
};

// Starts a command line as a child with standard input and output on /dev/null and returns
// its process id at once; the child is never waited for here.
Result<pid_t> startCommand(const std::string& commandLine, const ChildSetup& setup = {});

// How long a child that the run waits for may take (the exit kill, certutil): one that outlives
// it is killed.
inline constexpr std::chrono::seconds childBound{10};

// Runs a command line and waits for it within the context (see runWords).
Result<void> runCommand(const std::string& commandLine, const WaitContext& context);

// Runs the program with its arguments as words of their own (an argument may hold blanks), set
// up as `setup` says, and waits for it within the context. An exit error ("exit status N",
// "signal: killed", "... (core dumped)") carries the exit code, -1 when a signal ended the
// child. A child that is still running when the context's deadline passes is killed, which
// reads as its death by SIGKILL ("signal: killed"); one that the context's interruption finds
// running is killed too, and the interruption's error returned.
Result<void> runWords(std::vector<std::string> words, const ChildSetup& setup, const WaitContext& context);

// Where a child is: still running, ended but not yet reaped (its id and its process group then
// still are its own), or no child of ours any more.
enum class ChildState { Running, Ended, Gone };

// The child's state, without reaping it; `info` tells how it ended when it has.
ChildState peekChild(pid_t pid, siginfo_t& info);

// Whether a process is stopped (by SIGSTOP or the like). A stopped process keeps a SIGTERM
// pending; only SIGKILL ends it.
bool isStopped(pid_t pid);

// The processes of process group `group` that have not ended (zombies left out), from /proc.
std::vector<pid_t> liveGroupMembers(pid_t group);

// Waits until the process has ended (Done; also when it is gone already), the context's
// deadline passes or its interruption comes. The process need not be a child; a child is not
// reaped: one that ended keeps its id until its parent waits for it. Fails when the system
// cannot watch the process ("pidfd_open: ...", "poll: ...").
Result<WaitEnd> waitForChildEnd(pid_t pid, const WaitContext& context);

}  // namespace pantograph

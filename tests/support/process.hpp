#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "files.hpp"

namespace pantograph::testing_support {

struct ProcessOutcome {
  int status = -1;  // exit status, or -1 when a signal ended it
  std::string out;
  std::string err;
};

// A program started from a test, in a process group of its own: standard input on
// /dev/null, standard output on a pipe the test reads, standard error in a file. The
// destructor kills the group and reaps the child if the test has not waited for it.
class ChildProcess {
 public:
  // argv[0] is an absolute path. `environment` is the whole environment of the child; without
  // one it inherits this process's.
  explicit ChildProcess(std::vector<std::string> argv, std::optional<std::vector<std::string>> environment = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The first line of standard output, once it is there; nothing if none comes within `bound`.
  std::optional<std::string> firstLine(std::chrono::milliseconds bound = std::chrono::seconds(10));

  void signal(int number);

  // Waits for the end, killing the group after `bound`, and collects both output streams.
  ProcessOutcome wait(std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  // Reads what standard output holds; returns false once it has ended (or nothing came
  // within `timeout`, when it is not negative).
  bool readOutput(int timeoutMs);

  pid_t pid_ = -1;
  int pidFd_ = -1;  // readable once the child has ended
  int outFd_ = -1;
  std::string out_;
  std::string dir_;  // holds the standard error file
};

// Runs argv with the given environment (the whole environment: nothing is inherited) and
// collects both output streams. Kills the child after `limit`.
ProcessOutcome runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                          std::chrono::seconds limit = std::chrono::seconds(120));

// The sandbox wrapper: the command runs in namespaces of its own with loopback up.
std::string sandboxScript();

// A script line that waits until `file` holds a line with `text` (`count` such lines; an empty
// `text` matches any line), `seconds` at most, and then goes on either way. It wakes on the
// file's changes (tests/support/wait_for_line.cpp), not on a clock. `file` stands in the line as
// it is, so that it may name the script's variables; `text` is quoted.
std::string waitForLineCommand(const std::string& file, const std::string& text, int seconds, int count = 1);

}  // namespace pantograph::testing_support

#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace pantograph::testing_support {

struct ProcessOutcome {
  int status = -1;  // exit status, or -1 when a signal ended it
  std::string out;
  std::string err;
};

// Runs argv (argv[0] an absolute path) with the given environment (the whole environment:
// nothing is inherited), standard input on /dev/null, and collects both output streams.
// Kills the child after `limit`.
ProcessOutcome runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                          std::chrono::seconds limit = std::chrono::seconds(120));

// The sandbox wrapper: the command runs in namespaces of its own with loopback up.
std::string sandboxScript();

// A fresh temporary directory, removed by the caller (or left for inspection on failure).
std::string makeTempDir(const std::string& prefix);

// Writes an executable shell script.
void writeScript(const std::string& file, const std::string& body);

std::vector<std::string> lines(const std::string& text);

}  // namespace pantograph::testing_support

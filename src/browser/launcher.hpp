#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace pantograph {

// The browsers tried, in order; the first one found on PATH is driven.
inline constexpr std::string_view browserCandidates[] = {
    "headless_shell", "chromium", "chromium-browser", "google-chrome-beta", "google-chrome-unstable", "google-chrome-stable",
};

// The browser a run drives: its executable's name (what the exit kill names) and its
// headless command line.
struct BrowserCommand {
  std::string executable;
  std::string commandLine;
};

// Picks the browser and builds its headless command line with the debugging port. Fails with
// "chrome could not be found" when no candidate is on PATH.
Result<BrowserCommand> buildCommand(bool sandbox);

// Finds an executable on PATH as a shell would, except that a match in a relative directory
// (an empty entry, ".", ...) is refused. A name holding "/" is used as it is.
Result<std::string> lookPath(std::string_view name);

// Cuts a command line into words at runs of white space.
std::vector<std::string> splitWords(std::string_view commandLine);

using EnvironmentOverrides = std::vector<std::pair<std::string, std::string>>;

// Starts a command line as a child with standard streams on /dev/null, in our process group,
// and returns its process id at once; the child is never waited for here. `environment`
// replaces or adds variables of the inherited environment.
Result<pid_t> startCommand(const std::string& commandLine, const EnvironmentOverrides& environment = {});

// Runs a command line and waits for it. An exit error ("exit status N", "signal: killed",
// "... (core dumped)") carries the exit code, -1 when a signal ended the child.
Result<void> runCommand(const std::string& commandLine);

// The browser this run started, if any. A browser that was already running is never recorded.
struct LaunchedBrowser {
  pid_t pid = 0;                // 0: the run started no browser
  std::filesystem::path home;   // its private directory for profile, cache and temporary files
};

// Starts the browser with its profile, cache and temporary files in a fresh private
// directory, so that nothing of it outlives the run. HOME is kept so that the user's
// certificate store still applies.
Result<void> launchBrowser(const std::string& commandLine, LaunchedBrowser& launched);

// After the exit kill: waits up to `bound` for the browser the run started to end, reaps it
// and removes its private directory. When it does not end in time, the directory stays.
void releaseBrowser(LaunchedBrowser& launched, std::chrono::milliseconds bound);

}  // namespace pantograph

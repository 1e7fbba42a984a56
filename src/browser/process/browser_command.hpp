#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pantograph {

// The browsers tried, in order; the first one found on PATH is driven. Debian ships the
// headless shell as "chromium-headless-shell".
inline constexpr std::string_view browserCandidates[] = {
    "headless_shell",          "chromium",
    "chromium-browser",        "google-chrome-beta",
    "google-chrome-unstable",  "google-chrome-stable",
    "chromium-headless-shell",
};

// The exit kill's command line: pkill with the part of the executable's name that the kernel
// keeps as a process's command name (15 bytes), which is all pkill compares; "pkill" alone
// when no browser was found.
std::string exitKillCommand(std::string_view executable);

// The browser a run drives: its executable's name (what the exit kill names; empty until one
// is found) and its headless command line.
struct BrowserCommand {
  std::string executable;
  std::string commandLine;
};

// Picks the browser and builds its headless command line, with `devToolsSwitch` opening its
// DevTools interface (on the debugging port, or on its pipe) and `extra` after the common
// switches. Fails with "chrome could not be found" when no candidate is on PATH.
Result<BrowserCommand> buildCommand(bool sandbox, std::string_view devToolsSwitch, std::span<const std::string_view> extra = {});

}  // namespace pantograph

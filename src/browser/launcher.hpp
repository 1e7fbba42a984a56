#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/posix.hpp"
#include "base/wait_context.hpp"
#include "base/posix.hpp"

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

// How the run reaches the browser's DevTools interface: on the fixed debugging port, where any
// local process may reach it too, or over a pipe to a browser of the run's own, which listens
// on no port.
enum class DevToolsTransport { Port, Pipe };

// The browser a run drives: its executable's name (what the exit kill names; empty until one
// is found), its headless command line, and how the run talks to it.
struct BrowserCommand {
  std::string executable;
  std::string commandLine;
  DevToolsTransport transport = DevToolsTransport::Port;
};

// Picks the browser and builds its headless command line, with the debugging port or the
// debugging pipe. Fails with "chrome could not be found" when no candidate is on PATH.
Result<BrowserCommand> buildCommand(bool sandbox, DevToolsTransport transport = DevToolsTransport::Port);

// The browser this run started, if any. A browser that was already running is never recorded.
struct LaunchedBrowser {
  pid_t pid = 0;               // 0: the run started no browser
  std::filesystem::path home;  // its private directory for profile, cache and temporary files
  // A lock on the private directory, held for the run's whole life: a directory whose lock is
  // free was left by a run that was killed outright.
  Descriptor lock;
};

// The directory under which a browser's private directory is made: TMPDIR (/tmp when unset),
// or /tmp when TMPDIR is too long. The browser keeps a Unix socket a few levels below its
// temporary directory, and such a path may hold at most 107 bytes.
std::filesystem::path privateDirectoryBase(const char* tmpdir);

// Starts the browser with its profile, cache and temporary files in a fresh private
// directory, so that nothing of it outlives the run, and its standard error in a file there.
// The directory is locked for as long as the run lives, and the private directories that earlier
// runs of the user left (killed outright: no run holds their lock) are removed first. The
// browser is killed when the tool ends, however it ends (a wrapper script's own child, the real
// browser under Debian's headless shell, is not: a browser on its pipe ends by itself then).
// It leads a process group of its own, which holds its helper processes. HOME is kept so
// that the user's certificate store still applies, unless `trusted` holds certificates (PEM
// blocks): then HOME is the private directory, whose certificate store (made with certutil,
// each run of it bounded and ended by the context's interruption) trusts them and nothing of
// the user's, for this browser only. With the pipe transport the browser gets the two pipes of
// its DevTools connection as its descriptors 3 (requests) and 4 (replies and events), and the
// other ends are returned (close-on-exec, so that no other child holds them); with the port
// transport the returned ends are none (-1).
Result<PipeEnds> launchBrowser(const BrowserCommand& command, LaunchedBrowser& launched,
                               const std::vector<std::string>& trusted = {}, const WaitContext& context = {});

// How the browser the run started ended, when it has ended already: "browser exited with
// status N" or "browser killed by signal N (<name>)", then ": " and the last line it wrote on
// standard error, if any (its last FATAL line, when it wrote one). Empty while it runs, and when the run started none. It stays
// unreaped (and so counts for the exit kill as it did) until releaseBrowser().
std::optional<std::string> browserEnd(const LaunchedBrowser& launched);

// For a browser whose connection was lost: gives it 2 s (or until `context` ends) to end, so
// that its end can be told from a browser that froze, then says how it ended as browserEnd
// does.
std::optional<std::string> browserEndAfterLoss(const LaunchedBrowser& launched, const WaitContext& context);

// After the exit kill: waits up to `bound` for the browser the run started to end (not at all
// when it is stopped: a stopped browser never acts on the exit kill's SIGTERM), then kills
// what is left of its process group with SIGKILL (its helpers stay stopped when a stopped
// browser dies), reaps it and removes its private directory. Touches no other process.
void releaseBrowser(LaunchedBrowser& launched, std::chrono::milliseconds bound);

// The end of the run's browser, in the run's finish: over the port the exit kill (pkill with
// the browser's name, whatever started it: its DEBUG line, and its failure's lines), then the
// release of the browser the run started. A browser of the run's own, on its pipe, has closed
// when its connection did and needs no kill by name: only the release. Every wait here is
// bounded, and none ends on the run's interruption, which has come already when a signal ended
// the run.
void endBrowser(const BrowserCommand& browser, LaunchedBrowser& launched);

// For the second signal, which ends the process at once: kills the browser the run started (its
// process group, while its leader is not reaped) and removes its private directory, within a
// short bound, from any thread. Safe beside a release under way on another thread, and never a
// process group whose id the system may have given to others since.
void killStartedBrowserNow();

// Removes the private directories below `base` that runs of this user left without a browser
// to hold them: those whose lock is free. Logs each at DEBUG.
void removeAbandonedDirectories(const std::filesystem::path& base);

}  // namespace pantograph

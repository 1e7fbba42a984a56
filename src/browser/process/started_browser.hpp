#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/last_rites.hpp"
#include "base/posix.hpp"
#include "base/wait_context.hpp"
#include "browser/process/browser_command.hpp"
#include "browser/process/private_directory.hpp"

namespace pantograph {

// The browser process a run started, with what belongs to it: its private directory (profile,
// cache, temporary files and standard error), locked for the run's whole life, and the second
// signal's kill, registered while it lives. A browser that was already running is never one.
//
// The run's main thread starts, asks and releases it; the second signal's kill may come on the
// signal watcher's thread at any time and is safe beside a release under way.
class StartedBrowser {
 public:
  StartedBrowser() = default;
  ~StartedBrowser();
  StartedBrowser(const StartedBrowser&) = delete;
  StartedBrowser& operator=(const StartedBrowser&) = delete;

  // Starts the browser with its profile, cache and temporary files in a fresh private directory,
  // so that nothing of it outlives the run, and its standard error in a file there. The private
  // directories that earlier runs of the user left (killed outright: no run holds their lock) are
  // removed first. The browser is killed when the tool ends, however it ends (a wrapper script's
  // own child, the real browser under Debian's headless shell, is not: a browser on its pipe ends
  // by itself then). It leads a process group of its own, which holds its helper processes. HOME
  // is kept so that the user's certificate store still applies, unless `trusted` holds
  // certificates (PEM blocks): then HOME is the private directory, whose certificate store (made
  // with certutil, each run of it bounded and ended by the context's interruption) trusts them and
  // nothing of the user's, for this browser only. With `devToolsPipe` the browser gets the two
  // pipes of its DevTools connection as its descriptors 3 (requests) and 4 (replies and events),
  // and the other ends are returned (close-on-exec, so that no other child holds them); without,
  // the returned ends are none (-1).
  Result<PipeEnds> start(const BrowserCommand& command, bool devToolsPipe, const std::vector<std::string>& trusted,
                         const WaitContext& context);

  // Whether a browser was started and not yet released.
  bool started() const;
  // Its process id (0 when none runs) and its private directory (empty when it has none).
  pid_t pid() const;
  std::filesystem::path home() const;

  // How the browser ended, when it has ended already: "browser exited with status N" or "browser
  // killed by signal N (<name>)", then ": " and the last line it wrote on standard error, if any
  // (its last FATAL line, when it wrote one). Empty while it runs, and when none was started. It
  // stays unreaped (and so counts for the exit kill as it did) until release().
  std::optional<std::string> ended() const;

  // For a browser whose connection was lost: gives it 2 s (or until `context` ends) to end, so
  // that its end can be told from a browser that froze, then says how it ended as ended() does.
  std::optional<std::string> endedAfterLoss(const WaitContext& context) const;

  // Waits up to `bound` for the browser to end (not at all when it is stopped: a stopped browser
  // never acts on a SIGTERM), then kills what is left of its process group with SIGKILL (its
  // helpers stay stopped when a stopped browser dies), reaps it and removes its private
  // directory. Touches no other process.
  void release(std::chrono::milliseconds bound);

 private:
  // The second signal's kill: the process group (while its leader is not reaped), the process
  // through its descriptor (which never names another), and the private directory, within a
  // short bound.
  void killNow();

  mutable std::mutex mutex_;
  pid_t pid_ = 0;               // guarded by mutex_; 0 once reaped
  Descriptor process_;          // guarded by mutex_
  PrivateDirectory directory_;  // its home, guarded by mutex_
  LastRite rite_;               // main thread only
};

}  // namespace pantograph

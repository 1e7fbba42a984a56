#include "browser/launcher.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/logger.hpp"
#include "base/posix.hpp"
#include "base/wait_context.hpp"
#include "browser/certificate_store.hpp"
#include "browser/child_process.hpp"
#include "browser/devtools_tables.hpp"
#include "browser/private_browser_switches.hpp"

namespace pantograph {

namespace {

// A private directory, its browser's temporary directory below it, and the file that takes
// the browser's standard error. A directory is made under a name of its own and locked before
// it takes its final name, so that no run finds it unlocked.
constexpr std::string_view privateDirectoryPrefix = "pantograph-browser-";
constexpr std::string_view privateDirectoryPattern = "pantograph-browser-XXXXXX";
constexpr std::string_view unlockedDirectoryPrefix = "pantograph-making-";
constexpr std::string_view browserTmpName = "tmp";
constexpr std::string_view browserErrorName = "browser-stderr";

// The longest path of a Unix socket, and where the browser keeps its singleton socket below
// its temporary directory (Chromium's name; the other browsers' are shorter).
constexpr std::size_t socketPathMax = 107;
constexpr std::string_view socketBelowTmp = "/org.chromium.Chromium.XXXXXX/SingletonSocket";

// How long releaseBrowser() waits for the browser to be reaped once it has been killed, and how
// long the second signal's kill waits for it to end.
constexpr std::chrono::seconds reapBound{5};
constexpr std::chrono::seconds killNowBound{2};

// The browser the run started, as the second signal's kill finds it: its leader while it is not
// reaped (its process group's id is then its own), a descriptor of the process (which never
// names another), and its private directory.
struct Started {
  std::mutex mutex;
  pid_t pid = 0;               // guarded by mutex
  Descriptor process;          // guarded by mutex
  std::filesystem::path home;  // guarded by mutex
};

Started& started() {
  static Started record;
  return record;
}
// How long the finish waits for the browser it started to end after the exit kill (or, on its
// pipe, after its connection closed it).
constexpr std::chrono::seconds browserEndBound{5};
// How long a browser whose connection was lost is given to end.
constexpr std::chrono::seconds endAfterLossBound{2};
// The lowest descriptor number that the browser's ends of its pipes are kept at until they are
// handed on as its descriptors 3 and 4, so that handing one on never overwrites the other.
constexpr int handedOnFloor = 10;

// What a browser said last on standard error, read from the last few kilobytes of the file
// that took it: its last line that is not blank, or rather its last FATAL line when it wrote
// one (after an abort the crash handler adds lines of its own that tell nothing).
std::string lastWords(const std::filesystem::path& file) {
  const std::string text = readFileTail(file, 8192).value_or("");
  std::string last, fatal;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.empty()) continue;
    if (line.find(":FATAL:") != std::string::npos) fatal = line;
    last = std::move(line);
  }
  return fatal.empty() ? last : fatal;
}

}  // namespace

Result<BrowserCommand> buildCommand(bool sandbox, DevToolsTransport transport) {
  log.debug("Detected Operating System: linux");
  std::string_view found;
  for (std::string_view candidate : browserCandidates) {
    if (lookPath(candidate)) {
      found = candidate;
      break;
    }
  }
  if (found.empty()) return fail("chrome could not be found");

  std::string command(found);
  // The headless shell is headless by itself and runs without its sandbox.
  if (found == "headless_shell" || found == "chromium-headless-shell") {
    command += " --no-sandbox";
  } else {
    command += " --headless=new";
    if (!sandbox) command += " --no-sandbox";
  }
  command += " --bwsi --disable-setuid-sandbox ";
  if (transport == DevToolsTransport::Pipe) {
    command += devtools::pipeSwitch;
  } else {
    command += devtools::portSwitch;
    command += devtools::debugPort;
  }
  command += " --hide-scrollbars --disable-extensions --disable-gpu";
  // A browser of the run's own does without background work that the one on the port keeps.
  if (transport == DevToolsTransport::Pipe) {
    for (std::string_view extra : privateBrowserSwitches) {
      command += ' ';
      command += extra;
    }
  }
  log.debug("[DEBUG] Build command: " + command);
  return BrowserCommand{std::string(found), command, transport};
}

std::string exitKillCommand(std::string_view executable) {
  constexpr std::size_t commandNameMax = 15;
  return "pkill " + std::string(executable.substr(0, commandNameMax));
}

std::filesystem::path privateDirectoryBase(const char* tmpdir) {
  std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::size_t socketPath =
      base.size() + 1 + privateDirectoryPattern.size() + 1 + browserTmpName.size() + socketBelowTmp.size();
  if (socketPath > socketPathMax) return "/tmp";
  return base;
}

namespace {

// Removes a directory and all below it, links not followed. Others may take entries away
// meanwhile (the browser's processes as they end, a release on another thread), which is no
// failure here; the tree is gone over again while it is still there (a few passes at most).
void removeTree(const std::filesystem::path& tree) {
  auto removeEntry = [](const char* path, const struct stat*, int, FTW*) {
    (void)::remove(path);
    return 0;
  };
  for (int pass = 0; pass < 20 && ::access(tree.c_str(), F_OK) == 0; ++pass) {
    (void)nftw(tree.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

// A fresh private directory below `base`, locked: made under a name that no run sweeps, locked,
// then given its final name.
Result<std::pair<std::filesystem::path, Descriptor>> makeLockedDirectory(const std::filesystem::path& base) {
  std::string making = (base / unlockedDirectoryPrefix).string() + "XXXXXX";
  if (mkdtemp(making.data()) == nullptr) return fail(posixError("mkdtemp " + making, errno));
  Descriptor lock(::open(making.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock || flock(lock.get(), LOCK_EX) != 0) {
    const int error = errno;
    ::rmdir(making.c_str());
    return fail(posixError("lock " + making, error));
  }
  const std::string home = (base / privateDirectoryPrefix).string() +
                           making.substr(making.size() - (privateDirectoryPattern.size() - privateDirectoryPrefix.size()));
  if (::rename(making.c_str(), home.c_str()) != 0) {
    const int error = errno;
    ::rmdir(making.c_str());
    return fail(posixError("rename " + making, error));
  }
  return std::pair{std::filesystem::path(home), std::move(lock)};
}

// The two pipes of a browser's DevTools connection: the browser's ends, kept apart from the
// low descriptor numbers they are handed on as, and ours.
struct DevToolsPipes {
  Descriptor browserReads, browserWrites;
  Descriptor weRead, weWrite;
};

Result<DevToolsPipes> makeDevToolsPipes() {
  int requests[2], replies[2];
  if (pipe2(requests, O_CLOEXEC) != 0) return fail(posixError("pipe", errno));
  Descriptor requestsIn(requests[0]), requestsOut(requests[1]);
  if (pipe2(replies, O_CLOEXEC) != 0) return fail(posixError("pipe", errno));
  Descriptor repliesIn(replies[0]), repliesOut(replies[1]);
  Descriptor browserReads(fcntl(requestsIn.get(), F_DUPFD_CLOEXEC, handedOnFloor));
  Descriptor browserWrites(fcntl(repliesOut.get(), F_DUPFD_CLOEXEC, handedOnFloor));
  if (!browserReads || !browserWrites) return fail(posixError("fcntl", errno));
  return DevToolsPipes{std::move(browserReads), std::move(browserWrites), std::move(repliesIn), std::move(requestsOut)};
}

}  // namespace

Result<PipeEnds> launchBrowser(const BrowserCommand& command, LaunchedBrowser& launched, const std::vector<std::string>& trusted,
                               const WaitContext& context) {
  const std::filesystem::path base = privateDirectoryBase(std::getenv("TMPDIR"));
  removeAbandonedDirectories(base);
  auto made = makeLockedDirectory(base);
  if (!made) return fail(made.error());
  std::filesystem::path home = made->first;
  launched.lock = std::move(made->second);
  {
    std::lock_guard lock(started().mutex);
    started().home = home;
  }
  std::error_code ignored;
  for (std::string_view sub : {std::string_view("config"), std::string_view("cache"), browserTmpName}) {
    std::filesystem::create_directory(home / sub, ignored);
  }
  auto failed = [&](const Error& error) {
    {
      std::lock_guard lock(started().mutex);
      started().home.clear();
    }
    removeTree(home);
    launched.lock.reset();
    return fail(error);
  };

  ChildSetup setup{.environment = {{"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"XDG_CACHE_HOME", (home / "cache").string()},
                                   {"TMPDIR", (home / browserTmpName).string()}},
                   .errorFile = home / browserErrorName,
                   .ownProcessGroup = true,
                   .endsWithParent = true};
  if (!trusted.empty()) {
    if (auto store = makeCertificateStore(home, trusted, context); !store) {
      return failed(store.error().is(ErrorKind::Interrupted) ? store.error() : store.error().wrap("-ca"));
    }
    setup.environment.emplace_back("HOME", home.string());
  }
  std::optional<DevToolsPipes> pipes;
  if (command.transport == DevToolsTransport::Pipe) {
    auto made = makeDevToolsPipes();
    if (!made) return failed(made.error());
    pipes = std::move(*made);
    setup.handedOn = {pipes->browserReads.get(), pipes->browserWrites.get()};
  }
  auto pid = startCommand(command.commandLine, setup);
  if (!pid) return failed(pid.error());
  launched.pid = *pid;
  launched.home = home;
  {
    std::lock_guard lock(started().mutex);
    started().pid = *pid;
    started().process = Descriptor(static_cast<int>(syscall(SYS_pidfd_open, *pid, 0)));
  }
  // The browser's ends are the browser's alone now: once it ends, ours read the end.
  if (!pipes) return PipeEnds{};
  return PipeEnds{pipes->weRead.release(), pipes->weWrite.release()};
}

std::optional<std::string> browserEnd(const LaunchedBrowser& launched) {
  if (launched.pid == 0) return std::nullopt;
  siginfo_t info;
  if (peekChild(launched.pid, info) != ChildState::Ended) return std::nullopt;
  std::string text = info.si_code == CLD_EXITED ? "browser exited with status " + std::to_string(info.si_status)
                                                : "browser killed by signal " + std::to_string(info.si_status) + " (" +
                                                      signalDescription(info.si_status) + ")";
  if (std::string line = lastWords(launched.home / browserErrorName); !line.empty()) text += ": " + line;
  return text;
}

std::optional<std::string> browserEndAfterLoss(const LaunchedBrowser& launched, const WaitContext& context) {
  if (launched.pid == 0) return std::nullopt;
  (void)waitForChildEnd(launched.pid, context.within(endAfterLossBound));
  return browserEnd(launched);
}

void releaseBrowser(LaunchedBrowser& launched, std::chrono::milliseconds bound) {
  if (launched.pid == 0) return;
  const pid_t pid = launched.pid;
  siginfo_t info;
  ChildState state = peekChild(pid, info);
  // A stopped browser will not end by itself: no use waiting for it. Asked once, before the
  // wait: a browser that is stopped while it is waited for costs the whole bound. The release
  // runs in the finish, after an interruption too, so the interruption does not cut it short.
  if (state == ChildState::Running && !isStopped(pid)) {
    (void)waitForChildEnd(pid, WaitContext().within(bound));
    state = peekChild(pid, info);
  }
  if (state == ChildState::Running) log.debug("[DEBUG] Browser did not end after the exit kill: killing it");
  if (state != ChildState::Gone) {
    // Unreaped, the browser still holds its id, so its process group is its own: the browser
    // and the helpers it started, which a frozen browser leaves stopped when it dies, and the
    // real browser under a wrapper script that ended first.
    const WaitContext reaping = WaitContext().within(reapBound);
    std::vector<pid_t> helpers;
    if (getpgid(pid) == pid) {
      helpers = liveGroupMembers(pid);
      kill(-pid, SIGKILL);
    }
    (void)waitForChildEnd(pid, reaping);
    {
      // Reaped, its id may go to another process: the second signal's kill no longer names it.
      std::lock_guard lock(started().mutex);
      (void)waitpid(pid, nullptr, WNOHANG);
      started().pid = 0;
    }
    // Killed, they still take a moment to end: the run leaves no browser process behind.
    for (pid_t helper : helpers) (void)waitForChildEnd(helper, reaping);
  }
  // Removed before it is forgotten: a second signal that comes meanwhile removes it too.
  removeTree(launched.home);
  {
    std::lock_guard lock(started().mutex);
    started().pid = 0;
    started().process.reset();
    started().home.clear();
  }
  launched = {};
}

void endBrowser(const BrowserCommand& browser, LaunchedBrowser& launched) {
  if (browser.transport == DevToolsTransport::Port) {
    const std::string kill = exitKillCommand(browser.executable);
    log.debug("[DEBUG] Executing: " + kill);
    if (auto killed = runCommand(kill, WaitContext().within(childBound)); !killed) {
      log.error("[ERROR] could not execute command >", kill, "< | ", killed.error().text());
      if (auto code = killed.error().exitCode()) log.error("[ERROR] exit code: >", *code, "<");
    }
  }
  releaseBrowser(launched, browserEndBound);
}

void killStartedBrowserNow() {
  Descriptor process;
  std::filesystem::path home;
  {
    std::lock_guard lock(started().mutex);
    // Not reaped, the leader's id is still its group's: the browser and its helpers.
    if (started().pid != 0) kill(-started().pid, SIGKILL);
    if (started().process) syscall(SYS_pidfd_send_signal, started().process.get(), SIGKILL, nullptr, 0);
    process = Descriptor(started().process ? ::dup(started().process.get()) : -1);
    home = started().home;
  }
  if (process) {
    pollfd ended{process.get(), POLLIN, 0};
    (void)poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(killNowBound).count()));
  }
  if (!home.empty()) removeTree(home);
}

void removeAbandonedDirectories(const std::filesystem::path& base) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(privateDirectoryPrefix)) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) continue;
    Descriptor lock(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Held: a run still drives its browser.
    if (!lock || flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    removeTree(entry.path());
    log.debug("[DEBUG] Removed the private directory of a run that was killed: " + entry.path().string());
  }
}

}  // namespace pantograph

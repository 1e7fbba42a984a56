#include "browser/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/logger.hpp"
#include "base/posix.hpp"
#include "base/wait_context.hpp"
#include "browser/certificate_store.hpp"
#include "browser/child_process.hpp"
#include "browser/devtools_tables.hpp"

namespace pantograph {

namespace {

// A private directory, its browser's temporary directory below it, and the file that takes
// the browser's standard error.
constexpr std::string_view privateDirectoryPattern = "pantograph-browser-XXXXXX";
constexpr std::string_view browserTmpName = "tmp";
constexpr std::string_view browserErrorName = "browser-stderr";

// The longest path of a Unix socket, and where the browser keeps its singleton socket below
// its temporary directory (Chromium's name; the other browsers' are shorter).
constexpr std::size_t socketPathMax = 107;
constexpr std::string_view socketBelowTmp = "/org.chromium.Chromium.XXXXXX/SingletonSocket";

// How long releaseBrowser() waits for the browser to be reaped once it has been killed.
constexpr std::chrono::seconds reapBound{5};
// How long the finish waits for the browser it started to end after the exit kill (or, on its
// pipe, after its connection closed it).
constexpr std::chrono::seconds browserEndBound{5};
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
  std::string pattern = (privateDirectoryBase(std::getenv("TMPDIR")) / privateDirectoryPattern).string();
  if (mkdtemp(pattern.data()) == nullptr) return fail(posixError("mkdtemp " + pattern, errno));
  std::filesystem::path home = pattern;
  std::error_code ignored;
  for (std::string_view sub : {std::string_view("config"), std::string_view("cache"), browserTmpName}) {
    std::filesystem::create_directory(home / sub, ignored);
  }
  auto failed = [&](const Error& error) {
    std::filesystem::remove_all(home, ignored);
    return fail(error);
  };

  ChildSetup setup{.environment = {{"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"XDG_CACHE_HOME", (home / "cache").string()},
                                   {"TMPDIR", (home / browserTmpName).string()}},
                   .errorFile = home / browserErrorName,
                   .ownProcessGroup = true};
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
    (void)waitpid(pid, nullptr, WNOHANG);
    // Killed, they still take a moment to end: the run leaves no browser process behind.
    for (pid_t helper : helpers) (void)waitForChildEnd(helper, reaping);
  }
  std::error_code ignored;
  std::filesystem::remove_all(launched.home, ignored);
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

}  // namespace pantograph

#include "browser/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "base/browser_globals.hpp"
#include "base/logger.hpp"

extern char** environ;

namespace pantograph {

namespace {

// An entry that is not a directory and that we may execute.
int checkExecutable(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::vector<std::string> environmentWith(const EnvironmentOverrides& overrides) {
  std::map<std::string, std::string> replaced(overrides.begin(), overrides.end());
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (replaced.contains(std::string(entry.substr(0, entry.find('='))))) continue;
    entries.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

Result<pid_t> spawnChild(const std::string& commandLine, const ChildSetup& setup) {
  std::vector<std::string> words = splitWords(commandLine);
  if (words.empty()) return fail("empty command line: nothing to run");
  auto program = lookPath(words[0]);
  if (!program) return fail(program.error());

  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> envEntries = environmentWith(setup.environment);
  std::vector<char*> envp;
  for (std::string& entry : envEntries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (setup.errorFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, setup.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // The run blocks the signals it finishes on; a child starts with none blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (setup.ownProcessGroup) {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return fail("fork/exec " + *program + ": " + systemMessage(rc));
  return pid;
}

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

// What a browser said last on standard error, read from the last few kilobytes of the file
// that took it: its last line that is not blank, or rather its last FATAL line when it wrote
// one (after an abort the crash handler adds lines of its own that tell nothing).
std::string lastWords(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  const std::streamoff tail = std::min<std::streamoff>(size, 8192);
  std::string text(static_cast<std::size_t>(tail), '\0');
  in.seekg(size - tail);
  in.read(text.data(), tail);
  text.resize(static_cast<std::size_t>(in.gcount()));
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

// Where the browser the run started is: still running, ended but not yet reaped (its id and
// its process group then still are its own), or no child of ours any more.
enum class ChildState { Running, Ended, Gone };

ChildState peekChild(pid_t pid, siginfo_t& info) {
  info = {};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return ChildState::Gone;
  return info.si_pid == pid ? ChildState::Ended : ChildState::Running;
}

// Whether a process is stopped (by SIGSTOP or the like): the state that follows its command
// name in /proc/<pid>/stat. A stopped process keeps a SIGTERM pending; only SIGKILL ends it.
bool isStopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'T' || stat[close + 2] == 't');
}

}  // namespace

std::vector<std::string> splitWords(std::string_view commandLine) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < commandLine.size()) {
    while (at < commandLine.size() && std::isspace(static_cast<unsigned char>(commandLine[at]))) ++at;
    std::size_t start = at;
    while (at < commandLine.size() && !std::isspace(static_cast<unsigned char>(commandLine[at]))) ++at;
    if (at > start) words.emplace_back(commandLine.substr(start, at - start));
  }
  return words;
}

Result<std::string> lookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    if (int error = checkExecutable(std::string(name)); error != 0)
      return fail("exec: " + quoted(name) + ": " + systemMessage(error));
    return std::string(name);
  }
  const char* pathVariable = std::getenv("PATH");
  std::string_view path = pathVariable != nullptr ? pathVariable : "";
  std::size_t at = 0;
  while (pathVariable != nullptr && at <= path.size()) {
    std::size_t end = path.find(':', at);
    if (end == std::string_view::npos) end = path.size();
    std::string directory(path.substr(at, end - at));
    at = end + 1;
    if (directory.empty()) directory = ".";
    std::string candidate = directory + "/" + std::string(name);
    if (checkExecutable(candidate) != 0) continue;
    if (directory[0] != '/') {
      return fail("exec: " + quoted(name) + ": cannot run executable found relative to current directory");
    }
    return candidate;
  }
  return fail("exec: " + quoted(name) + ": executable file not found in $PATH");
}

Result<BrowserCommand> buildCommand(bool sandbox) {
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
  if (found == "headless_shell") {
    command += " --no-sandbox";
  } else {
    command += " --headless=new";
    if (!sandbox) command += " --no-sandbox";
  }
  command += " --bwsi --disable-setuid-sandbox --remote-debugging-port=";
  command += debugPort;
  command += " --hide-scrollbars --disable-extensions --disable-gpu";
  log.debug("[DEBUG] Build command: " + command);
  return BrowserCommand{std::string(found), command};
}

Result<pid_t> startCommand(const std::string& commandLine, const ChildSetup& setup) { return spawnChild(commandLine, setup); }

Result<void> runCommand(const std::string& commandLine) {
  auto child = spawnChild(commandLine, {});
  if (!child) return fail(child.error());
  int status = 0;
  while (waitpid(*child, &status, 0) < 0) {
    if (errno != EINTR) return fail("wait: " + systemMessage(errno));
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return std::unexpected(Error::exit("exit status " + std::to_string(code), code));
  }
  std::string text = "signal: " + signalDescription(WTERMSIG(status));
  if (WCOREDUMP(status)) text += " (core dumped)";
  return std::unexpected(Error::exit(text, -1));
}

std::filesystem::path privateDirectoryBase(const char* tmpdir) {
  std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::size_t socketPath =
      base.size() + 1 + privateDirectoryPattern.size() + 1 + browserTmpName.size() + socketBelowTmp.size();
  if (socketPath > socketPathMax) return "/tmp";
  return base;
}

Result<void> launchBrowser(const std::string& commandLine, LaunchedBrowser& launched) {
  std::string pattern = (privateDirectoryBase(std::getenv("TMPDIR")) / privateDirectoryPattern).string();
  if (mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp " + pattern + ": " + systemMessage(errno));
  std::filesystem::path home = pattern;
  std::error_code ignored;
  for (std::string_view sub : {std::string_view("config"), std::string_view("cache"), browserTmpName}) {
    std::filesystem::create_directory(home / sub, ignored);
  }

  ChildSetup setup{.environment = {{"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"XDG_CACHE_HOME", (home / "cache").string()},
                                   {"TMPDIR", (home / browserTmpName).string()}},
                   .errorFile = home / browserErrorName,
                   .ownProcessGroup = true};
  auto pid = startCommand(commandLine, setup);
  if (!pid) {
    std::filesystem::remove_all(home, ignored);
    return fail(pid.error());
  }
  launched.pid = *pid;
  launched.home = home;
  return {};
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
  const auto deadline = std::chrono::steady_clock::now() + bound;
  siginfo_t info;
  ChildState state = peekChild(pid, info);
  // A stopped browser will not end by itself: no use waiting for it.
  while (state == ChildState::Running && std::chrono::steady_clock::now() < deadline && !isStopped(pid)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state = peekChild(pid, info);
  }
  if (state == ChildState::Running) log.debug("[DEBUG] Browser did not end after the exit kill: killing it");
  if (state != ChildState::Gone) {
    // Unreaped, the browser still holds its id, so its process group is its own: the browser
    // and the helpers it started, which a frozen browser leaves stopped when it dies.
    if (getpgid(pid) == pid) kill(-pid, SIGKILL);
    const auto reapDeadline = std::chrono::steady_clock::now() + reapBound;
    while (waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < reapDeadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(launched.home, ignored);
  launched = {};
}

}  // namespace pantograph

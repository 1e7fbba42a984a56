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

Result<pid_t> spawnChild(const std::string& commandLine, const EnvironmentOverrides& environment) {
  std::vector<std::string> words = splitWords(commandLine);
  if (words.empty()) return fail("empty command line: nothing to run");
  auto program = lookPath(words[0]);
  if (!program) return fail(program.error());

  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> envEntries = environmentWith(environment);
  std::vector<char*> envp;
  for (std::string& entry : envEntries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The run blocks the signals it finishes on; a child starts with none blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return fail("fork/exec " + *program + ": " + systemMessage(rc));
  return pid;
}

std::string signalName(int signal) {
  const char* description = strsignal(signal);
  return description != nullptr ? lowerCase(description) : "signal " + std::to_string(signal);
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
    if (int error = checkExecutable(std::string(name)); error != 0) return fail("exec: " + quoted(name) + ": " + systemMessage(error));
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

Result<pid_t> startCommand(const std::string& commandLine, const EnvironmentOverrides& environment) {
  return spawnChild(commandLine, environment);
}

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
  std::string text = "signal: " + signalName(WTERMSIG(status));
  if (WCOREDUMP(status)) text += " (core dumped)";
  return std::unexpected(Error::exit(text, -1));
}

Result<void> launchBrowser(const std::string& commandLine, LaunchedBrowser& launched) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pantograph-browser-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp " + pattern + ": " + systemMessage(errno));
  std::filesystem::path home = pattern;
  std::error_code ignored;
  for (const char* sub : {"config", "cache", "tmp"}) std::filesystem::create_directory(home / sub, ignored);

  auto pid = startCommand(commandLine, {{"XDG_CONFIG_HOME", (home / "config").string()},
                                        {"XDG_CACHE_HOME", (home / "cache").string()},
                                        {"TMPDIR", (home / "tmp").string()}});
  if (!pid) {
    std::filesystem::remove_all(home, ignored);
    return fail(pid.error());
  }
  launched.pid = *pid;
  launched.home = home;
  return {};
}

void releaseBrowser(LaunchedBrowser& launched, std::chrono::milliseconds bound) {
  if (launched.pid == 0) return;
  auto deadline = std::chrono::steady_clock::now() + bound;
  bool ended = false;
  while (true) {
    int status = 0;
    pid_t rc = waitpid(launched.pid, &status, WNOHANG);
    if (rc == launched.pid || (rc < 0 && errno == ECHILD)) {
      ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    log.debug("[DEBUG] Browser still running; leaving its files in " + launched.home.string());
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(launched.home, ignored);
  launched = {};
}

}  // namespace pantograph

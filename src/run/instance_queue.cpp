#include "run/instance_queue.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "base/logger.hpp"

namespace pantograph {

namespace {

constexpr std::string_view programName = "pantograph";

// The kernel command name: the text between the first "(" and the next ")" of the stat file.
bool commandName(const std::filesystem::path& statFile, std::string& name) {
  std::ifstream in(statFile, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return false;
  auto open = content.find('(');
  if (open == std::string::npos) return false;
  auto close = content.find(')', open + 1);
  if (close == std::string::npos) return false;
  name = content.substr(open + 1, close - open - 1);
  return true;
}

bool isProcessId(const char* entry, pid_t& pid) {
  if (!std::isdigit(static_cast<unsigned char>(entry[0]))) return false;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(entry, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0) return false;
  pid = static_cast<pid_t>(value);
  return true;
}

}  // namespace

Result<std::vector<pid_t>> otherCopies(const std::filesystem::path& procRoot, pid_t ownPid) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(procRoot.c_str()), closedir);
  if (!dir) return fail("open " + procRoot.string() + ": " + systemMessage(errno));
  std::vector<pid_t> copies;
  while (true) {
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail("readdirent " + procRoot.string() + ": " + systemMessage(errno));
      break;
    }
    pid_t pid = 0;
    std::string name;
    if (!isProcessId(entry->d_name, pid) || pid == ownPid) continue;
    if (!commandName(procRoot / entry->d_name / "stat", name)) continue;
    if (name == programName) copies.push_back(pid);
  }
  std::ranges::sort(copies);
  return copies;
}

Result<void> waitToBeNext(const std::filesystem::path& procRoot, std::chrono::milliseconds pause) {
  const pid_t own = getpid();
  while (true) {
    auto copies = otherCopies(procRoot, own);
    if (!copies) return fail(copies.error().wrap("[ERROR] could not fetch process list"));
    if (copies->empty() || own < copies->front()) return {};
    log.debug("[DEBUG] found other pantograph process - waiting to exit");
    std::this_thread::sleep_for(pause);
  }
}

Result<void> waitToBeNext() { return waitToBeNext("/proc", std::chrono::seconds(3)); }

}  // namespace pantograph

/*
 * Reads files and /proc through plain system calls and hands errno back as a value. File reads end
 * in readDescriptor(), with a Descriptor closing the file on every return; the two stat parsers
 * work on text alone, and processStat() joins reading and parsing.
 */
#include "base/posix.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace pantograph {

std::expected<std::string, int> readDescriptor(int fd, bool firstLine, std::size_t limit) {
  std::string content;
  char buffer[4096];
  while (true) {
    // A byte at a time for the first line: nothing after it is taken from a shared input. One
    // byte past the limit tells a content of exactly `limit` bytes from a longer one.
    const std::size_t room = limit - content.size() + 1;
    // With a limit of 10 and 10 bytes held, room is 1: a read of 0 returns the content, a read of
    // 1 makes 11 and fails with EFBIG. The default limit is one below the maximum so that the + 1
    // cannot wrap to 0.
    const ssize_t got = ::read(fd, buffer, firstLine ? 1 : std::min(sizeof buffer, room));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
    if (firstLine && content.back() == '\n') return content;
    if (content.size() > limit) return std::unexpected(EFBIG);
  }
}

std::expected<std::string, int> readFile(const std::filesystem::path& file, bool firstLine, std::size_t limit) {
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return readDescriptor(fd.get(), firstLine, limit);
}

std::expected<std::string, int> readFileTail(const std::filesystem::path& file, std::size_t bytes) {
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return std::unexpected(errno);
  // For the last 30 bytes, a file of 100 is read from offset 70 and one of 20 from 0.
  const off_t from = end > static_cast<off_t>(bytes) ? end - static_cast<off_t>(bytes) : 0;
  if (::lseek(fd.get(), from, SEEK_SET) < 0) return std::unexpected(errno);
  return readDescriptor(fd.get());
}

Result<std::vector<pid_t>> listProcesses(const std::filesystem::path& procRoot) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(procRoot.c_str()), closedir);
  if (!dir) return fail(posixError("open " + procRoot.string(), errno));
  std::vector<pid_t> pids;
  while (true) {
    // readdir() returns null both at the end and on failure; only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(posixError("readdirent " + procRoot.string(), errno));
      return pids;
    }
    // strtol() would also accept leading blanks or a sign, so the first character must be a digit.
    // The check after it drops names such as "12ab", and 0.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (errno == 0 && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
}

std::optional<ProcessStat> parseProcessStat(std::string_view stat) {
  // From "42 (a) b) S 1 42" the last ")" leaves " S 1 42": state S, parent 1, group 42.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string rest(stat.substr(close + 1));
  ProcessStat parsed;
  long parent = 0, group = 0;
  if (std::sscanf(rest.c_str(), " %c %ld %ld", &parsed.state, &parent, &group) != 3) return std::nullopt;
  parsed.parent = static_cast<pid_t>(parent);
  parsed.group = static_cast<pid_t>(group);
  return parsed;
}

std::optional<ProcessStat> processStat(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  return parseProcessStat(*stat);
}

std::optional<std::string> commandNameToFirstParenthesis(std::string_view stat) {
  const std::size_t open = stat.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  // Unlike parseProcessStat(), this stops at the first ")": "42 (a) b) S" gives "a".
  const std::size_t close = stat.find(')', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(stat.substr(open + 1, close - open - 1));
}

}  // namespace pantograph

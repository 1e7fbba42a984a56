#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

// The few things of the operating system that the tool reads and holds itself: descriptors,
// files read with plain system calls, the process list of /proc and its stat files.
namespace pantograph {

// A file descriptor that is closed when it goes out of scope; movable, not copyable.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Our ends of a browser's own DevTools pipe: read from `fromBrowser`, write to `toBrowser`.
struct PipeEnds {
  int fromBrowser = -1;
  int toBrowser = -1;
};

// A failed system call as the operator reads it: "<context>: <the system's description of
// errno, in lower case>", as in "open /tmp/x.png: permission denied".
inline Error posixError(std::string_view context, int error) { return Error(std::string(context) + ": " + systemMessage(error)); }

// What `fd` gives until its end, or with `firstLine` only up to and with the first line feed,
// read with plain system calls; the errno of a failed read. More than `limit` bytes (a first
// line longer than that, its line feed included) fail with EFBIG once the byte past the limit
// is read: an endless input (/dev/zero) or a huge one costs no more than the limit. The default
// is no limit.
std::expected<std::string, int> readDescriptor(int fd, bool firstLine = false,
                                               std::size_t limit = std::numeric_limits<std::size_t>::max() - 1);

// The same of a file; the errno of a failed open or read. Meant also for the kernel's files
// under /proc, whose reads fail when the process ends in between (the standard streams throw
// from inside an iterator on such a failure).
std::expected<std::string, int> readFile(const std::filesystem::path& file, bool firstLine = false,
                                         std::size_t limit = std::numeric_limits<std::size_t>::max() - 1);

// The last `bytes` bytes of a file (all of a shorter one); the errno of a failed open or read.
std::expected<std::string, int> readFileTail(const std::filesystem::path& file, std::size_t bytes);

// The ids of the processes listed in `procRoot` (every entry whose name is a decimal number), in
// the directory's order. Fails with "open <root>: ..." or "readdirent <root>: ...".
Result<std::vector<pid_t>> listProcesses(const std::filesystem::path& procRoot = "/proc");

// What the tool reads of /proc/<pid>/stat after the command name, which may itself hold
// blanks and parentheses and so ends at the last ")": the state ('T' or 't' when stopped,
// 'Z' a zombie), the parent's id and the process group's.
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};
std::optional<ProcessStat> parseProcessStat(std::string_view stat);
// The same of a running process; empty when it has gone or its stat cannot be read.
std::optional<ProcessStat> processStat(pid_t pid);

// The command name the way the instance queue reads it: the text between the first "(" and the
// next ")" of a stat file; empty when there is no such pair. A name that holds ")" is cut there,
// which only ever makes a name that is not "pantograph".
std::optional<std::string> commandNameToFirstParenthesis(std::string_view stat);

}  // namespace pantograph

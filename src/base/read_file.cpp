#include "base/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pantograph {

std::expected<std::string, int> readDescriptor(int fd, bool firstLine) {
  std::string content;
  char buffer[4096];
  while (true) {
    // A byte at a time for the first line: nothing after it is taken from a shared input.
    const ssize_t got = ::read(fd, buffer, firstLine ? 1 : sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
    if (firstLine && content.back() == '\n') return content;
  }
}

std::expected<std::string, int> readFile(const std::filesystem::path& file, bool firstLine) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto content = readDescriptor(fd, firstLine);
  ::close(fd);
  return content;
}

}  // namespace pantograph

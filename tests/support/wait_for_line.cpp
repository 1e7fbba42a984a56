// Usage: wait_for_line FILE TEXT SECONDS [COUNT]
// Waits until COUNT lines of FILE (1 by default) hold TEXT, an empty TEXT matching every line,
// and exits 0 as soon as they do; exits 1 once SECONDS (fractions allowed) have passed first,
// and 2 on a usage error. The last line counts before its line break is written, as grep sees
// it. FILE need not exist yet. It reads FILE as it grows and looks again only when inotify
// reports a change in FILE's directory (a file made, written, closed or moved there), so it
// answers as soon as the line is written and costs nothing meanwhile. A FILE replaced or
// truncated is read again from its start.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

class Reader {
 public:
  Reader(std::string file, std::string text) : file_(std::move(file)), text_(std::move(text)) {}
  ~Reader() {
    if (fd_ >= 0) ::close(fd_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The lines that hold the text so far, the unfinished last one included.
  long matches() {
    follow();
    if (fd_ >= 0) {
      char chunk[65536];
      ssize_t got;
      while ((got = ::read(fd_, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got < 0) continue;
        offset_ += got;
        for (ssize_t i = 0; i < got; ++i) {
          if (chunk[i] != '\n') {
            line_ += chunk[i];
            continue;
          }
          if (holds(line_)) ++complete_;
          line_.clear();
        }
      }
    }
    return complete_ + (!line_.empty() && holds(line_) ? 1 : 0);
  }

 private:
  bool holds(const std::string& line) const { return line.find(text_) != std::string::npos; }

  // Opens the file once it is there, and again from its start when another file took its name
  // or it was cut shorter than what was read.
  void follow() {
    struct stat named {};
    if (::stat(file_.c_str(), &named) != 0) return;
    if (fd_ >= 0 && named.st_dev == dev_ && named.st_ino == ino_ && named.st_size >= offset_) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat opened {};
    if (fd_ < 0 || ::fstat(fd_, &opened) != 0) return;
    dev_ = opened.st_dev;
    ino_ = opened.st_ino;
    offset_ = 0;
    complete_ = 0;
    line_.clear();
  }

  std::string file_, text_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;
  long complete_ = 0;
  std::string line_;
};

int usage() {
  std::fprintf(stderr, "usage: wait_for_line FILE TEXT SECONDS [COUNT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return usage();
  const std::string file = argv[1], text = argv[2];
  char* end = nullptr;
  const double seconds = std::strtod(argv[3], &end);
  if (end == argv[3] || *end != '\0' || !(seconds >= 0)) return usage();
  long count = 1;
  if (argc == 5) {
    count = std::strtol(argv[4], &end, 10);
    if (end == argv[4] || *end != '\0' || count < 1) return usage();
  }
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  const std::size_t slash = file.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const int events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (events < 0 || inotify_add_watch(events, directory.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    std::perror(("wait_for_line: watch " + directory).c_str());
    return 2;
  }
  // The watch is there before the first look: nothing written after that look goes unnoticed.
  Reader reader(file, text);
  while (reader.matches() < count) {
    const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      std::fprintf(stderr, "wait_for_line: %ld line(s) holding \"%s\" not in %s after %s s\n", count, text.c_str(), file.c_str(),
                   argv[3]);
      return 1;
    }
    pollfd ready{events, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::min(left, 3'600'000LL))) < 0 && errno != EINTR) {
      std::perror("wait_for_line: poll");
      return 2;
    }
    alignas(inotify_event) char drained[4096];
    while (::read(events, drained, sizeof drained) > 0) {}
  }
  return 0;
}

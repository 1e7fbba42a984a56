/*
 * Plays the browser's end of a pipe connection inside the test process. A reader thread cuts the
 * incoming bytes at each NUL and passes every message to receive(), along with the State itself as
 * the way to answer. Answers and the test's own sendRaw, sendMessage and sendEvent all end in
 * write(), where one mutex keeps their bytes from mixing and keeps closeOutput() from closing the
 * descriptor in the middle of a write.
 */
#include "fake_pipe_browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace pantograph::testing {

using json = nlohmann::json;

// The two pipes and the thread that reads requests from one of them; the pipe is the one way to
// the client, which every request comes in on.
class FakePipeBrowser::State : public Way {
 public:
  explicit State(FakePipeBrowser& browser) : browser_(browser) {
    int requests[2], replies[2];
    if (pipe2(requests, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0) std::abort();
    readFd_ = requests[0];
    clientWrite_ = requests[1];
    clientRead_ = replies[0];
    writeFd_ = replies[1];
    if (pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    // Started last: readLoop() uses readFd_ and wake_, which must be set by then.
    thread_ = std::thread([this] { readLoop(); });
  }

  ~State() override {
    closeOutput();
    if (clientWrite_ >= 0) ::close(clientWrite_);
    if (clientRead_ >= 0) ::close(clientRead_);
    // The reader ends at the end of its pipe, or when woken here.
    (void)::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    // Closed only after the join, since the reader polls these until it returns and a number
    // closed earlier could be reused for another file.
    for (int fd : {readFd_, wake_[0], wake_[1]}) ::close(fd);
  }

  PipeEnds clientEnds() {
    PipeEnds ends{clientRead_, clientWrite_};
    // The ends are now the caller's to close; the destructor skips them at -1, and a second call
    // would return -1 for both.
    clientRead_ = clientWrite_ = -1;
    return ends;
  }

  void send(std::string message) override { write(message + '\0'); }
  void end(PeerReply::Kind) override { closeOutput(); }

  // Writes on any thread; a reader that has gone is no failure of the test (SIGPIPE is blocked
  // meanwhile, and one it raised is taken back).
  void write(const std::string& text) {
    std::lock_guard lock(writing_);
    if (writeFd_ < 0) return;
    sigset_t brokenPipe, before;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, &before);
    std::size_t at = 0;
    while (at < text.size()) {
      ssize_t wrote = ::write(writeFd_, text.data() + at, text.size() - at);
      if (wrote <= 0) break;
      at += static_cast<std::size_t>(wrote);
    }
    // With a zero timeout this takes a pending SIGPIPE or returns at once. It must come before the
    // old mask is restored, or the pending signal would be delivered right then.
    const timespec none{};
    while (sigtimedwait(&brokenPipe, nullptr, &none) == SIGPIPE) {}
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  void closeOutput() {
    std::lock_guard lock(writing_);
    if (writeFd_ >= 0) ::close(writeFd_);
    writeFd_ = -1;
  }

 private:
  void readLoop() {
    std::string buffer;
    char chunk[65536];
    while (true) {
      pollfd watched[] = {{readFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the request pipe, so the destructor's byte ends the loop even while
      // requests are waiting.
      if (watched[1].revents != 0) return;
      ssize_t got = ::read(readFd_, chunk, sizeof chunk);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
      // One read may bring several messages or a part of one: from "a\0b\0c" this delivers a and
      // b, and c stays in the buffer until its NUL arrives.
      for (std::size_t end; (end = buffer.find('\0')) != std::string::npos;) {
        std::string message = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        browser_.receive(*this, "", message);
      }
    }
  }

  FakePipeBrowser& browser_;
  int readFd_ = -1, writeFd_ = -1, clientRead_ = -1, clientWrite_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex writing_;
  std::thread thread_;
};

FakePipeBrowser::FakePipeBrowser() : FakeBrowser("target-", 0), state_(std::make_unique<State>(*this)) {}

// As a member, state_ goes before the FakeBrowser base, so the reader thread is joined while the
// object it calls into still exists.
FakePipeBrowser::~FakePipeBrowser() = default;

PipeEnds FakePipeBrowser::clientEnds() { return state_->clientEnds(); }

void FakePipeBrowser::sendRaw(std::string text) { state_->write(text); }

void FakePipeBrowser::sendMessage(const std::string& text) { state_->send(text); }

void FakePipeBrowser::sendEvent(const std::string& method, const json& params, const std::string& sessionId) {
  json event{{"method", method}, {"params", params}};
  if (!sessionId.empty()) event["sessionId"] = sessionId;
  sendMessage(event.dump());
}

void FakePipeBrowser::closeOutput() { state_->closeOutput(); }

}  // namespace pantograph::testing

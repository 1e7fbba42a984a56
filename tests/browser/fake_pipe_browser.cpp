/*
 * Reads NUL-ended JSON requests from one pipe on a thread of its own, records them, and answers on
 * a second pipe by the handler set for the method or by a built-in reply. Calls from test threads
 * and the reader thread meet in one State: writing_ guards the output descriptor and keeps
 * messages whole, mutex_ guards the handlers, the recorded requests and the ids. A handler runs on
 * the reader thread with neither lock held, so it may call back into the browser, but the next
 * request waits until it returns.
 */
#include "fake_pipe_browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace pantograph::testing {

using json = nlohmann::json;

class FakePipeBrowser::State {
 public:
  State() {
    int requests[2], replies[2];
    // Close-on-exec keeps a child process from inheriting an end: a stray copy of a write end
    // would keep its reader from seeing the end of the pipe.
    if (pipe2(requests, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0) std::abort();
    readFd_ = requests[0];
    clientWrite_ = requests[1];
    clientRead_ = replies[0];
    writeFd_ = replies[1];
    if (pipe2(wake_, O_CLOEXEC) != 0) std::abort();
  }

  ~State() {
    closeOutput();
    if (clientWrite_ >= 0) ::close(clientWrite_);
    if (clientRead_ >= 0) ::close(clientRead_);
    // The reader ends at the end of its pipe, or when woken here.
    (void)::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    // The reader polls two of these descriptors, so they are closed only after the join: a number
    // closed sooner could be reused while the thread still watches it.
    for (int fd : {readFd_, wake_[0], wake_[1]}) ::close(fd);
  }

  // Called once the State is complete: the thread uses mutex_ and handlers_, which are declared,
  // and so built, after thread_.
  void start() {
    thread_ = std::thread([this] { readLoop(); });
  }

  PipeEnds clientEnds() {
    PipeEnds ends{clientRead_, clientWrite_};
    clientRead_ = clientWrite_ = -1;
    return ends;
  }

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
    const timespec none{};
    // With a zero timeout this collects a pending SIGPIPE without waiting. It must come before the
    // old mask returns, since unblocking would deliver the signal and, by default, end the
    // process.
    while (sigtimedwait(&brokenPipe, nullptr, &none) == SIGPIPE) {}
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  void closeOutput() {
    // Shares the lock with write(), so the descriptor is not closed in the middle of a message.
    // The -1 turns later writes and closes into no-ops.
    std::lock_guard lock(writing_);
    if (writeFd_ >= 0) ::close(writeFd_);
    writeFd_ = -1;
  }

  void readLoop() {
    std::string buffer;
    char chunk[65536];
    while (true) {
      pollfd watched[] = {{readFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched[1].revents != 0) return;
      ssize_t got = ::read(readFd_, chunk, sizeof chunk);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
      // One read may bring several messages or a part of one: from a NUL b NUL c it handles a and
      // b, and c stays in the buffer until its own NUL arrives.
      for (std::size_t end; (end = buffer.find('\0')) != std::string::npos;) {
        std::string message = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        handle(message);
      }
    }
  }

  // Text that is not JSON leaves the message null and the method empty. It is still recorded and,
  // without a handler for the empty name, answered with an empty result and a null id.
  void handle(const std::string& text) {
    ReceivedRequest received{"", text, json()};
    try {
      received.message = json::parse(text);
    } catch (const json::exception&) {}
    const json& message = received.message;
    const std::string method = message.is_object() ? message.value("method", "") : "";
    const std::string session = message.is_object() ? message.value("sessionId", "") : "";
    received.pageId = session;
    MethodHandler handler;
    {
      // The request is recorded before it is answered, so a client that holds the reply also finds
      // the request in requests(). The handler is copied, so onMethod() can replace it while the
      // call runs.
      std::lock_guard lock(mutex_);
      requests_.push_back(received);
      changed_.notify_all();
      if (auto found = handlers_.find(method); found != handlers_.end()) handler = found->second;
    }
    PeerReply reply = handler ? handler(message) : builtIn(method, message);
    json id = message.is_object() && message.contains("id") ? message["id"] : json();
    auto withSession = [&](json answer) {
      if (!session.empty()) answer["sessionId"] = session;
      return answer.dump();
    };
    for (const std::string& before : reply.before) write(before + '\0');
    switch (reply.kind) {
      case PeerReply::Kind::Result: write(withSession({{"id", id}, {"result", reply.result}}) + '\0'); break;
      case PeerReply::Kind::Error:
        write(withSession({{"id", id}, {"error", {{"code", -32000}, {"message", reply.raw}}}}) + '\0');
        break;
      case PeerReply::Kind::NullResult: write(withSession({{"id", id}, {"result", nullptr}}) + '\0'); break;
      case PeerReply::Kind::NoResult: write(withSession({{"id", id}}) + '\0'); break;
      case PeerReply::Kind::Silent: break;
      case PeerReply::Kind::Raw: write(reply.raw); break;
      case PeerReply::Kind::CloseSocket:
      case PeerReply::Kind::CloseHangUp:
      case PeerReply::Kind::DropSocket:
      case PeerReply::Kind::ResetSocket: closeOutput(); break;
    }
    // The reply has been written by now, so it comes before the end of the pipe. With a handler
    // set, the kind of its reply alone decides whether the output closes here.
    if (method == "Browser.close" && !handler) closeOutput();
  }

  // What the browser answers of itself.
  PeerReply builtIn(const std::string& method, const json& message) {
    const json params =
        message.is_object() && message.contains("params") && message["params"].is_object() ? message["params"] : json::object();
    std::lock_guard lock(mutex_);
    if (method == "Browser.getVersion") {
      return PeerReply::withResult({{"protocolVersion", "1.3"},
                                    {"product", "FakeChromium/1.0"},
                                    {"revision", "@0"},
                                    {"userAgent", "Mozilla/5.0 FakeChromium/1.0"},
                                    {"jsVersion", "1.0.0"}});
    }
    // Ids follow from one another: the first target is target-1 and its session session-target-1,
    // so Target.closeTarget can rebuild the session id without a table.
    if (method == "Target.createTarget") return PeerReply::withResult({{"targetId", "target-" + std::to_string(++targets_)}});
    if (method == "Target.attachToTarget") {
      lastSession_ = "session-" + params.value("targetId", "");
      return PeerReply::withResult({{"sessionId", lastSession_}});
    }
    if (method == "Target.closeTarget") {
      const std::string target = params.value("targetId", "");
      PeerReply reply = PeerReply::withResult({{"success", true}});
      reply.precededBy(
          json{{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", "session-" + target}, {"targetId", target}}}}
              .dump());
      return reply;
    }
    return PeerReply::withResult(json::object());
  }

  int readFd_ = -1, writeFd_ = -1, clientRead_ = -1, clientWrite_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex writing_;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, MethodHandler> handlers_;
  std::vector<ReceivedRequest> requests_;
  int targets_ = 0;
  std::string lastSession_;
};

FakePipeBrowser::FakePipeBrowser() : state_(std::make_shared<State>()) { state_->start(); }

FakePipeBrowser::~FakePipeBrowser() = default;

PipeEnds FakePipeBrowser::clientEnds() { return state_->clientEnds(); }

void FakePipeBrowser::onMethod(const std::string& method, MethodHandler handler) {
  std::lock_guard lock(state_->mutex_);
  state_->handlers_[method] = std::move(handler);
}

void FakePipeBrowser::sendRaw(std::string text) { state_->write(text); }

void FakePipeBrowser::sendMessage(const std::string& text) { state_->write(text + '\0'); }

void FakePipeBrowser::sendEvent(const std::string& method, const json& params, const std::string& sessionId) {
  json event{{"method", method}, {"params", params}};
  if (!sessionId.empty()) event["sessionId"] = sessionId;
  sendMessage(event.dump());
}

void FakePipeBrowser::closeOutput() { state_->closeOutput(); }

std::vector<ReceivedRequest> FakePipeBrowser::requests() const {
  std::lock_guard lock(state_->mutex_);
  return state_->requests_;
}

bool FakePipeBrowser::waitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex_);
  return state_->changed_.wait_for(lock, bound, [&] { return state_->requests_.size() >= count; });
}

// Empty until the built-in Target.attachToTarget has run; a handler set for that method leaves it
// as it was.
std::string FakePipeBrowser::lastSession() const {
  std::lock_guard lock(state_->mutex_);
  return state_->lastSession_;
}

}  // namespace pantograph::testing

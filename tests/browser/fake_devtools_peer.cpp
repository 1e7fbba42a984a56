/*
 * Serves the fake browser over HTTP and WebSocket with Boost.Beast on a single I/O thread. Each
 * accepted connection delivers one HTTP request: an upgrade for a known target turns into a
 * PageSocket, anything else gets a scripted or a default reply. A PageSocket hands its messages to
 * FakeBrowser::receive() and queues what comes back. Other threads reach the sockets by posting to
 * the I/O thread, while the records they read are guarded by State's own mutex. The constructor
 * starts the thread and the destructor joins it, since State refers back to the browser.
 */
#include "fake_devtools_peer.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

namespace pantograph::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// Owns the I/O thread and what it works on. It keeps a plain reference to the browser, so stop()
// must have returned before the browser is destroyed.
class FakeDevToolsPeer::State {
 public:
  class PageSocket;

  explicit State(FakeDevToolsPeer& browser)
      : browser_(browser),
        work_(asio::make_work_guard(io_)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Binding to port 0 lets the system choose a free one. The text is set before the thread
    // starts and not changed later, so it is read without a lock.
    port_ = std::to_string(acceptor_.local_endpoint().port());
  }

  void start() {
    // The first accept is queued before run() begins; the work guard keeps run() going when
    // nothing is pending.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  void stop() {
    asio::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    work_.reset();
    // Makes run() return without waiting for pending operations, such as a read from a client that
    // stays quiet. After the join no handler runs any more, and the lists can be emptied.
    io_.stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    sockets_.clear();
    hanging_.clear();
  }

  std::string socketUrl(const std::string& id) const { return "ws://127.0.0.1:" + port_ + "/devtools/page/" + id; }

  json targetJson(const Target& t) const {
    json j{
        {"description", ""}, {"devtoolsFrontendUrl", "/devtools/inspector.html?ws=127.0.0.1:" + port_ + "/devtools/page/" + t.id},
        {"id", t.id},        {"title", t.url},
        {"type", t.type},    {"url", t.url}};
    // Without the flag the target is listed with no socket address, yet a handshake on its path is
    // still accepted, because answerHttp() checks just the id.
    if (t.withWebSocketUrl) j["webSocketDebuggerUrl"] = socketUrl(t.id);
    return j;
  }

  void received(Way& way, const std::string& pageId, const std::string& text) { browser_.receive(way, pageId, text); }
  // Sends `text` on the sockets of `pageId`, or on every socket.
  void sendOn(const std::string& pageId, std::string text);
  void closeSocketsOf(const std::string& pageId);
  void socketEnded(PageSocket* socket, bool closeMessage);

  FakeDevToolsPeer& browser_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::string port_;

  // Separate from the mutex_ of FakeBrowser, which guards targets and requests. The code here does
  // not hold both at once.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  HttpHandler httpHandler_;
  std::vector<HttpRequestSeen> httpSeen_;
  std::vector<std::string> handshakes_;
  std::vector<SocketEnd> ends_;
  // Keeps open sockets alive and findable; socketEnded() takes them out.
  std::vector<std::shared_ptr<PageSocket>> sockets_;
  // Connections left without an answer. Holding the stream keeps the connection open; dropping the
  // last reference would close it and the client would see an end instead of a hang.
  std::vector<std::shared_ptr<beast::tcp_stream>> hanging_;

 private:
  void accept();
  void serveHttp(std::shared_ptr<beast::tcp_stream> stream);
  void answerHttp(const std::shared_ptr<beast::tcp_stream>& stream, std::shared_ptr<http::request<http::string_body>> request);
  HttpReply defaultReply(const HttpRequestSeen& seen);
};

// One page's WebSocket, on the I/O thread.
class FakeDevToolsPeer::State::PageSocket : public Way, public std::enable_shared_from_this<PageSocket> {
 public:
  PageSocket(State& state, beast::tcp_stream stream, std::string pageId)
      : state_(state), ws_(std::move(stream)), pageId_(std::move(pageId)) {}

  const std::string& pageId() const { return pageId_; }

  void start(http::request<http::string_body> request) {
    // Each message goes out as one frame, and 0 lifts Beast's limit on the size of incoming
    // messages.
    ws_.auto_fragment(false);
    ws_.read_message_max(0);
    auto self = shared_from_this();
    // The upgrade request has already been read from the stream, so it is passed in. A handshake
    // that fails is recorded as an end without a close message.
    ws_.async_accept(request, [self](const beast::error_code& error) {
      if (error) {
        self->ended(false);
        return;
      }
      self->read();
    });
  }

  // Runs on the I/O thread. Beast allows one write at a time, and the message being written stays
  // at the front of the outbox. A size of 1 after the push therefore means that nothing is under
  // way: the first message starts a write, a second one during it makes the size 2 and waits for
  // writeNext().
  void send(std::string text) override {
    if (ended_) return;
    outbox_.push_back(std::move(text));
    if (outbox_.size() == 1 && !closing_) writeNext();
  }

  void end(PeerReply::Kind how) override {
    switch (how) {
      case PeerReply::Kind::CloseSocket: closeWithMessage(); break;
      case PeerReply::Kind::CloseHangUp: closeAndHangUp(); break;
      case PeerReply::Kind::ResetSocket: endNetwork(true); break;
      default: endNetwork(false); break;
    }
  }

  void closeWithMessage() {
    if (ended_ || closing_) return;
    // Messages queued earlier go out first; writeNext() comes back here once the outbox is empty.
    if (!outbox_.empty()) {
      closeAfterWrites_ = true;
      return;
    }
    closing_ = true;
    auto self = shared_from_this();
    // The handler does nothing but hold `self`, which keeps the stream alive until the close
    // completes. The end itself is noticed and recorded by read().
    ws_.async_close(websocket::close_reason(websocket::close_code::going_away), [self](const beast::error_code&) {});
  }

 private:
  // The close message goes straight onto the network connection, which then ends: the client's
  // answer to it finds the connection gone.
  void closeAndHangUp() {
    if (ended_ || closing_) return;
    // The frame below bypasses ws_, so it must not be written while a message is still going out,
    // or its bytes could land inside that message.
    if (!outbox_.empty()) {
      hangUpAfterWrites_ = true;
      return;
    }
    closing_ = true;
    static const unsigned char frame[] = {0x88, 0x02, 0x03, 0xE9};  // final close frame, unmasked, code 1001
    beast::error_code ignored;
    asio::write(beast::get_lowest_layer(ws_).socket(), asio::buffer(frame), ignored);
    endNetwork(false);
  }

  // Cuts the connection without waiting for the outbox. ended_ stays false here: the read that is
  // pending, or the next one, fails on the closed socket and reports the end.
  void endNetwork(bool reset) {
    if (ended_) return;
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (reset) {
      // Lingering for zero seconds makes close() discard unsent data and send a reset instead of
      // the normal end.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    socket.close(ignored);
  }

  // Handles one message at a time and reads again after it has been dealt with, so the requests of
  // a page are taken in the order they arrive.
  void read() {
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](const beast::error_code& error, std::size_t) {
      if (error) {
        // Beast reports `closed` when the closing handshake took place; other errors mean that the
        // connection broke off.
        self->ended(error == websocket::error::closed);
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      // Without this the next message would be appended to the one just handled.
      self->buffer_.consume(self->buffer_.size());
      self->state_.received(*self, self->pageId_, text);
      if (!self->ended_) self->read();
    });
  }

  void writeNext() {
    auto self = shared_from_this();
    ws_.text(true);
    // The buffer points into the front string, which therefore stays in the deque until the write
    // is done. Pushing at the back of a deque does not move it.
    ws_.async_write(asio::buffer(outbox_.front()), [self](const beast::error_code& error, std::size_t) {
      // The failed message stays at the front, so later sends just queue up and no further write
      // starts.
      if (error) return;
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) {
        self->writeNext();
      } else if (self->closeAfterWrites_) {
        self->closeAfterWrites_ = false;
        self->closeWithMessage();
      } else if (self->hangUpAfterWrites_) {
        self->hangUpAfterWrites_ = false;
        self->closeAndHangUp();
      }
    });
  }

  // Reports the end once. The caller's `self` keeps this object alive while State drops its own
  // reference.
  void ended(bool closeMessage) {
    if (ended_) return;
    ended_ = true;
    state_.socketEnded(this, closeMessage);
  }

  State& state_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string pageId_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  bool ended_ = false;
  bool closing_ = false;
  bool closeAfterWrites_ = false;
  bool hangUpAfterWrites_ = false;
};

namespace {

std::string headOf(const http::request<http::string_body>& request) {
  std::ostringstream out;
  // base() is the request without its body, so this prints the request line and the header fields.
  out << request.base();
  return out.str();
}

}  // namespace

void FakeDevToolsPeer::State::accept() {
  acceptor_.async_accept([this](const beast::error_code& error, tcp::socket socket) {
    // An error, such as the closed acceptor, ends the chain; otherwise each accept queues the
    // next.
    if (error) return;
    serveHttp(std::make_shared<beast::tcp_stream>(std::move(socket)));
    accept();
  });
}

void FakeDevToolsPeer::State::serveHttp(std::shared_ptr<beast::tcp_stream> stream) {
  auto buffer = std::make_shared<beast::flat_buffer>();
  auto request = std::make_shared<http::request<http::string_body>>();
  // Stream, buffer and request are captured because they must outlive this function until the read
  // completes.
  http::async_read(*stream, *buffer, *request, [this, stream, buffer, request](const beast::error_code& error, std::size_t) {
    if (error) return;
    answerHttp(stream, request);
  });
}

void FakeDevToolsPeer::State::answerHttp(const std::shared_ptr<beast::tcp_stream>& stream,
                                         std::shared_ptr<http::request<http::string_body>> request) {
  std::string target(request->target());
  if (websocket::is_upgrade(*request)) {
    const std::string prefix = "/devtools/page/";
    // A path outside /devtools/page/ leaves the id empty.
    std::string id = target.starts_with(prefix) ? target.substr(prefix.size()) : "";
    {
      std::lock_guard lock(mutex_);
      handshakes_.push_back(headOf(*request));
    }
    // A handshake for an unknown target falls through to the plain HTTP path: it is recorded there
    // too and, without a scripted reply, ends as a 404.
    if (browser_.hasTarget(id)) {
      auto socket = std::make_shared<PageSocket>(*this, std::move(*stream), id);
      {
        std::lock_guard lock(mutex_);
        // Listed before it starts, so that socketEnded() can find it even if the handshake fails.
        sockets_.push_back(socket);
      }
      socket->start(std::move(*request));
      return;
    }
  }

  HttpRequestSeen seen{std::string(request->method_string()), target, headOf(*request)};
  HttpHandler handler;
  {
    std::lock_guard lock(mutex_);
    httpSeen_.push_back(seen);
    // Copied so that it runs without the lock and may call httpRequests() or onHttp() itself.
    handler = httpHandler_;
  }
  std::optional<HttpReply> scripted = handler ? handler(seen) : std::nullopt;
  HttpReply reply = scripted ? *scripted : defaultReply(seen);
  if (reply.hang) {
    std::lock_guard lock(mutex_);
    hanging_.push_back(stream);
    return;
  }
  auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), 11);
  response->set(http::field::content_type, "application/json; charset=UTF-8");
  // set() replaces a field of the same name, so a scripted Content-Type wins over the default one.
  for (const auto& [name, value] : reply.headers) response->set(name, value);
  response->body() = reply.body;
  response->keep_alive(false);
  // Derives Content-Length from the body, so it has to follow the assignment of the body.
  response->prepare_payload();
  http::async_write(*stream, *response, [stream, response](const beast::error_code&, std::size_t) {
    beast::error_code ignored;
    // Tells the client that the reply is complete. The connection closes when this handler lets go
    // of the stream.
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
  });
}

HttpReply FakeDevToolsPeer::State::defaultReply(const HttpRequestSeen& seen) {
  const std::string& t = seen.target;
  if (t == "/json/version" && seen.method == "GET") {
    json v{{"Browser", Version::product},
           {"Protocol-Version", Version::protocol},
           {"User-Agent", Version::userAgent},
           {"V8-Version", Version::jsVersion},
           {"WebKit-Version", Version::webKit}};
    return HttpReply{200, v.dump(2)};
  }
  if ((t == "/json/list" || t == "/json") && seen.method == "GET") {
    json list = json::array();
    for (const Target& target : browser_.targets()) list.push_back(targetJson(target));
    return HttpReply{200, list.dump(2)};
  }
  if (t == "/json/new" || t.starts_with("/json/new?")) {
    if (seen.method != "PUT")
      return HttpReply{405,
                       "Using unsafe HTTP verb " + seen.method + " to invoke /json/new. This action supports only PUT verb."};
    const std::string id = browser_.createTarget(t.size() > 10 ? t.substr(10) : "about:blank");
    for (const Target& target : browser_.targets()) {
      if (target.id == id) return HttpReply{200, targetJson(target).dump(2)};
    }
  }
  for (std::string prefix : {"/json/activate/", "/json/close/"}) {
    if (!t.starts_with(prefix)) continue;
    const std::string id = t.substr(prefix.size());
    const bool activate = prefix == "/json/activate/";
    // For a close, the condition does the work: closeTarget() removes the target and returns false
    // if there was none. Activating just checks that the target exists.
    if (activate ? !browser_.hasTarget(id) : !browser_.closeTarget(id)) return HttpReply{404, "No such target id: " + id};
    return HttpReply{200, activate ? "Target activated" : "Target is closing"};
  }
  return HttpReply{404, "Unknown path " + t};
}

void FakeDevToolsPeer::State::sendOn(const std::string& pageId, std::string text) {
  std::vector<std::shared_ptr<PageSocket>> chosen;
  {
    std::lock_guard lock(mutex_);
    for (const auto& socket : sockets_) {
      if (pageId.empty() || socket->pageId() == pageId) chosen.push_back(socket);
    }
  }
  // The outbox and the stream belong to the I/O thread, so the send is posted there. The captured
  // pointer keeps a socket alive even if it leaves the list in the meantime.
  for (const auto& socket : chosen) asio::post(io_, [socket, text] { socket->send(text); });
}

// A closed page ends its sockets, as the browser does.
void FakeDevToolsPeer::State::closeSocketsOf(const std::string& pageId) {
  std::lock_guard lock(mutex_);
  for (const auto& socket : sockets_) {
    // post() does not run the close inside this call, so socketEnded() cannot try to take the
    // mutex held here.
    if (socket->pageId() == pageId) asio::post(io_, [socket] { socket->closeWithMessage(); });
  }
}

void FakeDevToolsPeer::State::socketEnded(PageSocket* socket, bool closeMessage) {
  std::lock_guard lock(mutex_);
  for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
    if (it->get() == socket) {
      // Recorded in the same locked step as the removal, so a waiter that sees the end no longer
      // finds the socket in the list.
      ends_.push_back(SocketEnd{socket->pageId(), closeMessage});
      sockets_.erase(it);
      break;
    }
  }
  changed_.notify_all();
}

// state_ is set before start() runs, because a request on the I/O thread can close a target and
// come back through targetClosed(), which uses state_.
FakeDevToolsPeer::FakeDevToolsPeer() : FakeBrowser("page-", 1), state_(std::make_shared<State>(*this)) { state_->start(); }

// Joins the thread while the targets and handlers of the base class still exist.
FakeDevToolsPeer::~FakeDevToolsPeer() { state_->stop(); }

std::string FakeDevToolsPeer::port() const { return state_->port_; }

void FakeDevToolsPeer::addTarget(const std::string& id, const std::string& type, bool withWebSocketUrl) {
  FakeBrowser::addTarget(Target{id, type, withWebSocketUrl});
}

std::string FakeDevToolsPeer::webSocketUrl(const std::string& id) const { return state_->socketUrl(id); }

void FakeDevToolsPeer::onHttp(HttpHandler handler) {
  std::lock_guard lock(state_->mutex_);
  state_->httpHandler_ = std::move(handler);
}

void FakeDevToolsPeer::sendRaw(std::string text, const std::string& pageId) { state_->sendOn(pageId, std::move(text)); }

void FakeDevToolsPeer::sendEvent(const std::string& method, const json& params, const std::string& pageId) {
  sendRaw(eventMessage(method, params), pageId);
}

std::vector<HttpRequestSeen> FakeDevToolsPeer::httpRequests() const {
  std::lock_guard lock(state_->mutex_);
  return state_->httpSeen_;
}

std::vector<std::string> FakeDevToolsPeer::handshakes() const {
  std::lock_guard lock(state_->mutex_);
  return state_->handshakes_;
}

std::vector<SocketEnd> FakeDevToolsPeer::socketEnds() const {
  std::lock_guard lock(state_->mutex_);
  return state_->ends_;
}

bool FakeDevToolsPeer::waitForSocketEnds(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex_);
  // Counts ends since construction, including handshakes that failed after their target was found.
  return state_->changed_.wait_for(lock, bound, [&] { return state_->ends_.size() >= count; });
}

// Runs on whichever thread closed the target; the sockets get a close message after the messages
// they still have queued.
void FakeDevToolsPeer::targetClosed(const std::string& id) { state_->closeSocketsOf(id); }

}  // namespace pantograph::testing

#include "browser/devtools_connection.hpp"

#include <boost/asio/post.hpp>

#include <map>
#include <mutex>
#include <utility>

#include "base/logger.hpp"
#include "browser/call_registry.hpp"
#include "browser/connection_loss.hpp"
#include "browser/diagnostics.hpp"
#include "browser/event_delivery.hpp"
#include "browser/io_thread.hpp"
#include "browser/page_socket.hpp"

namespace pantograph {

namespace {

namespace asio = boost::asio;

// How long close() waits for the I/O thread to close the network connection.
constexpr std::chrono::seconds closeBound{5};

// Decodes a reply's result or an event's params; what is not an object is reported by the
// "unmarshal" line.
Result<std::optional<JsonValue>> decodeReported(std::string_view raw, const Diagnostics& diagnostics) {
  auto decoded = decodeObject(raw);
  if (!decoded) diagnostics.line("unmarshal", raw, raw.size(), decoded.error().text());
  return decoded;
}

}  // namespace

// Threads: the caller's (main) thread makes every request, page move and close, one at a
// time. The I/O thread runs every PageSocket's work and dispatch(). The delivery thread
// runs the event callbacks. What more than one of them touches is below mutex_, or is
// thread-safe itself (CallRegistry, EventDelivery, BrowserHttp, Diagnostics).
class DevToolsConnection::Impl {
 public:
  explicit Impl(const ConnectionSettings& settings);
  ~Impl();

  Result<std::optional<ReplyResult>> request(std::string_view method, std::optional<JsonValue> params, RequestMarks marks);
  void onEvent(const std::string& method, EventCallback callback);
  Result<void> close();
  Result<void> followPage(const std::optional<PageTarget>& page);
  const BrowserHttp& http() const { return http_; }

 private:
  // I/O thread.
  void dispatch(CallRegistry& calls, std::string text);
  void deliver(const IncomingMessage& event);
  void resumeReading();
  // The first reason why nothing more may be asked of the browser: the interruption, or the loss.
  std::optional<Error> stopped() const;

  const ConnectionSettings settings_;
  const std::shared_ptr<const Diagnostics> diagnostics_;
  // Shared by the HTTP interface and every socket's registry: the first bound that runs out
  // gives the browser up for the whole connection.
  const std::shared_ptr<ConnectionLoss> loss_;
  BrowserHttp http_;

  // Declared before everything that holds sockets, so that it goes last.
  IoThread io_;
  EventDelivery delivery_;

  mutable std::mutex mutex_;
  // The page socket, written by the main thread only; none after close().
  std::shared_ptr<PageSocket> socket_;  // guarded by mutex_
  // The registry of socket_'s requests (after close() that of the last socket, failed).
  std::shared_ptr<CallRegistry> calls_;                                    // guarded by mutex_
  std::map<std::string, std::shared_ptr<const EventCallback>> callbacks_;  // guarded by mutex_
};

DevToolsConnection::Impl::Impl(const ConnectionSettings& settings)
    : settings_(settings),
      diagnostics_(std::make_shared<Diagnostics>(settings.trace, settings.secret)),
      loss_(std::make_shared<ConnectionLoss>()),
      http_(HttpTarget{settings.host, settings.port, settings.httpTimeout}, settings.context, diagnostics_, settings.secret,
            loss_),
      io_([diagnostics = diagnostics_](std::string_view what) {
        if (what.empty()) return diagnostics->line("socket handler failed");
        diagnostics->line("socket handler failed:", what);
      }),
      delivery_(settings.eventQueueCapacity, [this] { asio::post(io_.context(), [this] { resumeReading(); }); }),
      calls_(std::make_shared<CallRegistry>(0, loss_)) {}

DevToolsConnection::Impl::~Impl() {
  std::shared_ptr<PageSocket> socket;
  {
    std::lock_guard lock(mutex_);
    socket = std::exchange(socket_, nullptr);
    calls_->failAll(Error("closed"));
  }
  if (socket) socket->drop();
  socket.reset();

  io_.stop();
  // delivery_ ends next, as a member; the sockets still held by unfinished handlers go with
  // io_, which is destroyed last.
}

Result<std::optional<ReplyResult>> DevToolsConnection::Impl::request(std::string_view method, std::optional<JsonValue> params,
                                                                     RequestMarks marks) {
  if (auto stop = stopped()) return fail(*stop);
  std::shared_ptr<PageSocket> socket;
  std::shared_ptr<CallRegistry> calls;
  {
    std::lock_guard lock(mutex_);
    if (!socket_) return fail("closed");
    socket = socket_;
    calls = calls_;
  }
  auto call = calls->create(std::string(method));
  if (!call) return fail(call.error());
  auto encoded = encodeRequest(call->id, method, params, marks.secretParams);
  if (!encoded) {
    calls->forget(call->id);
    return fail(encoded.error());
  }
  socket->send(std::move(encoded->wire), std::move(encoded->shown));

  auto reply = calls->wait(*call, settings_.replyTimeout, settings_.context);
  if (!reply) return fail(reply.error());
  auto result = reply->payload();
  if (!result && !marks.refusalExpected) {
    if (auto said = replyError(*reply)) diagnostics_->line("error reply to", std::string(method) + ":", *said);
  }
  if (!result || *result == "null") return std::optional<ReplyResult>();
  return decodeReported(*result, *diagnostics_);
}

void DevToolsConnection::Impl::onEvent(const std::string& method, EventCallback callback) {
  std::lock_guard lock(mutex_);
  if (callback) {
    callbacks_[method] = std::make_shared<const EventCallback>(std::move(callback));
  } else {
    callbacks_.erase(method);
  }
}

Result<void> DevToolsConnection::Impl::close() {
  http_.endTrace();
  std::shared_ptr<PageSocket> socket;
  {
    std::lock_guard lock(mutex_);
    socket = std::exchange(socket_, nullptr);
    calls_->failAll(Error("closed"));
  }
  if (!socket) return {};
  return socket->close(closeBound);
}

Result<void> DevToolsConnection::Impl::followPage(const std::optional<PageTarget>& page) {
  if (auto stop = stopped()) return fail(*stop);
  auto target = locatePage(http_, page);
  if (!target) return fail(target.error());

  std::shared_ptr<PageSocket> old;
  {
    std::lock_guard lock(mutex_);
    if (socket_ && socket_->pageId() == target->id) return {};
    old = std::exchange(socket_, nullptr);
    if (old) calls_->failAll(Error("closed"));
  }
  if (old) {
    diagnostics_->trace("disconnecting from current tab, id", old->pageId());
    old->drop();
  }
  const std::string& url = target->webSocketDebuggerUrl;
  if (url.empty()) return fail("no websocket URL");

  diagnostics_->trace("connecting to tab", url);
  auto socket = std::make_shared<PageSocket>(io_.context(), target->id, diagnostics_);
  if (auto opened = socket->open(url, settings_.httpTimeout, settings_.context); !opened) {
    diagnostics_->trace("dial error:", opened.error().text());
    if (opened.error().is(ErrorKind::Interrupted)) return fail(settings_.context.interruptionError());
    if (opened.error().is(ErrorKind::TimedOut)) return fail(loss_->giveUp(opened.error().text()));
    return fail(opened.error());
  }
  std::shared_ptr<CallRegistry> calls;
  {
    std::lock_guard lock(mutex_);
    if (settings_.context.interrupted()) {
      socket->drop();
      return fail(settings_.context.interruptionError());
    }
    // Request ids go on across pages.
    calls = std::make_shared<CallRegistry>(calls_->nextId(), loss_);
    socket_ = socket;
    calls_ = calls;
  }
  socket->listen(PageSocket::Listener{
      .onMessage = [this, calls](std::string text) { dispatch(*calls, std::move(text)); },
      .onLost =
          [calls](const std::string& cause) { calls->failAll(Error("connection lost: " + cause, ErrorKind::ConnectionLost)); },
      .mayRead = [this] { return delivery_.hasRoom(); },
  });
  return {};
}

std::optional<Error> DevToolsConnection::Impl::stopped() const {
  if (settings_.context.interrupted()) return settings_.context.interruptionError();
  return loss_->error();
}

void DevToolsConnection::Impl::dispatch(CallRegistry& calls, std::string text) {
  IncomingMessage message = splitMessage(std::move(text));
  switch (message.kind) {
    case IncomingMessage::Kind::Malformed:
      diagnostics_->line("unmarshal", message.text, message.text.size(), message.problem);
      return;
    case IncomingMessage::Kind::Event: deliver(message); return;
    case IncomingMessage::Kind::Reply: {
      const std::int64_t id = message.id;
      diagnostics_->trace("REPLY", id, message.payload().value_or(std::string_view()));
      // A reply for which nobody waits any more (given up, or its socket let go) is dropped.
      calls.resolve(id, std::move(message));
      return;
    }
    case IncomingMessage::Kind::Ignored: return;
  }
}

void DevToolsConnection::Impl::deliver(const IncomingMessage& event) {
  std::string_view raw = event.payload().value_or(std::string_view());
  if (diagnostics_->tracing()) diagnostics_->traceEvent(event.method, raw, delivery_.waiting());
  std::shared_ptr<const EventCallback> callback;
  {
    std::lock_guard lock(mutex_);
    auto found = callbacks_.find(event.method);
    if (found == callbacks_.end()) return;
    callback = found->second;
  }
  // Decoded on the delivery thread; the task holds what it needs, so it may outlive us.
  delivery_.push([callback, params = std::string(raw), diagnostics = diagnostics_] {
    auto decoded = decodeReported(params, *diagnostics);
    if (!decoded) return;
    (*callback)(decoded->has_value() ? **decoded : JsonValue::object());
  });
}

void DevToolsConnection::Impl::resumeReading() {
  std::shared_ptr<PageSocket> socket;
  {
    std::lock_guard lock(mutex_);
    socket = socket_;
  }
  if (socket) socket->resume();
}

// ---------------------------------------------------------------------------------------

DevToolsConnection::DevToolsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevToolsConnection::~DevToolsConnection() = default;

Result<std::unique_ptr<DevToolsConnection>> DevToolsConnection::connect(const ConnectionSettings& settings) {
  auto impl = std::make_unique<Impl>(settings);
  if (auto followed = impl->followPage(std::nullopt); !followed) return fail(followed.error());
  return std::unique_ptr<DevToolsConnection>(new DevToolsConnection(std::move(impl)));
}

Result<std::optional<ReplyResult>> DevToolsConnection::request(std::string_view method, std::optional<JsonValue> params,
                                                               RequestMarks marks) {
  return impl_->request(method, std::move(params), marks);
}

void DevToolsConnection::onEvent(const std::string& method, EventCallback callback) {
  impl_->onEvent(method, std::move(callback));
}

Result<void> DevToolsConnection::close() { return impl_->close(); }

const BrowserHttp& DevToolsConnection::http() const { return impl_->http(); }

Result<void> DevToolsConnection::followPage(const std::optional<PageTarget>& page) { return impl_->followPage(page); }

void closeConnection(DevToolsConnection& connection) {
  if (auto closed = connection.close(); !closed) log.errorf("[ERROR] Failed to close connection: %v\n", closed.error().text());
}

}  // namespace pantograph

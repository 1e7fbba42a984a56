#include "browser/devtools_connection.hpp"

#include <boost/asio/post.hpp>

#include <map>
#include <mutex>
#include <utility>

#include "base/logger.hpp"
#include "browser/browser_pipe.hpp"
#include "browser/call_registry.hpp"
#include "browser/connection_loss.hpp"
#include "browser/diagnostics.hpp"
#include "browser/event_delivery.hpp"
#include "browser/incoming_message.hpp"
#include "browser/io_thread.hpp"
#include "browser/page_socket.hpp"

namespace pantograph {

namespace {

namespace asio = boost::asio;

// How long close() waits for the I/O thread to close a channel.
constexpr std::chrono::seconds closeBound{5};
// How long a clean-up waits for the browser once the run has been interrupted, and how long
// closing the browser's own connection waits for its answer to Browser.close.
constexpr std::chrono::seconds cleanUpBound{2};

// Decodes a reply's result or an event's params; what is not an object is reported by the
// "unmarshal" line.
Result<std::optional<JsonValue>> decodeReported(std::string_view raw, const Diagnostics& diagnostics) {
  auto decoded = decodeObject(raw);
  if (!decoded) diagnostics.line("unmarshal", raw, raw.size(), decoded.error().text());
  return decoded;
}

}  // namespace

WaitContext cleanUpContext(const WaitContext& context) {
  return context.interrupted() ? context.withoutInterruption().within(cleanUpBound) : context;
}

// Threads: the caller's (main) thread makes every request, page move and close, one at a
// time. The I/O thread runs every channel's work and the dispatch of what comes in. The
// delivery thread runs the event callbacks. What more than one of them touches is below
// mutex_, or is thread-safe itself (CallRegistry, EventDelivery, BrowserHttp, Diagnostics).
class DevToolsConnection::Impl {
 public:
  explicit Impl(const ConnectionSettings& settings);
  ~Impl();

  // Over the pipe: the browser's own channel, from now on read.
  void openPipe(PipeEnds pipe);

  bool browserLevel() const { return browserLevel_; }
  bool onPage() const;
  Result<std::optional<ReplyResult>> request(const WaitContext& context, std::string_view method, std::optional<JsonValue> params,
                                             RequestMarks marks, bool toBrowser);
  void onEvent(const std::string& method, EventCallback callback);
  void onPageLost(std::function<void(const Error&)> callback);
  Result<void> close(const WaitContext& context);
  Result<void> followPage(const WaitContext& context, const std::optional<PageTarget>& page);
  const BrowserHttp& http() const { return http_; }

 private:
  // One way to a target: the channel its messages travel on, its session on that channel
  // (empty on a page socket, and for the browser itself on its pipe), the target, and its
  // waiting requests.
  struct Route {
    std::shared_ptr<MessageChannel> channel;
    std::string sessionId;
    std::string targetId;
    std::shared_ptr<CallRegistry> calls;
  };

  Result<void> followPageSocket(const WaitContext& context, const std::optional<PageTarget>& page);
  Result<void> attachToPage(const WaitContext& context, const PageTarget& page);
  // The first reason why nothing more may be asked of the browser: the interruption, or the loss.
  std::optional<Error> stopped(const WaitContext& context) const;

  // I/O thread.
  void dispatchSocket(CallRegistry& calls, std::string text);
  void dispatchPipe(std::string text);
  void traceReply(const IncomingMessage& reply) const;
  void deliver(const IncomingMessage& event);
  void resumeReading();
  void pageLost(const Error& error);

  const ConnectionSettings settings_;
  const std::shared_ptr<const Diagnostics> diagnostics_;
  // Shared by the HTTP interface and every way's registry: the first bound that runs out, or
  // the browser's pipe failing, gives the browser up for the whole connection.
  const std::shared_ptr<ConnectionLoss> loss_;
  const std::shared_ptr<RequestIds> ids_;
  BrowserHttp http_;
  bool browserLevel_ = false;  // set before any other thread sees the connection

  // Declared before everything that holds channels, so that it goes last.
  IoThread io_;
  EventDelivery delivery_;

  mutable std::mutex mutex_;
  // The way to the page being driven, set by the main thread only; none after close().
  std::optional<Route> page_;  // guarded by mutex_
  // Over the pipe, the way to the browser itself; none after close().
  std::optional<Route> browser_;                                           // guarded by mutex_
  std::map<std::string, std::shared_ptr<const EventCallback>> callbacks_;  // guarded by mutex_
  std::function<void(const Error&)> pageLost_;                             // guarded by mutex_
  bool closed_ = false;                                                    // guarded by mutex_
};

DevToolsConnection::Impl::Impl(const ConnectionSettings& settings)
    : settings_(settings),
      diagnostics_(std::make_shared<Diagnostics>(settings.trace, settings.secret)),
      loss_(std::make_shared<ConnectionLoss>()),
      ids_(std::make_shared<RequestIds>()),
      http_(HttpTarget{settings.host, settings.port, settings.httpTimeout}, diagnostics_, settings.secret, loss_),
      io_([diagnostics = diagnostics_](std::string_view what) {
        if (what.empty()) return diagnostics->line("socket handler failed");
        diagnostics->line("socket handler failed:", what);
      }),
      delivery_(settings.eventQueueCapacity, [this] { asio::post(io_.context(), [this] { resumeReading(); }); }) {}

DevToolsConnection::Impl::~Impl() {
  std::optional<Route> page, browser;
  {
    std::lock_guard lock(mutex_);
    page = std::exchange(page_, std::nullopt);
    browser = std::exchange(browser_, std::nullopt);
  }
  for (auto* route : {&page, &browser}) {
    if (!*route) continue;
    (*route)->calls->failAll(Error("closed"));
    (*route)->channel->drop();
  }
  page.reset();
  browser.reset();

  io_.stop();
  // delivery_ ends next, as a member; the channels still held by unfinished handlers go with
  // io_, which is destroyed last.
}

void DevToolsConnection::Impl::openPipe(PipeEnds pipe) {
  browserLevel_ = true;
  auto channel =
      std::make_shared<BrowserPipe>(io_.context(), pipe.fromBrowser, pipe.toBrowser, diagnostics_, settings_.messageMax);
  {
    std::lock_guard lock(mutex_);
    browser_ = Route{channel, "", "", std::make_shared<CallRegistry>(ids_, loss_)};
  }
  channel->listen(MessageChannel::Listener{
      .onMessage = [this](std::string text) { dispatchPipe(std::move(text)); },
      // The browser's one channel is gone: so is the browser, for every way to it.
      .onLost =
          [this](const std::string& cause) {
            const Error lost = loss_->giveUp(cause);
            {
              std::lock_guard lock(mutex_);
              if (browser_) browser_->calls->failAll(lost);
              if (page_) page_->calls->failAll(lost);
            }
            pageLost(lost);
          },
      .mayRead = [this] { return delivery_.hasRoom(); },
  });
}

bool DevToolsConnection::Impl::onPage() const {
  std::lock_guard lock(mutex_);
  return page_.has_value();
}

Result<std::optional<ReplyResult>> DevToolsConnection::Impl::request(const WaitContext& context, std::string_view method,
                                                                     std::optional<JsonValue> params, RequestMarks marks,
                                                                     bool toBrowser) {
  {
    // Once closed on purpose, the browser's end that followed is no loss: the request finds it
    // closed.
    std::lock_guard lock(mutex_);
    if (closed_) return fail("closed");
  }
  if (auto stop = stopped(context)) return fail(*stop);
  Route route;
  {
    std::lock_guard lock(mutex_);
    const std::optional<Route>& wanted = toBrowser ? browser_ : page_;
    if (!wanted) return fail(toBrowser && !browserLevel_ ? "no browser-level connection" : "closed");
    route = *wanted;
  }
  auto call = route.calls->create(std::string(method));
  if (!call) return fail(call.error());
  auto encoded = encodeRequest(call->id, method, params, marks.secretParams, route.sessionId);
  if (!encoded) {
    route.calls->forget(call->id);
    return fail(encoded.error());
  }
  route.channel->send(std::move(encoded->wire), std::move(encoded->shown));

  auto reply = route.calls->wait(*call, settings_.replyTimeout, context);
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

Result<void> DevToolsConnection::Impl::close(const WaitContext& context) {
  http_.endTrace();
  std::shared_ptr<MessageChannel> pipe;
  {
    std::lock_guard lock(mutex_);
    if (browser_) pipe = browser_->channel;
  }
  // Nothing but this connection reaches a browser on its pipe: it is closed with it. Its end of
  // the pipe then follows, which is no news.
  if (pipe && !loss_->error()) {
    pipe->expectEnd();
    (void)request(cleanUpContext(context).within(cleanUpBound), devtools::browserCloseMethod, std::nullopt, {}, true);
  }
  std::optional<Route> page, browser;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    page = std::exchange(page_, std::nullopt);
    browser = std::exchange(browser_, std::nullopt);
  }
  if (page) page->calls->failAll(Error("closed"));
  if (browser) browser->calls->failAll(Error("closed"));
  // Over the pipe both ways share the one channel.
  std::shared_ptr<MessageChannel> channel = browser ? browser->channel : page ? page->channel : nullptr;
  if (!channel) return {};
  return channel->close(closeBound);
}

Result<void> DevToolsConnection::Impl::followPage(const WaitContext& context, const std::optional<PageTarget>& page) {
  if (auto stop = stopped(context)) return fail(*stop);
  if (!browserLevel_) return followPageSocket(context, page);
  // A browser's own connection lists no pages of its own accord: it is given the page to follow.
  if (!page) return fail("no page to follow");
  return attachToPage(context, *page);
}

Result<void> DevToolsConnection::Impl::followPageSocket(const WaitContext& context, const std::optional<PageTarget>& page) {
  auto target = locatePage(http_, page, context);
  if (!target) return fail(target.error());

  std::optional<Route> old;
  {
    std::lock_guard lock(mutex_);
    if (page_ && page_->targetId == target->id) return {};
    old = std::exchange(page_, std::nullopt);
  }
  if (old) {
    old->calls->failAll(Error("closed"));
    diagnostics_->trace("disconnecting from current tab, id", old->targetId);
    old->channel->drop();
  }
  const std::string& url = target->webSocketDebuggerUrl;
  if (url.empty()) return fail("no websocket URL");

  diagnostics_->trace("connecting to tab", url);
  auto socket = std::make_shared<PageSocket>(io_.context(), target->id, diagnostics_, settings_.messageMax);
  if (auto opened = socket->open(url, settings_.httpTimeout, context); !opened) {
    diagnostics_->trace("dial error:", opened.error().text());
    if (opened.error().is(ErrorKind::Interrupted)) return fail(context.interruptionError());
    if (opened.error().is(ErrorKind::TimedOut)) return fail(loss_->giveUp(opened.error().text()));
    return fail(opened.error());
  }
  auto calls = std::make_shared<CallRegistry>(ids_, loss_);
  {
    std::lock_guard lock(mutex_);
    if (context.interrupted()) {
      socket->drop();
      return fail(context.interruptionError());
    }
    page_ = Route{socket, "", target->id, calls};
  }
  socket->listen(MessageChannel::Listener{
      .onMessage = [this, calls](std::string text) { dispatchSocket(*calls, std::move(text)); },
      .onLost =
          [this, calls](const std::string& cause) {
            const Error lost("connection lost: " + cause, ErrorKind::ConnectionLost);
            calls->failAll(lost);
            pageLost(lost);
          },
      .mayRead = [this] { return delivery_.hasRoom(); },
  });
  return {};
}

Result<void> DevToolsConnection::Impl::attachToPage(const WaitContext& context, const PageTarget& page) {
  std::shared_ptr<MessageChannel> channel;
  {
    std::lock_guard lock(mutex_);
    if (page_ && page_->targetId == page.id) return {};
    if (!browser_) return fail("closed");
    channel = browser_->channel;
  }
  // One flat session: its messages travel on the browser's pipe, marked with its id.
  auto attached = request(context, devtools::attachToTargetMethod, JsonValue{{"targetId", page.id}, {"flatten", true}}, {}, true);
  if (!attached) return fail(attached.error());
  const JsonValue* session = *attached ? member(**attached, "sessionId") : nullptr;
  if (session == nullptr || !session->is_string() || session->get<std::string>().empty()) {
    return fail("the browser gave no session for tab " + page.id);
  }
  std::optional<Route> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(page_, Route{channel, session->get<std::string>(), page.id, std::make_shared<CallRegistry>(ids_, loss_)});
  }
  if (old) {
    old->calls->failAll(Error("closed"));
    diagnostics_->trace("disconnecting from current tab, id", old->targetId);
  }
  diagnostics_->trace("connecting to tab, id", page.id, "session", session->get<std::string>());
  return {};
}

std::optional<Error> DevToolsConnection::Impl::stopped(const WaitContext& context) const {
  if (context.interrupted()) return context.interruptionError();
  return loss_->error();
}

void DevToolsConnection::Impl::dispatchSocket(CallRegistry& calls, std::string text) {
  IncomingMessage message = splitMessage(std::move(text));
  switch (message.kind) {
    case IncomingMessage::Kind::Malformed:
      diagnostics_->line("unmarshal", message.text, message.text.size(), message.problem);
      return;
    case IncomingMessage::Kind::Event: deliver(message); return;
    case IncomingMessage::Kind::Reply:
      traceReply(message);
      // A reply for which nobody waits any more (given up, or its socket let go) is dropped.
      (void)calls.resolve(message.id, std::move(message));
      return;
    case IncomingMessage::Kind::Ignored: return;
  }
}

void DevToolsConnection::Impl::dispatchPipe(std::string text) {
  IncomingMessage message = splitMessage(std::move(text));
  if (message.kind == IncomingMessage::Kind::Malformed) {
    diagnostics_->line("unmarshal", message.text, message.text.size(), message.problem);
    return;
  }
  if (message.kind == IncomingMessage::Kind::Ignored) return;
  std::shared_ptr<CallRegistry> pageCalls, browserCalls;
  std::string pageSession;
  {
    std::lock_guard lock(mutex_);
    if (page_) {
      pageCalls = page_->calls;
      pageSession = page_->sessionId;
    }
    if (browser_) browserCalls = browser_->calls;
  }
  const bool ofPage = !message.sessionId.empty() && message.sessionId == pageSession;
  if (message.kind == IncomingMessage::Kind::Reply) {
    traceReply(message);
    // Replies of a session the connection has left, or never had, find nobody.
    CallRegistry* calls = message.sessionId.empty() ? browserCalls.get() : ofPage ? pageCalls.get() : nullptr;
    if (calls != nullptr) (void)calls->resolve(message.id, std::move(message));
    return;
  }
  if (ofPage) return deliver(message);
  if (diagnostics_->tracing()) {
    diagnostics_->traceEvent(message.method, message.payload().value_or(std::string_view()), delivery_.waiting());
  }
  // The browser ended the page's session (its tab closed or crashed): what waits there gets no
  // answer any more, as when a page socket ends.
  if (message.sessionId.empty() && message.method == devtools::detachedFromTarget && pageCalls) {
    auto params = decodeObject(message.payload().value_or(std::string_view()));
    const JsonValue* session = params && *params ? member(**params, "sessionId") : nullptr;
    if (session != nullptr && session->is_string() && session->get<std::string>() == pageSession) {
      const Error lost("connection lost: the browser ended the tab's session", ErrorKind::ConnectionLost);
      pageCalls->failAll(lost);
      pageLost(lost);
    }
  }
}

void DevToolsConnection::Impl::traceReply(const IncomingMessage& reply) const {
  diagnostics_->trace("REPLY", reply.id, reply.payload().value_or(std::string_view()));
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

void DevToolsConnection::Impl::onPageLost(std::function<void(const Error&)> callback) {
  std::lock_guard lock(mutex_);
  pageLost_ = std::move(callback);
}

void DevToolsConnection::Impl::pageLost(const Error& error) {
  std::function<void(const Error&)> callback;
  {
    std::lock_guard lock(mutex_);
    // Closed on purpose: no news.
    if (closed_) return;
    callback = pageLost_;
  }
  if (callback) callback(error);
}

void DevToolsConnection::Impl::resumeReading() {
  std::shared_ptr<MessageChannel> channel;
  {
    std::lock_guard lock(mutex_);
    if (browser_) {
      channel = browser_->channel;
    } else if (page_) {
      channel = page_->channel;
    }
  }
  if (channel) channel->resume();
}

// ---------------------------------------------------------------------------------------

DevToolsConnection::DevToolsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevToolsConnection::~DevToolsConnection() = default;

Result<std::unique_ptr<DevToolsConnection>> DevToolsConnection::connect(const ConnectionSettings& settings,
                                                                        const WaitContext& context) {
  auto impl = std::make_unique<Impl>(settings);
  if (auto followed = impl->followPage(context, std::nullopt); !followed) return fail(followed.error());
  return std::unique_ptr<DevToolsConnection>(new DevToolsConnection(std::move(impl)));
}

std::unique_ptr<DevToolsConnection> DevToolsConnection::overPipe(const ConnectionSettings& settings, PipeEnds pipe) {
  auto impl = std::make_unique<Impl>(settings);
  impl->openPipe(pipe);
  return std::unique_ptr<DevToolsConnection>(new DevToolsConnection(std::move(impl)));
}

bool DevToolsConnection::browserLevel() const { return impl_->browserLevel(); }

bool DevToolsConnection::onPage() const { return impl_->onPage(); }

Result<std::optional<ReplyResult>> DevToolsConnection::request(const WaitContext& context, std::string_view method,
                                                               std::optional<JsonValue> params, RequestMarks marks) {
  return impl_->request(context, method, std::move(params), marks, false);
}

Result<std::optional<ReplyResult>> DevToolsConnection::browserRequest(const WaitContext& context, std::string_view method,
                                                                      std::optional<JsonValue> params, RequestMarks marks) {
  return impl_->request(context, method, std::move(params), marks, true);
}

void DevToolsConnection::onEvent(const std::string& method, EventCallback callback) {
  impl_->onEvent(method, std::move(callback));
}

void DevToolsConnection::onPageLost(std::function<void(const Error&)> callback) { impl_->onPageLost(std::move(callback)); }

Result<void> DevToolsConnection::close(const WaitContext& context) { return impl_->close(context); }

const BrowserHttp& DevToolsConnection::http() const { return impl_->http(); }

Result<void> DevToolsConnection::followPage(const WaitContext& context, const std::optional<PageTarget>& page) {
  return impl_->followPage(context, page);
}

void closeConnection(DevToolsConnection& connection, const WaitContext& context) {
  if (auto closed = connection.close(context); !closed) {
    log.errorf("[ERROR] Failed to close connection: %v\n", closed.error().text());
  }
}

}  // namespace pantograph

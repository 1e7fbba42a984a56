#include "browser/protocol/devtools_connection.hpp"

#include <utility>

#include "base/logger.hpp"
#include "browser/protocol/dialogs.hpp"
#include "browser/protocol/incoming_message.hpp"
#include "browser/protocol/wire_codec.hpp"

namespace pantograph {

namespace {

// How long a clean-up waits for the browser once the run has been interrupted.
constexpr std::chrono::seconds cleanUpBound{2};

std::shared_ptr<ConnectionShared> makeShared(const ConnectionSettings& settings) {
  auto shared = std::make_shared<ConnectionShared>();
  shared->diagnostics = std::make_shared<Diagnostics>(settings.trace, settings.secret);
  shared->replyTimeout = settings.replyTimeout;
  return shared;
}

}  // namespace

// Whether a Page.frameNavigated event's params report a new document of the main frame (a frame
// without parent). Scanned without decoding the whole frame record.
bool isMainFrameNavigation(std::string_view params) {
  auto decoded = decodeObject(params);
  if (!decoded || !*decoded) return false;
  const JsonValue* frame = member(**decoded, "frame");
  return frame != nullptr && frame->is_object() && member(*frame, "parentId") == nullptr;
}

// The events of a page's console: what a page may send without end.
bool isConsoleEvent(std::string_view method) {
  return method == devtools::consoleApiCalled || method == "Log.entryAdded" || method == "Runtime.exceptionThrown";
}

WaitContext cleanUpContext(const WaitContext& context) {
  return context.interrupted() ? context.withoutInterruption().within(cleanUpBound) : context;
}

// Threads: the caller's (main) thread makes every request, page move and close, one at a time.
// The I/O thread runs every channel's work and the dispatch of what comes in. The delivery thread
// runs the listeners. What more than one of them touches is below mutex_, or is thread-safe
// itself (the sessions, EventDelivery, Diagnostics).
DevToolsConnection::DevToolsConnection(const ConnectionSettings& settings, const WaitContext& run)
    : settings_(settings),
      shared_(makeShared(settings)),
      run_(run.interruption()),
      io_([diagnostics = shared_->diagnostics](std::string_view what) {
        if (what.empty()) return diagnostics->line("socket handler failed");
        diagnostics->line("socket handler failed:", what);
      }),
      // Past the console's bound, other events still queue, up to four times as many; then reading
      // pauses until the listeners have caught up.
      delivery_(4 * settings.eventQueueCapacity, [this] { io_.post([this] { resumeReading(); }); }) {}

DevToolsConnection::~DevToolsConnection() { stopIo(); }

void DevToolsConnection::stopIo() {
  // What still waits gets no answer any more; nothing the channels do afterwards is reported.
  shared_->closed = true;
  for (const auto& session : allSessions()) session->leaveWay();
  std::shared_ptr<MessageChannel> reading;
  {
    std::lock_guard lock(mutex_);
    reading = std::exchange(reading_, nullptr);
    sessions_.clear();
  }
  if (reading) reading->drop();
  reading.reset();
  io_.stop();
}

std::shared_ptr<PageSession> DevToolsConnection::addSession(std::string id) {
  auto session = std::make_shared<PageSession>(shared_, id, run_);
  std::lock_guard lock(mutex_);
  sessions_[id] = session;
  return session;
}

void DevToolsConnection::removeSession(const std::string& id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(id);
}

std::shared_ptr<PageSession> DevToolsConnection::sessionOf(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<PageSession>> DevToolsConnection::allSessions() const {
  std::vector<std::shared_ptr<PageSession>> all;
  std::lock_guard lock(mutex_);
  for (const auto& [id, session] : sessions_) all.push_back(session);
  return all;
}

void DevToolsConnection::listenTo(const std::shared_ptr<MessageChannel>& channel,
                                  std::function<void(const std::string&)> onLost) {
  {
    std::lock_guard lock(mutex_);
    reading_ = channel;
  }
  channel->listen(MessageChannel::Listener{
      .onMessage = [this](std::string text) { dispatch(std::move(text)); },
      .onLost = std::move(onLost),
      .mayRead = [this] { return delivery_.hasRoom(); },
  });
}

void DevToolsConnection::endPages(const Error& why) {
  for (const auto& session : allSessions()) {
    if (isPageSession(*session)) session->end(why);
  }
}

void DevToolsConnection::markClosed() {
  shared_->closed = true;
  for (const auto& session : allSessions()) session->leaveWay();
}

void DevToolsConnection::dispatch(std::string text) {
  IncomingMessage message = splitMessage(std::move(text));
  switch (message.kind) {
    case IncomingMessage::Kind::Malformed:
      diagnostics().line("unmarshal", message.text, message.text.size(), message.problem);
      return;
    case IncomingMessage::Kind::Ignored: return;
    case IncomingMessage::Kind::Reply: {
      diagnostics().trace("REPLY", message.id, message.payload().value_or(std::string_view()));
      // Replies of a session the connection has left, or never had, find nobody.
      if (auto session = sessionOf(message.sessionId)) session->resolve(std::move(message));
      return;
    }
    case IncomingMessage::Kind::Event: {
      if (diagnostics().tracing()) {
        diagnostics().traceEvent(message.method, message.payload().value_or(std::string_view()), delivery_.waiting());
      }
      auto session = sessionOf(message.sessionId);
      if (!session) return;
      noteEvent(*session, message);
      deliver(*session, message);
      return;
    }
  }
}

void DevToolsConnection::noteEvent(PageSession& session, const IncomingMessage& event) {
  // A page that floods its console makes the browser queue for the run what the run cannot take
  // in as fast (its memory grows without end) and holds every reply up behind it: it is ended as a
  // crashed one is, and its tab closed.
  if (isConsoleEvent(event.method) && session.countConsoleEvent() == settings_.consoleFloodLimit + 1) {
    session.end(Error("the page floods its console (more than " + std::to_string(settings_.consoleFloodLimit) +
                          " messages since it was opened): it was ended",
                      ErrorKind::PageCrashed));
    stopEventsOf(session);
  }
  // The page's renderer is gone: nothing it was asked, and nothing it was waited for, comes.
  if (event.method == devtools::targetCrashed) session.end(Error("the page crashed", ErrorKind::PageCrashed));
  if (event.method == devtools::frameNavigated && isMainFrameNavigation(event.payload().value_or(std::string_view()))) {
    session.newDocument();
  }
  // A dialog or a download waits for nobody: answered at once, on the way it came.
  answerAtOnce(event, session.id(), *shared_->ids, [this] {
    std::lock_guard lock(mutex_);
    return reading_;
  }());
}

void DevToolsConnection::stopEventsOf(const PageSession& session) {
  // On the browser's own connection every page shares one pipe: what the browser still sends of
  // a flooding page holds every reply up behind it, the fresh tab's too, for as long as the run
  // takes to read it. Left at once, the page sends nothing more; its tab is closed as a crashed
  // one's. Over the port the page has a socket of its own, which its close ends.
  if (session.id().empty()) return;
  std::shared_ptr<MessageChannel> channel;
  {
    std::lock_guard lock(mutex_);
    channel = reading_;
  }
  if (!channel) return;
  auto leave =
      encodeRequest(shared_->ids->take(), devtools::detachFromTargetMethod, JsonValue{{"sessionId", session.id()}}, false, "");
  if (leave) channel->send(std::move(leave->wire), std::move(leave->shown));
}

void DevToolsConnection::deliver(PageSession& session, const IncomingMessage& event) {
  auto listeners = session.listenersOf(event.method);
  if (listeners.empty()) return;
  // A page that writes to its console faster than its listeners take it in loses what is past
  // the bound: reading goes on (else the browser would hold the flood in its own memory, and the
  // replies behind it), and no other event is lost.
  if (isConsoleEvent(event.method) && delivery_.waiting() >= settings_.eventQueueCapacity) {
    session.dropConsoleEvent();
    return;
  }
  const std::uint64_t document = session.document();
  // Decoded on the delivery thread; the task holds what it needs, so it may outlive us.
  delivery_.push([listeners = std::move(listeners), params = std::string(event.payload().value_or(std::string_view())), document,
                  diagnostics = shared_->diagnostics] {
    auto decoded = decodeObject(params);
    if (!decoded) {
      diagnostics->line("unmarshal", params, params.size(), decoded.error().text());
      return;
    }
    const JsonValue object = decoded->has_value() ? **decoded : JsonValue::object();
    for (const auto& listener : listeners) (*listener)(object, document);
  });
}

void DevToolsConnection::resumeReading() {
  std::shared_ptr<MessageChannel> channel;
  {
    std::lock_guard lock(mutex_);
    channel = reading_;
  }
  if (channel) channel->resume();
}

void closeConnection(DevToolsConnection& connection, const WaitContext& context) {
  if (auto closed = connection.close(context); !closed) {
    log.errorf("[ERROR] Failed to close connection: %v\n", closed.error().text());
  }
}

}  // namespace pantograph

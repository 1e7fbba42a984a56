#include "base/logger.hpp"
#include "browser/transport/channels.hpp"
#include "browser/protocol/devtools_connection.hpp"

namespace pantograph {

namespace {

// How long closing waits for the browser's answer to Browser.close, and for the I/O thread to
// close the pipe.
constexpr std::chrono::seconds browserCloseBound{2};
constexpr std::chrono::seconds closeBound{5};

}  // namespace

PipeConnection::PipeConnection(const ConnectionSettings& settings, const WaitContext& run)
    : DevToolsConnection(settings, run), browser_(addSession("")) {}

PipeConnection::~PipeConnection() { stopIo(); }

std::unique_ptr<PipeConnection> PipeConnection::open(const ConnectionSettings& settings, PipeEnds pipe, const WaitContext& run) {
  std::unique_ptr<PipeConnection> connection(new PipeConnection(settings, run));
  auto channel = openBrowserPipe(connection->io(), pipe, connection->shared_->diagnostics, settings.messageMax);
  connection->pipe_ = channel;
  connection->browser_->takeWay(channel, "");
  PipeConnection* self = connection.get();
  // The browser's one channel is gone: so is the browser, for every session.
  connection->listenTo(channel, [self](const std::string& cause) {
    const Error lost = self->shared_->loss->giveUp(cause, ConnectionLoss::Why::ChannelFailed);
    if (self->closed()) return;
    for (const auto& session : self->allSessions()) session->end(lost);
  });
  return connection;
}

Result<std::shared_ptr<PageSession>> PipeConnection::attach(const WaitContext& context, const std::string& targetId,
                                                            const std::shared_ptr<PageSession>& replacing) {
  // One flat session: its messages travel on the browser's pipe, marked with its id.
  auto attached = browser_->send(context, devtools::attachToTargetMethod, JsonValue{{"targetId", targetId}, {"flatten", true}});
  if (!attached) return fail(attached.error());
  const JsonValue* id = *attached ? member(**attached, "sessionId") : nullptr;
  if (id == nullptr || !id->is_string() || id->get<std::string>().empty()) {
    return fail("the browser gave no session for tab " + targetId);
  }
  auto session = addSession(id->get<std::string>());
  session->takeWay(pipe_, targetId);
  // Whether the browser itself still answers tells a page that hangs from a browser that froze.
  session->probeWith([browser = browser_](const WaitContext& context) {
    auto answered = browser->send(context, devtools::browserVersionMethod, std::nullopt, {.probe = true});
    return answered || answered.error().is(ErrorKind::Refused);
  });
  if (replacing) {
    const std::string oldTarget = replacing->target();
    replacing->leaveWay();
    removeSession(replacing->id());
    diagnostics().trace("disconnecting from current tab, id", oldTarget);
  }
  diagnostics().trace("connecting to tab, id", targetId, "session", session->id());
  return session;
}

void PipeConnection::noteEvent(PageSession& session, const IncomingMessage& event) {
  DevToolsConnection::noteEvent(session, event);
  if (&session != browser_.get()) return;
  if (event.method == devtools::browserTargetCrashed) {
    // Told on the browser's session, also for a page whose renderer never started (and so never
    // tells anything on its own session).
    auto params = decodeObject(event.payload().value_or(std::string_view()));
    const JsonValue* target = params && *params ? member(**params, "targetId") : nullptr;
    if (target == nullptr || !target->is_string()) return;
    for (const auto& page : allSessions()) {
      if (page != browser_ && page->target() == target->get<std::string>()) {
        page->end(Error("the page crashed", ErrorKind::PageCrashed));
      }
    }
    return;
  }
  if (event.method == devtools::attachedToTarget) return pageOpened(event);
  if (event.method != devtools::detachedFromTarget) return;
  // The browser ended a page's session (its tab closed or crashed): what waits there gets no
  // answer any more, as when a page socket ends.
  auto params = decodeObject(event.payload().value_or(std::string_view()));
  const JsonValue* id = params && *params ? member(**params, "sessionId") : nullptr;
  if (id == nullptr || !id->is_string()) return;
  if (auto ended = sessionOf(id->get<std::string>()); ended && ended != browser_) {
    ended->end(Error("connection lost: the browser ended the tab's session", ErrorKind::ConnectionLost));
  }
}

void PipeConnection::tell(const std::string& sessionId, std::string_view method, JsonValue params) {
  // Nobody waits for its reply: the reply finds no request of its id and is dropped.
  if (auto encoded = encodeRequest(shared_->ids->take(), method, params, false, sessionId)) {
    pipe_->send(std::move(encoded->wire), std::move(encoded->shown));
  }
}

void PipeConnection::pageOpened(const IncomingMessage& event) {
  auto params = decodeObject(event.payload().value_or(std::string_view()));
  if (!params || !*params) return;
  const JsonValue* session = member(**params, "sessionId");
  const JsonValue* info = member(**params, "targetInfo");
  const JsonValue* target = info != nullptr ? member(*info, "targetId") : nullptr;
  if (session == nullptr || !session->is_string() || target == nullptr || !target->is_string()) return;
  // A page that a page opened (a pop-up) is closed before it loads: a chain of them would cost
  // the run the browser's processor and memory, and no diagram is shown in one. It is let go
  // first: held, it would hold its opener too, which shares its renderer's thread (the opener
  // would stop where it opened it, under a "paused" overlay, and never draw again). The close
  // follows on the same pipe, before the pop-up's own document has come.
  if (const JsonValue* opener = member(*info, "openerId");
      opener != nullptr && opener->is_string() && !opener->get<std::string>().empty()) {
    log.debug("[DEBUG] Closed a page that the page opened (a pop-up)");
    tell(session->get<std::string>(), devtools::runIfWaitingForDebuggerMethod, JsonValue::object());
    tell("", devtools::closeTargetMethod, JsonValue{{"targetId", target->get<std::string>()}});
    return;
  }
  // The run's own tabs, held at their start, run.
  const JsonValue* waiting = member(**params, "waitingForDebugger");
  if (waiting != nullptr && waiting->is_boolean() && waiting->get<bool>()) {
    tell(session->get<std::string>(), devtools::runIfWaitingForDebuggerMethod, JsonValue::object());
  }
}

Result<void> PipeConnection::close(const WaitContext& context) {
  // Nothing but this connection reaches a browser on its pipe: it is closed with it. Its end of
  // the pipe then follows, which is no news.
  if (!closed() && !shared_->loss->error()) {
    pipe_->expectEnd();
    (void)browser_->send(cleanUpContext(context).within(browserCloseBound), devtools::browserCloseMethod);
  }
  const bool first = !closed();
  markClosed();
  if (!first) return {};
  return pipe_->close(closeBound);
}

}  // namespace pantograph

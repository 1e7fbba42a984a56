#include "browser/protocol/devtools_connection.hpp"
#include "browser/transport/channels.hpp"

namespace pantograph {

PortConnection::PortConnection(const ConnectionSettings& settings, const WaitContext& run)
    : DevToolsConnection(settings, run),
      http_(HttpTarget{settings.host, settings.port, settings.httpTimeout}, shared_->diagnostics, settings.secret, shared_->loss),
      page_(addSession("")) {
  // The browser's HTTP interface answers apart from its pages: whether it still does tells a page
  // that hangs from a browser that froze. Not through http_, whose bound would give it up.
  page_->probeWith([this](const WaitContext& context) {
    return httpExchange(HttpMethod::Get, HttpTarget{settings_.host, settings_.port, settings_.httpTimeout}, devtools::versionPath,
                        diagnostics(), context)
        .has_value();
  });
}

PortConnection::~PortConnection() { stopIo(); }

Result<std::unique_ptr<PortConnection>> PortConnection::open(const ConnectionSettings& settings, const WaitContext& context) {
  std::unique_ptr<PortConnection> connection(new PortConnection(settings, context));
  if (auto followed = connection->follow(context, std::nullopt); !followed) return fail(followed.error());
  return connection;
}

Result<void> PortConnection::follow(const WaitContext& context, const std::optional<PageTarget>& page) {
  if (context.interrupted()) return fail(context.interruptionError());
  if (auto lost = shared_->loss->error()) return fail(*lost);
  auto target = locatePage(http_, page, context);
  if (!target) return fail(target.error());

  if (socket_ && page_->target() == target->id) return {};
  if (auto old = std::exchange(socket_, nullptr)) {
    const std::string oldTarget = page_->target();
    page_->leaveWay();
    diagnostics().trace("disconnecting from current tab, id", oldTarget);
    old->drop();
  }
  const std::string& url = target->webSocketDebuggerUrl;
  if (url.empty()) return fail("no websocket URL");

  diagnostics().trace("connecting to tab", url);
  auto opened = openPageSocket(io(), target->id, url, shared_->diagnostics, settings_.messageMax, settings_.httpTimeout, context);
  if (!opened) {
    diagnostics().trace("dial error:", opened.error().text());
    if (opened.error().is(ErrorKind::Interrupted)) return fail(context.interruptionError());
    if (opened.error().is(ErrorKind::TimedOut)) return fail(shared_->loss->giveUp(opened.error().text()));
    return fail(opened.error());
  }
  std::shared_ptr<MessageChannel> socket = std::move(*opened);
  if (context.interrupted()) {
    socket->drop();
    return fail(context.interruptionError());
  }
  socket_ = socket;
  page_->takeWay(socket, target->id);
  listenTo(socket, [this, way = socket.get()](const std::string& cause) {
    // A socket the connection left, or a close it asked for, is no news.
    if (closed() || !page_->travelsOn(way)) return;
    page_->end(Error("connection lost: " + cause, ErrorKind::ConnectionLost));
  });
  return {};
}

Result<void> PortConnection::close(const WaitContext&) {
  http_.endTrace();
  markClosed();
  auto socket = std::exchange(socket_, nullptr);
  if (!socket) return {};
  return socket->close(std::chrono::seconds(5));
}

}  // namespace pantograph

#include "browser/page_socket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>

#include "base/socket_owner.hpp"
#include "base/text_format.hpp"
#include "browser/tcp_endpoints.hpp"

namespace pantograph {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The steps that can fail, as their errors and diagnostic lines name them.
constexpr std::string_view connectStep = "connect";
constexpr std::string_view handshakeStep = "handshake";
constexpr std::string_view readStep = "read message";
constexpr std::string_view writeStep = "write message";

}  // namespace

PageSocket::PageSocket(asio::io_context& io, std::string pageId, std::shared_ptr<const Diagnostics> diagnostics,
                       std::size_t maxMessage)
    : ws_(io), pageId_(std::move(pageId)), diagnostics_(std::move(diagnostics)), maxMessage_(maxMessage) {}

Result<void> PageSocket::open(const std::string& url, std::chrono::milliseconds bound, const WaitContext& context) {
  const std::string malformed = "malformed websocket URL " + quote(url);
  if (urlScheme(url) != "ws") return pantograph::fail(malformed + ": only ws:// is served");
  auto parts = splitUrl(url);
  if (!parts) return pantograph::fail(parts.error().wrap(malformed));
  const std::string where = "websocket " + quote(url);
  auto endpoints = resolveEndpoints(parts->host, parts->port);
  if (!endpoints) return pantograph::fail(where + ": " + endpoints.error().text());

  hostField_ = parts->hostAndPort();
  path_ = parts->target;
  bound_ = bound;
  deadline_ = *context.within(bound).deadline();
  auto outcome = opened_.get_future();
  // Letting the socket go ends the opening at once, as a cancelled step.
  auto wake = context.onInterrupt([this] { drop(); });
  asio::post(ws_.get_executor(), [self = shared_from_this(), endpoints = std::move(*endpoints)] {
    // Let go before the opening began: it ends as a cancelled connect.
    if (self->dropped_) return self->fail(asio::error::operation_aborted, connectStep);
    auto& stream = beast::get_lowest_layer(self->ws_);
    stream.expires_at(self->deadline_);
    stream.async_connect(endpoints, beast::bind_front_handler(&PageSocket::onConnect, self));
  });
  std::optional<Error> problem = outcome.get();
  if (problem) {
    drop();
    Error failure = problem->wrap(where);
    // Cut short by the interruption: the step's own error says how, its kind says why.
    if (context.interrupted()) failure = Error(failure.text(), ErrorKind::Interrupted);
    return pantograph::fail(std::move(failure));
  }
  return {};
}

void PageSocket::onConnect(beast::error_code ec, const tcp::endpoint&) {
  if (ec) return fail(ec, connectStep);
  // Whoever listens on the port is handed what the run sends: only a program of this user or root.
  if (auto owner = checkPeerOwner(beast::get_lowest_layer(ws_).socket().native_handle()); !owner)
    return opened_.set_value(owner.error());
  // From here the WebSocket's own timer bounds the handshake; the stream's must be off.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout limits{};
  const auto now = std::chrono::steady_clock::now();
  limits.handshake_timeout = std::max(deadline_, now) - now;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws_.set_option(limits);
  ws_.read_message_max(maxMessage_);
  // Noted for fail(): a close message that came is the failure, whatever ends the reading.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) closeReceived_ = true;
  });
  // The browser gets each request as one frame, as it sends its own.
  ws_.auto_fragment(false);
  ws_.async_handshake(hostField_, path_, beast::bind_front_handler(&PageSocket::onHandshake, shared_from_this()));
}

void PageSocket::onHandshake(beast::error_code ec) {
  if (ec) return fail(ec, handshakeStep);
  open_ = true;
  opened_.set_value(std::nullopt);
}

void PageSocket::listen(Listener listener) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), listener = std::move(listener)]() mutable {
    self->listener_ = std::move(listener);
    self->doRead();
  });
}

void PageSocket::resume() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    if (self->paused_) self->doRead();
  });
}

void PageSocket::doRead() {
  if (dropped_ || stopped_ || reading_) return;
  // While the listener has no room nothing more is read: the browser's messages wait in the
  // network buffers until the callbacks have caught up.
  paused_ = listener_.mayRead && !listener_.mayRead();
  if (paused_) return;
  reading_ = true;
  ws_.async_read(incoming_, beast::bind_front_handler(&PageSocket::onRead, shared_from_this()));
}

void PageSocket::onRead(beast::error_code ec, std::size_t) {
  reading_ = false;
  if (dropped_) return;
  if (ec) return fail(ec, readStep);
  std::string message = beast::buffers_to_string(incoming_.data());
  incoming_.consume(incoming_.size());
  if (incoming_.capacity() > (std::size_t{1} << 20)) incoming_.shrink_to_fit();
  if (listener_.onMessage) listener_.onMessage(std::move(message));
  doRead();
}

void PageSocket::send(std::string text, std::string shown) {
  text += '\n';
  asio::post(ws_.get_executor(), [self = shared_from_this(), out = Outgoing{std::move(text), std::move(shown)}]() mutable {
    if (self->dropped_ || self->writeFailed_) return;
    self->outbox_.push_back(std::move(out));
    if (!self->writing_) self->doWrite();
  });
}

void PageSocket::doWrite() {
  if (outbox_.empty() || dropped_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  diagnostics_->trace("SEND " + outbox_.front().shown);
  ws_.text(true);
  ws_.async_write(asio::buffer(outbox_.front().text), beast::bind_front_handler(&PageSocket::onWrite, shared_from_this()));
}

void PageSocket::onWrite(beast::error_code ec, std::size_t) {
  if (dropped_) return;
  if (ec) return fail(ec, writeStep);
  outbox_.pop_front();
  doWrite();
}

void PageSocket::fail(beast::error_code ec, std::string_view what) {
  if (!open_) {
    // Opening: the failure is the opener's error.
    const bool late = ec == beast::error::timeout;
    std::string why = what == connectStep && late ? "timeout after " + durationText(bound_) : ec.message();
    opened_.set_value(Error(std::string(what) + ": " + why, late ? ErrorKind::TimedOut : ErrorKind::Failed));
    return;
  }
  if (dropped_) return;
  if (what == writeStep) {
    // What is still to be sent is lost; reading goes on.
    diagnostics_->line("write message:", ec.message());
    writeFailed_ = true;
    writing_ = false;
    outbox_.clear();
    lost("write message: " + ec.message());
    return;
  }
  // Beast answers a close message and then ends the network connection; when the peer has
  // gone already, that ending's error (not connected, reset, broken pipe) comes instead of
  // `closed`. The close message came all the same, and is what is reported.
  if (closeReceived_) ec = websocket::error::closed;
  // What failed, and the line that says what that means for the connection: the socket's close
  // (a close message, or the end of the network connection), a network failure, or neither.
  std::string text;
  std::string_view meaning;
  if (ec == websocket::error::closed) {
    auto reason = ws_.reason();
    text = "websocket closed by the peer with code " + std::to_string(reason.code);
    if (!reason.reason.empty()) text += " " + quote(std::string_view(reason.reason.data(), reason.reason.size()));
    meaning = "unexpected close error";
  } else if (ec == asio::error::eof || ec == http::error::end_of_stream) {
    text = "connection closed by the peer without a close message";
    meaning = "unexpected close error";
  } else {
    text = ec.message();
    if (ec.category() == asio::error::get_system_category() || ec.category() == asio::error::get_netdb_category() ||
        ec.category() == asio::error::get_misc_category() || ec == beast::error::timeout) {
      meaning = "permanent network error";
    }
  }
  // A close the connection asked for is no news.
  if (!(endExpected_ && meaning == "unexpected close error")) {
    diagnostics_->line("read message:", text);
    if (!meaning.empty()) diagnostics_->line(meaning);
  }
  // Whatever the failure, this socket is read no more: a protocol error would only repeat.
  stopped_ = true;
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  lost(text);
}

void PageSocket::lost(const std::string& cause) {
  if (lostReported_) return;
  lostReported_ = true;
  if (listener_.onLost) listener_.onLost(cause);
}

void PageSocket::drop() { closeNetwork(nullptr); }

Result<void> PageSocket::close(std::chrono::milliseconds bound) {
  auto closed = std::make_shared<std::promise<beast::error_code>>();
  auto outcome = closed->get_future();
  closeNetwork(closed);
  if (outcome.wait_for(bound) != std::future_status::ready) return {};
  if (auto error = outcome.get()) return pantograph::fail("close: " + error.message());
  return {};
}

void PageSocket::closeNetwork(std::shared_ptr<std::promise<beast::error_code>> closed) {
  dropped_ = true;
  // The network connection ends without a WebSocket close message.
  asio::post(ws_.get_executor(), [self = shared_from_this(), closed = std::move(closed)] {
    beast::error_code error;
    auto& socket = beast::get_lowest_layer(self->ws_).socket();
    if (socket.is_open()) socket.close(error);
    if (closed) closed->set_value(error);
  });
}

}  // namespace pantograph

#include "browser/transport/page_socket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>

#include "base/socket_owner.hpp"
#include "base/text_format.hpp"
#include "browser/transport/tcp_endpoints.hpp"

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

}  // namespace

PageSocket::PageSocket(IoThread& io, std::string pageId, std::shared_ptr<const Diagnostics> diagnostics, std::size_t maxMessage)
    : MessageChannel(io, std::move(diagnostics)), ws_(io.context()), pageId_(std::move(pageId)), maxMessage_(maxMessage) {}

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
  asio::post(ws_.get_executor(), [self = self(), endpoints = std::move(*endpoints)] {
    // Let go before the opening began: it ends as a cancelled connect.
    if (self->dropped()) return self->failOpening(asio::error::operation_aborted, connectStep);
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
  if (ec) return failOpening(ec, connectStep);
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
  // Noted for the read's failure: a close message that came is the failure, whatever ends the
  // reading.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) closeReceived_ = true;
  });
  // The browser gets each request as one frame, as it sends its own.
  ws_.auto_fragment(false);
  ws_.async_handshake(hostField_, path_, beast::bind_front_handler(&PageSocket::onHandshake, self()));
}

void PageSocket::onHandshake(beast::error_code ec) {
  if (ec) return failOpening(ec, handshakeStep);
  opened_.set_value(std::nullopt);
}

void PageSocket::failOpening(beast::error_code ec, std::string_view step) {
  const bool late = ec == beast::error::timeout;
  std::string why = step == connectStep && late ? "timeout after " + durationText(bound_) : ec.message();
  opened_.set_value(Error(std::string(step) + ": " + why, late ? ErrorKind::TimedOut : ErrorKind::Failed));
}

void PageSocket::readOne() {
  ws_.async_read(incoming_, [self = self()](beast::error_code ec, std::size_t) {
    if (ec) return self->onReadFailed(ec);
    std::string message = beast::buffers_to_string(self->incoming_.data());
    self->incoming_.consume(self->incoming_.size());
    if (self->incoming_.capacity() > (std::size_t{1} << 20)) self->incoming_.shrink_to_fit();
    self->received(std::move(message));
  });
}

void PageSocket::onReadFailed(beast::error_code ec) {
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
    meaning = closeMeaning;
  } else if (ec == asio::error::eof || ec == http::error::end_of_stream) {
    text = "connection closed by the peer without a close message";
    meaning = closeMeaning;
  } else {
    text = ec.message();
    if (ec.category() == asio::error::get_system_category() || ec.category() == asio::error::get_netdb_category() ||
        ec.category() == asio::error::get_misc_category() || ec == beast::error::timeout) {
      meaning = networkMeaning;
    }
  }
  failRead(text, meaning);
}

void PageSocket::writeOne(const std::string& framed) {
  ws_.text(true);
  ws_.async_write(asio::buffer(framed), [self = self()](beast::error_code ec, std::size_t) {
    self->written(ec ? std::optional<std::string>(ec.message()) : std::nullopt);
  });
}

std::optional<std::string> PageSocket::shutDown() {
  // The network connection ends without a WebSocket close message.
  beast::error_code error;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  if (socket.is_open()) socket.close(error);
  if (error) return error.message();
  return std::nullopt;
}

}  // namespace pantograph

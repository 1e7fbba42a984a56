#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/error.hpp"
#include "base/wait_context.hpp"
#include "browser/transport/diagnostics.hpp"
#include "browser/transport/message_channel.hpp"

namespace pantograph {

// One WebSocket to one page: the channel of a connection to a browser on its debugging port.
// The stream belongs to the connection's I/O thread. Each step of its opening runs there as the
// handler of the step before it (connect, handshake), and the reading and writing as the channel
// asks for them. Each message goes out as one text frame, ended by a line feed.
class PageSocket : public MessageChannel {
 public:
  // Messages longer than `maxMessage` bytes end the socket.
  PageSocket(IoThread& io, std::string pageId, std::shared_ptr<const Diagnostics> diagnostics, std::size_t maxMessage);

  const std::string& pageId() const { return pageId_; }

  // Connects to the page's ws:// URL and shakes hands (no Origin header field, no subprotocol,
  // no extension), both within `bound` and the context's deadline; the context's interruption
  // ends it at once. Blocks the calling thread, which is never the I/O thread. Fails with
  // `websocket "<url>": connect: <why>` or `...: handshake: <why>` (of kind TimedOut when the
  // deadline ran out, of kind Interrupted when the interruption cut it short), or a text
  // naming the malformed URL; a failed socket is let go. drop() from another thread ends an
  // opening under way too.
  Result<void> open(const std::string& url, std::chrono::milliseconds bound, const WaitContext& context);

 private:
  std::shared_ptr<PageSocket> self() { return std::static_pointer_cast<PageSocket>(shared_from_this()); }

  // Opening.
  void onConnect(boost::beast::error_code ec, const boost::asio::ip::tcp::endpoint& endpoint);
  void onHandshake(boost::beast::error_code ec);
  void failOpening(boost::beast::error_code ec, std::string_view step);

  // The channel's framing: one text frame per message, ended by a line feed.
  void readOne() override;
  void writeOne(const std::string& framed) override;
  std::string frame(std::string text) const override { return text + '\n'; }
  std::optional<std::string> shutDown() override;
  // A failed read, as its lines and the loss name it.
  void onReadFailed(boost::beast::error_code ec);

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  const std::string pageId_;
  const std::size_t maxMessage_;

  // Written by open() before it posts the first step, then read on the I/O thread only.
  std::string hostField_;
  std::string path_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds bound_{0};         // as errors name it
  std::promise<std::optional<Error>> opened_;  // why opening failed, if it did

  // I/O thread only.
  boost::beast::flat_buffer incoming_;
  bool closeReceived_ = false;  // the peer sent a close message
};

}  // namespace pantograph

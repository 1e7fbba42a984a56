#pragma once

#include <atomic>
#include <chrono>
#include <deque>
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
#include "browser/diagnostics.hpp"
#include "browser/message_channel.hpp"

namespace pantograph {

// One WebSocket to one page: the channel of a connection to a browser on its debugging port.
// The stream belongs to the connection's I/O thread. Each step of its work runs there as the
// handler of the step before it (connect, handshake; read after read; write after write), and
// every failure goes through fail(). Other threads reach the socket only through the public
// calls, which post their work to the I/O thread. Each message goes out as one text frame,
// ended by a line feed.
class PageSocket : public MessageChannel, public std::enable_shared_from_this<PageSocket> {
 public:
  // Messages longer than `maxMessage` bytes end the socket.
  PageSocket(boost::asio::io_context& io, std::string pageId, std::shared_ptr<const Diagnostics> diagnostics,
             std::size_t maxMessage);

  const std::string& pageId() const { return pageId_; }

  // Connects to the page's ws:// URL and shakes hands (no Origin header field, no subprotocol,
  // no extension), both within `bound` and the context's deadline; the context's interruption
  // ends it at once. Blocks the calling thread, which is never the I/O thread. Fails with
  // `websocket "<url>": connect: <why>` or `...: handshake: <why>` (of kind TimedOut when the
  // deadline ran out, of kind Interrupted when the interruption cut it short), or a text
  // naming the malformed URL; a failed
  // socket is let go. drop() from another thread ends an opening under way too.
  Result<void> open(const std::string& url, std::chrono::milliseconds bound, const WaitContext& context);

  void listen(Listener listener) override;
  void send(std::string text, std::string shown) override;
  void resume() override;
  void expectEnd() override { endExpected_ = true; }
  // The network connection ends without a WebSocket close message.
  void drop() override;
  Result<void> close(std::chrono::milliseconds bound) override;

 private:
  struct Outgoing {
    std::string text;
    std::string shown;
  };

  // Opening.
  void onConnect(boost::beast::error_code ec, const boost::asio::ip::tcp::endpoint& endpoint);
  void onHandshake(boost::beast::error_code ec);
  // Reading and writing.
  void doRead();
  void onRead(boost::beast::error_code ec, std::size_t bytes);
  void doWrite();
  void onWrite(boost::beast::error_code ec, std::size_t bytes);
  // The one way out for every failure, named by the step that failed.
  void fail(boost::beast::error_code ec, std::string_view what);
  void lost(const std::string& cause);
  void closeNetwork(std::shared_ptr<std::promise<boost::beast::error_code>> closed);

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  const std::string pageId_;
  const std::shared_ptr<const Diagnostics> diagnostics_;
  const std::size_t maxMessage_;
  // Set from any thread when the socket is let go on purpose (close, another page): what then
  // fails on it is no news and is not reported.
  std::atomic<bool> dropped_{false};
  std::atomic<bool> endExpected_{false};

  // Written by open() before it posts the first step, then read on the I/O thread only.
  std::string hostField_;
  std::string path_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds bound_{0};         // as errors name it
  std::promise<std::optional<Error>> opened_;  // why opening failed, if it did

  // I/O thread only.
  bool open_ = false;
  Listener listener_;
  boost::beast::flat_buffer incoming_;
  bool reading_ = false;
  bool paused_ = false;
  bool stopped_ = false;
  bool closeReceived_ = false;  // the peer sent a close message
  bool lostReported_ = false;
  bool writing_ = false;
  bool writeFailed_ = false;
  std::deque<Outgoing> outbox_;
};

}  // namespace pantograph

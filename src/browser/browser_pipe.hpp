#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "browser/diagnostics.hpp"
#include "browser/message_channel.hpp"

namespace pantograph {

// The browser's own DevTools connection: the pipe that a browser started with
// --remote-debugging-pipe reads requests from (its descriptor 3) and the one it writes replies
// and events to (its descriptor 4). Each message is one JSON text ended by a NUL byte. Nothing
// listens on a port: only the process that holds these descriptors reaches the browser.
//
// The descriptors belong to the connection's I/O thread, as a page socket's stream does; the
// public calls post their work there. A write to a pipe whose reader has gone fails with EPIPE
// (the I/O thread blocks SIGPIPE) and is a lost channel like any other failure.
class BrowserPipe : public MessageChannel, public std::enable_shared_from_this<BrowserPipe> {
 public:
  // Takes over `fromBrowser` (read) and `toBrowser` (written); messages longer than `maxMessage`
  // bytes end the channel.
  BrowserPipe(boost::asio::io_context& io, int fromBrowser, int toBrowser, std::shared_ptr<const Diagnostics> diagnostics,
              std::size_t maxMessage);

  void listen(Listener listener) override;
  void send(std::string text, std::string shown) override;
  void resume() override;
  void expectEnd() override { endExpected_ = true; }
  // Closes both descriptors: the browser reads the end of its requests and ends by itself.
  void drop() override;
  Result<void> close(std::chrono::milliseconds bound) override;

 private:
  struct Outgoing {
    std::string text;
    std::string shown;
  };

  void doRead();
  void onRead(const boost::system::error_code& error, std::size_t bytes);
  void doWrite();
  void onWrite(const boost::system::error_code& error);
  // The one way out for every read failure: "read message:" with `text` and the line that says
  // what it means (none when empty), then the listener's onLost.
  void fail(const std::string& text, std::string_view meaning);
  void closeDescriptors();

  boost::asio::posix::stream_descriptor in_;
  boost::asio::posix::stream_descriptor out_;
  const std::shared_ptr<const Diagnostics> diagnostics_;
  const std::size_t maxMessage_;
  std::atomic<bool> dropped_{false};
  std::atomic<bool> endExpected_{false};

  // I/O thread only.
  Listener listener_;
  std::string incoming_;  // what has been read and not yet handed on
  bool reading_ = false;
  bool paused_ = false;
  bool stopped_ = false;
  bool lostReported_ = false;
  bool writing_ = false;
  bool writeFailed_ = false;
  std::deque<Outgoing> outbox_;
};

}  // namespace pantograph

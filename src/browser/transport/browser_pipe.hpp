#pragma once

#include <cstddef>
#include <deque>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "browser/transport/diagnostics.hpp"
#include "browser/transport/message_channel.hpp"

namespace pantograph {

// The browser's own DevTools connection: the pipe that a browser started with
// --remote-debugging-pipe reads requests from (its descriptor 3) and the one it writes replies
// and events to (its descriptor 4). Each message is one JSON text ended by a NUL byte. Nothing
// listens on a port: only the process that holds these descriptors reaches the browser.
//
// The descriptors belong to the connection's I/O thread, as a page socket's stream does. A write
// to a pipe whose reader has gone fails with EPIPE (the I/O thread blocks SIGPIPE) and is a lost
// channel like any other failure. Shutting it down closes both descriptors: the browser reads the
// end of its requests and ends by itself.
class BrowserPipe : public MessageChannel {
 public:
  // Takes over `fromBrowser` (read) and `toBrowser` (written); messages longer than `maxMessage`
  // bytes end the channel.
  BrowserPipe(IoThread& io, int fromBrowser, int toBrowser, std::shared_ptr<const Diagnostics> diagnostics,
              std::size_t maxMessage);

 private:
  std::shared_ptr<BrowserPipe> self() { return std::static_pointer_cast<BrowserPipe>(shared_from_this()); }

  void readOne() override;
  void writeOne(const std::string& framed) override;
  std::string frame(std::string text) const override { return text + '\0'; }
  std::optional<std::string> shutDown() override;
  void onRead(const boost::system::error_code& error, std::size_t bytes);
  // Moves the complete messages of what has been read to `ready_`.
  void splitMessages();

  boost::asio::posix::stream_descriptor in_;
  boost::asio::posix::stream_descriptor out_;
  const std::size_t maxMessage_;

  // I/O thread only: what has been read of messages not yet complete, the complete ones not yet
  // handed on, and a buffer for the next read.
  std::string incoming_;
  std::deque<std::string> ready_;
  std::vector<char> chunk_;
};

}  // namespace pantograph

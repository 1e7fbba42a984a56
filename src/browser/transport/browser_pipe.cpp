#include "browser/transport/browser_pipe.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace pantograph {

namespace {

namespace asio = boost::asio;

constexpr char messageEnd = '\0';

}  // namespace

BrowserPipe::BrowserPipe(IoThread& io, int fromBrowser, int toBrowser, std::shared_ptr<const Diagnostics> diagnostics,
                         std::size_t maxMessage)
    : MessageChannel(io, std::move(diagnostics)),
      in_(io.context(), fromBrowser),
      out_(io.context(), toBrowser),
      maxMessage_(maxMessage) {}

void BrowserPipe::readOne() {
  // The buffer may hold the beginning of the next message already; the search starts there.
  asio::async_read_until(
      in_, asio::dynamic_buffer(incoming_, maxMessage_ + 1), messageEnd,
      [self = self()](const boost::system::error_code& error, std::size_t bytes) { self->onRead(error, bytes); });
}

void BrowserPipe::onRead(const boost::system::error_code& error, std::size_t bytes) {
  if (error == asio::error::eof) {
    return failRead(incoming_.empty() ? "the browser closed its pipe" : "the browser closed its pipe in the middle of a message",
                    closeMeaning);
  }
  if (error == asio::error::not_found) return failRead("message longer than " + std::to_string(maxMessage_) + " bytes", "");
  if (error) return failRead(error.message(), networkMeaning);
  std::string message = incoming_.substr(0, bytes - 1);
  incoming_.erase(0, bytes);
  // A large screenshot leaves a large buffer behind; what follows it is small.
  if (incoming_.capacity() > (std::size_t{1} << 20) && incoming_.size() < (std::size_t{1} << 16)) incoming_.shrink_to_fit();
  received(std::move(message));
}

void BrowserPipe::writeOne(const std::string& framed) {
  asio::async_write(out_, asio::buffer(framed), [self = self()](const boost::system::error_code& error, std::size_t) {
    self->written(error ? std::optional<std::string>(error.message()) : std::nullopt);
  });
}

std::optional<std::string> BrowserPipe::shutDown() {
  boost::system::error_code ignored;
  if (in_.is_open()) in_.close(ignored);
  if (out_.is_open()) out_.close(ignored);
  return std::nullopt;
}

}  // namespace pantograph

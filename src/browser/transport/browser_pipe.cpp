#include "browser/transport/browser_pipe.hpp"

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
  // A message read already is handed on from a handler of its own, not from inside the last one:
  // a read may bring thousands.
  if (!ready_.empty()) {
    return post([self = self()] {
      std::string message = std::move(self->ready_.front());
      self->ready_.pop_front();
      self->received(std::move(message));
    });
  }
  chunk_.resize(std::size_t{1} << 16);
  in_.async_read_some(asio::buffer(chunk_),
                      [self = self()](const boost::system::error_code& error, std::size_t bytes) { self->onRead(error, bytes); });
}

void BrowserPipe::onRead(const boost::system::error_code& error, std::size_t bytes) {
  if (error == asio::error::eof) {
    return failRead(incoming_.empty() ? "the browser closed its pipe" : "the browser closed its pipe in the middle of a message",
                    closeMeaning);
  }
  if (error) return failRead(error.message(), networkMeaning);
  incoming_.append(chunk_.data(), bytes);
  splitMessages();
  if (incoming_.size() > maxMessage_) return failRead("message longer than " + std::to_string(maxMessage_) + " bytes", "");
  // A large screenshot leaves a large buffer behind; what follows it is small.
  if (incoming_.capacity() > (std::size_t{1} << 20) && incoming_.size() < (std::size_t{1} << 16)) incoming_.shrink_to_fit();
  readOne();
}

void BrowserPipe::splitMessages() {
  std::size_t from = 0;
  for (std::size_t end; (end = incoming_.find(messageEnd, from)) != std::string::npos; from = end + 1) {
    if (end - from > maxMessage_) break;
    ready_.push_back(incoming_.substr(from, end - from));
  }
  // What is left is the beginning of the next message: moved to the front once per read.
  incoming_.erase(0, from);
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

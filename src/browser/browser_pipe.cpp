#include "browser/browser_pipe.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <future>

namespace pantograph {

namespace {

namespace asio = boost::asio;

constexpr char messageEnd = '\0';

// The diagnostic line that follows a read failure that is the browser's end of the pipe, as the
// end of a page socket's connection is followed.
constexpr std::string_view closeMeaning = "unexpected close error";

}  // namespace

BrowserPipe::BrowserPipe(asio::io_context& io, int fromBrowser, int toBrowser, std::shared_ptr<const Diagnostics> diagnostics,
                         std::size_t maxMessage)
    : in_(io, fromBrowser), out_(io, toBrowser), diagnostics_(std::move(diagnostics)), maxMessage_(maxMessage) {}

void BrowserPipe::listen(Listener listener) {
  asio::post(in_.get_executor(), [self = shared_from_this(), listener = std::move(listener)]() mutable {
    self->listener_ = std::move(listener);
    self->doRead();
  });
}

void BrowserPipe::resume() {
  asio::post(in_.get_executor(), [self = shared_from_this()] {
    if (self->paused_) self->doRead();
  });
}

void BrowserPipe::doRead() {
  if (dropped_ || stopped_ || reading_) return;
  // While the listener has no room nothing more is read: the browser's messages wait in the
  // pipe until the callbacks have caught up.
  paused_ = listener_.mayRead && !listener_.mayRead();
  if (paused_) return;
  reading_ = true;
  // The buffer may hold the beginning of the next message already; the search starts there.
  asio::async_read_until(
      in_, asio::dynamic_buffer(incoming_, maxMessage_ + 1), messageEnd,
      [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) { self->onRead(error, bytes); });
}

void BrowserPipe::onRead(const boost::system::error_code& error, std::size_t bytes) {
  reading_ = false;
  if (dropped_) return;
  if (error == asio::error::eof) {
    return fail(incoming_.empty() ? "the browser closed its pipe" : "the browser closed its pipe in the middle of a message",
                closeMeaning);
  }
  if (error == asio::error::not_found) return fail("message longer than " + std::to_string(maxMessage_) + " bytes", "");
  if (error) return fail(error.message(), "permanent network error");
  std::string message = incoming_.substr(0, bytes - 1);
  incoming_.erase(0, bytes);
  // A large screenshot leaves a large buffer behind; what follows it is small.
  if (incoming_.capacity() > (std::size_t{1} << 20) && incoming_.size() < (std::size_t{1} << 16)) incoming_.shrink_to_fit();
  if (listener_.onMessage) listener_.onMessage(std::move(message));
  doRead();
}

void BrowserPipe::send(std::string text, std::string shown) {
  text += messageEnd;
  asio::post(out_.get_executor(), [self = shared_from_this(), out = Outgoing{std::move(text), std::move(shown)}]() mutable {
    if (self->dropped_ || self->writeFailed_) return;
    self->outbox_.push_back(std::move(out));
    if (!self->writing_) self->doWrite();
  });
}

void BrowserPipe::doWrite() {
  if (outbox_.empty() || dropped_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  diagnostics_->trace("SEND " + outbox_.front().shown);
  asio::async_write(out_, asio::buffer(outbox_.front().text),
                    [self = shared_from_this()](const boost::system::error_code& error, std::size_t) { self->onWrite(error); });
}

void BrowserPipe::onWrite(const boost::system::error_code& error) {
  if (dropped_) return;
  if (error) {
    // What is still to be sent is lost; reading goes on until the browser's end shows there.
    writeFailed_ = true;
    writing_ = false;
    outbox_.clear();
    diagnostics_->line("write message:", error.message());
    if (!lostReported_) {
      lostReported_ = true;
      if (listener_.onLost) listener_.onLost("write message: " + error.message());
    }
    return;
  }
  outbox_.pop_front();
  doWrite();
}

void BrowserPipe::fail(const std::string& text, std::string_view meaning) {
  // An end the connection asked for (the browser closing on request) is no news.
  if (!(meaning == closeMeaning && endExpected_)) {
    diagnostics_->line("read message:", text);
    if (!meaning.empty()) diagnostics_->line(meaning);
  }
  // Whatever the failure, the pipe is read no more: a message too long would only repeat.
  stopped_ = true;
  closeDescriptors();
  if (lostReported_) return;
  lostReported_ = true;
  if (listener_.onLost) listener_.onLost(text);
}

void BrowserPipe::closeDescriptors() {
  boost::system::error_code ignored;
  if (in_.is_open()) in_.close(ignored);
  if (out_.is_open()) out_.close(ignored);
}

void BrowserPipe::drop() {
  dropped_ = true;
  asio::post(in_.get_executor(), [self = shared_from_this()] { self->closeDescriptors(); });
}

Result<void> BrowserPipe::close(std::chrono::milliseconds bound) {
  dropped_ = true;
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(in_.get_executor(), [self = shared_from_this(), closed] {
    self->closeDescriptors();
    closed->set_value();
  });
  (void)done.wait_for(bound);
  return {};
}

}  // namespace pantograph

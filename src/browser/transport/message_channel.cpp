#include "browser/transport/message_channel.hpp"

#include <future>

namespace pantograph {

MessageChannel::MessageChannel(IoThread& io, std::shared_ptr<const Diagnostics> diagnostics)
    : io_(io), diagnostics_(std::move(diagnostics)) {}

void MessageChannel::listen(Listener listener) {
  io_.post([self = shared_from_this(), listener = std::move(listener)]() mutable {
    self->listener_ = std::move(listener);
    self->doRead();
  });
}

void MessageChannel::resume() {
  io_.post([self = shared_from_this()] {
    if (self->paused_) self->doRead();
  });
}

void MessageChannel::doRead() {
  if (dropped_ || stopped_ || reading_) return;
  // While the listener has no room nothing more is read: the browser's messages wait in the
  // network buffers or the pipe until the callbacks have caught up.
  paused_ = listener_.mayRead && !listener_.mayRead();
  if (paused_) return;
  reading_ = true;
  readOne();
}

void MessageChannel::received(std::string message) {
  reading_ = false;
  if (dropped_) return;
  if (listener_.onMessage) listener_.onMessage(std::move(message));
  doRead();
}

void MessageChannel::send(std::string text, std::string shown) {
  text = frame(std::move(text));
  io_.post([self = shared_from_this(), out = Outgoing{std::move(text), std::move(shown)}]() mutable {
    if (self->dropped_ || self->writeFailed_) return;
    self->outbox_.push_back(std::move(out));
    if (!self->writing_) self->doWrite();
  });
}

void MessageChannel::doWrite() {
  if (outbox_.empty() || dropped_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  diagnostics_->trace("SEND " + outbox_.front().shown);
  writeOne(outbox_.front().text);
}

void MessageChannel::written(std::optional<std::string> failure) {
  if (dropped_) return;
  if (failure) {
    // What is still to be sent is lost; reading goes on until the browser's end shows there.
    diagnostics_->line("write message:", *failure);
    writeFailed_ = true;
    writing_ = false;
    outbox_.clear();
    lost("write message: " + *failure);
    return;
  }
  outbox_.pop_front();
  doWrite();
}

void MessageChannel::failRead(const std::string& text, std::string_view meaning) {
  reading_ = false;
  if (dropped_) return;
  if (!(endExpected_ && meaning == closeMeaning)) {
    diagnostics_->line("read message:", text);
    if (!meaning.empty()) diagnostics_->line(meaning);
  }
  // Whatever the failure, the channel is read no more: a protocol error or a message too long
  // would only repeat.
  stopped_ = true;
  (void)shutDown();
  lost(text);
}

void MessageChannel::lost(const std::string& cause) {
  if (lostReported_) return;
  lostReported_ = true;
  if (listener_.onLost) listener_.onLost(cause);
}

void MessageChannel::drop() {
  dropped_ = true;
  io_.post([self = shared_from_this()] { (void)self->shutDown(); });
}

Result<void> MessageChannel::close(std::chrono::milliseconds bound) {
  dropped_ = true;
  auto closed = std::make_shared<std::promise<std::optional<std::string>>>();
  auto outcome = closed->get_future();
  io_.post([self = shared_from_this(), closed] { closed->set_value(self->shutDown()); });
  if (outcome.wait_for(bound) != std::future_status::ready) return {};
  if (auto failure = outcome.get()) return fail("close: " + *failure);
  return {};
}

}  // namespace pantograph

#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/posix.hpp"
#include "browser/transport/diagnostics.hpp"
#include "browser/transport/io_thread.hpp"

namespace pantograph {

// How DevTools messages travel between the connection and the browser: a WebSocket to one page
// (PageSocket), or the browser's own pipe (BrowserPipe). What both share is here: the outbox that
// sends one message after another, the pause of reading while the listener has no room, and the one
// report of the channel's loss. The kinds add only how a message is framed, read and written, and
// how their failures read.
//
// A channel belongs to the connection's I/O thread: its work runs there, and other threads reach it
// only through the public calls, which hand their work to that thread.
class MessageChannel : public std::enable_shared_from_this<MessageChannel> {
 public:
  // What the channel reports, always on the I/O thread.
  struct Listener {
    std::function<void(std::string message)> onMessage;
    // The channel failed for good, after its diagnostic lines; `cause` says why. Called once.
    std::function<void(const std::string& cause)> onLost;
    // Whether another message may be read now; while not, reading pauses until resume().
    std::function<bool()> mayRead;
  };

  virtual ~MessageChannel() = default;
  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  // Starts reading: from now on the listener hears of every message and of the failure.
  void listen(Listener listener);
  // Sends one message (a JSON text), in order after those sent before; `shown` is its SEND
  // trace, written when the message goes out.
  void send(std::string text, std::string shown);
  // Reads again after a pause (see Listener::mayRead).
  void resume();
  // The browser is about to end the channel on purpose (the connection asked it to close): its
  // end is then no news, and is reported to the listener without diagnostic lines.
  void expectEnd() { endExpected_ = true; }
  // Lets go of the channel: its connection ends, and nothing that happens on it afterwards is
  // reported.
  void drop();
  // As drop(), and waits up to `bound` for the connection to end: its error, if any.
  Result<void> close(std::chrono::milliseconds bound);

 protected:
  // The channel's work runs on `io`, which must outlive it.
  MessageChannel(IoThread& io, std::shared_ptr<const Diagnostics> diagnostics);

  // What a kind of channel does on the I/O thread. readOne() reads the next message and hands it to
  // received() or the failure to failRead(); writeOne() writes one framed message and reports to
  // written(); shutDown() ends the channel's connection at once, and says why that failed, if it did.
  virtual void readOne() = 0;
  virtual void writeOne(const std::string& framed) = 0;
  virtual std::string frame(std::string text) const = 0;
  virtual std::optional<std::string> shutDown() = 0;

  void received(std::string message);
  void written(std::optional<std::string> failure);
  // A read that failed for good: "read message:" with `text` and the line that says what it means
  // for the connection (none when empty), unless the end was asked for; then the channel reads no
  // more and reports its loss.
  void failRead(const std::string& text, std::string_view meaning);

  bool dropped() const { return dropped_; }
  // Runs `work` on the I/O thread, after what was handed to it before.
  void post(std::function<void()> work) { io_.post(std::move(work)); }
  const Diagnostics& diagnostics() const { return *diagnostics_; }

  // The line that follows a read failure that is the channel's end (a close message, the end of its
  // connection or pipe), which an end that was asked for leaves out.
  static constexpr std::string_view closeMeaning = "unexpected close error";
  static constexpr std::string_view networkMeaning = "permanent network error";

 private:
  struct Outgoing {
    std::string text;
    std::string shown;
  };

  void doRead();
  void doWrite();
  void lost(const std::string& cause);

  IoThread& io_;
  const std::shared_ptr<const Diagnostics> diagnostics_;
  // Set from any thread when the channel is let go on purpose (close, another page): what then
  // fails on it is no news and is not reported.
  std::atomic<bool> dropped_{false};
  std::atomic<bool> endExpected_{false};

  // I/O thread only.
  Listener listener_;
  bool reading_ = false;
  bool paused_ = false;
  bool stopped_ = false;
  bool lostReported_ = false;
  bool writing_ = false;
  bool writeFailed_ = false;
  std::deque<Outgoing> outbox_;
};

}  // namespace pantograph

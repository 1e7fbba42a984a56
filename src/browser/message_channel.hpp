#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace pantograph {

// Our ends of a browser's own DevTools pipe: read from `fromBrowser`, write to `toBrowser`.
struct PipeEnds {
  int fromBrowser = -1;
  int toBrowser = -1;
};

// How DevTools messages travel between the connection and the browser: a WebSocket to one page
// (PageSocket), or the browser's own pipe (BrowserPipe). A channel belongs to the connection's
// I/O thread: its work runs there, and other threads reach it only through these calls, which
// hand their work to that thread.
class MessageChannel {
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

  // Starts reading: from now on the listener hears of every message and of the failure.
  virtual void listen(Listener listener) = 0;
  // Sends one message (a JSON text), in order after those sent before; `shown` is its SEND
  // trace, written when the message goes out.
  virtual void send(std::string text, std::string shown) = 0;
  // Reads again after a pause (see Listener::mayRead).
  virtual void resume() = 0;
  // The browser is about to end the channel on purpose (the connection asked it to close): its
  // end is then no news, and is reported to the listener without diagnostic lines.
  virtual void expectEnd() = 0;
  // Lets go of the channel: its connection ends, and nothing that happens on it afterwards is
  // reported.
  virtual void drop() = 0;
  // As drop(), and waits up to `bound` for the connection to end: its error, if any.
  virtual Result<void> close(std::chrono::milliseconds bound) = 0;
};

}  // namespace pantograph

#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace pantograph {

// The thread that runs a connection's channel work: every handler of its page sockets or its
// pipe. It runs until stop(), also when there is no work. A handler that fails beyond its own
// error handling (out of memory for a huge message) is reported to `onFailure` with what it
// threw, and the thread goes on serving the others.
class IoThread {
 public:
  explicit IoThread(std::function<void(std::string_view what)> onFailure);
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // Runs `work` on the thread, after what was handed to it before.
  void post(std::function<void()> work);

  // Ends the thread once the handler under way has returned, and waits for that (unless called
  // from one of its own handlers, which lets the thread go); queued work is not run. The
  // context stays, with the work that holds channels, until this object goes.
  void stop();

  // The context the channels' streams belong to: for the channels alone.
  boost::asio::io_context& context();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pantograph

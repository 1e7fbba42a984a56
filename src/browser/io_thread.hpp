#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string_view>
#include <thread>

namespace pantograph {

// The thread that runs a connection's socket work: every handler of its page sockets. It runs
// until stop(), also when there is no work. A handler that fails beyond its own error handling
// (out of memory for a huge message) is reported to `onFailure` with what it threw, and the
// thread goes on serving the others.
class IoThread {
 public:
  explicit IoThread(std::function<void(std::string_view what)> onFailure);
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& context() { return io_; }
  // Runs `work` on the thread, after what was handed to it before.
  void post(std::function<void()> work);

  // Ends the thread once the handler under way has returned, and waits for that (unless called
  // from one of its own handlers, which lets the thread go); queued work is not run. The
  // context stays, with the work that holds sockets, until this object goes.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::function<void(std::string_view)> onFailure_;
  std::thread thread_;
};

}  // namespace pantograph

#include "browser/io_thread.hpp"

#include <boost/asio/post.hpp>

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <utility>

namespace pantograph {

IoThread::IoThread(std::function<void(std::string_view what)> onFailure)
    : work_(boost::asio::make_work_guard(io_)), onFailure_(std::move(onFailure)) {
  thread_ = std::thread([this] {
    // A write to a pipe whose reader has gone must fail with EPIPE, not end the process: the
    // signal is blocked here, where every write of the connection is made, and stays pending.
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
    while (true) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        onFailure_(e.what());
      } catch (...) {
        onFailure_("");
      }
    }
  });
}

IoThread::~IoThread() { stop(); }

void IoThread::post(std::function<void()> work) { boost::asio::post(io_, std::move(work)); }

void IoThread::stop() {
  work_.reset();
  io_.stop();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace pantograph

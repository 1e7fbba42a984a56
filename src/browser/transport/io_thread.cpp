#include "browser/transport/io_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <thread>
#include <utility>

namespace pantograph {

struct IoThread::State {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{boost::asio::make_work_guard(io)};
  std::function<void(std::string_view)> onFailure;
  std::thread thread;
};

IoThread::IoThread(std::function<void(std::string_view what)> onFailure) : state_(std::make_unique<State>()) {
  state_->onFailure = std::move(onFailure);
  state_->thread = std::thread([state = state_.get()] {
    // A write to a pipe whose reader has gone must fail with EPIPE, not end the process: the
    // signal is blocked here, where every write of the connection is made, and stays pending.
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
    while (true) {
      try {
        state->io.run();
        return;
      } catch (const std::exception& e) {
        state->onFailure(e.what());
      } catch (...) {
        state->onFailure("");
      }
    }
  });
}

IoThread::~IoThread() { stop(); }

void IoThread::post(std::function<void()> work) { boost::asio::post(state_->io, std::move(work)); }

boost::asio::io_context& IoThread::context() { return state_->io; }

void IoThread::stop() {
  state_->work.reset();
  state_->io.stop();
  if (!state_->thread.joinable()) return;
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

}  // namespace pantograph

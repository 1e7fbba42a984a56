#include "browser/io_thread.hpp"

#include <exception>
#include <utility>

namespace pantograph {

IoThread::IoThread(std::function<void(std::string_view what)> onFailure)
    : work_(boost::asio::make_work_guard(io_)), onFailure_(std::move(onFailure)) {
  thread_ = std::thread([this] {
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

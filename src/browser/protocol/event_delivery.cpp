#include "browser/protocol/event_delivery.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace pantograph {

namespace {

// How long the destructor gives a running callback to return before leaving the delivery
// thread to end on its own.
constexpr std::chrono::seconds callbackGrace{1};

}  // namespace

struct EventDelivery::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Task> queue;        // guarded by mutex
  std::size_t capacity = 1;      // fixed before the thread starts
  bool stop = false;             // guarded by mutex
  bool exited = false;           // guarded by mutex
  std::function<void()> onRoom;  // guarded by mutex; cleared on destruction

  void run() {
    while (true) {
      Task task;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || !queue.empty(); });
        if (stop) break;
        bool wasFull = queue.size() >= capacity;
        task = std::move(queue.front());
        queue.pop_front();
        if (wasFull && onRoom) onRoom();
      }
      try {
        task();
      } catch (...) {
        // A callback that throws loses its event; the delivery goes on.
      }
    }
    std::lock_guard lock(mutex);
    exited = true;
    changed.notify_all();
  }
};

EventDelivery::EventDelivery(std::size_t capacity, std::function<void()> onRoom) : state_(std::make_shared<State>()) {
  state_->capacity = capacity > 0 ? capacity : 1;
  state_->onRoom = std::move(onRoom);
  thread_ = std::thread([state = state_] { state->run(); });
}

EventDelivery::~EventDelivery() {
  bool exited = false;
  {
    std::unique_lock lock(state_->mutex);
    state_->stop = true;
    state_->onRoom = nullptr;
    state_->changed.notify_all();
    if (thread_.get_id() != std::this_thread::get_id()) {
      exited = state_->changed.wait_for(lock, callbackGrace, [&] { return state_->exited; });
    }
  }
  if (exited) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void EventDelivery::push(Task task) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(task));
  state_->changed.notify_all();
}

bool EventDelivery::hasRoom() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size() < state_->capacity;
}

std::size_t EventDelivery::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace pantograph

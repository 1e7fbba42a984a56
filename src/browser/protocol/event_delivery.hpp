#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace pantograph {

// Runs the event callbacks of a connection on a thread of its own: one at a time, in the
// order they were pushed, never on the pusher's thread. The queue is bounded by its reader:
// the I/O thread pushes only while hasRoom() and otherwise stops reading from the browser;
// when the delivery thread takes an event out of a full queue it calls `onRoom`, so that the
// reader can go on.
class EventDelivery {
 public:
  using Task = std::function<void()>;

  // `onRoom` runs on the delivery thread with the queue locked: it must only hand work on
  // (post it to the reader's thread), never block or call back into the queue.
  EventDelivery(std::size_t capacity, std::function<void()> onRoom);
  // Drops the events still queued and gives a running task a moment to return. A task that
  // does not return in time (or a destruction from inside a task) leaves the thread to end
  // on its own once the task returns; `onRoom` is never called after this.
  ~EventDelivery();
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;

  // Queues a task; never blocks. A task that throws loses its event; delivery goes on.
  void push(Task task);
  bool hasRoom() const;
  // The number of events waiting to be delivered.
  std::size_t waiting() const;

 private:
  // What the thread needs, shared with it so that it can outlive this object.
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace pantograph

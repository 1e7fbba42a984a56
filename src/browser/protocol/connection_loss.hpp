#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace pantograph {

// Whether a connection has given its browser up. A browser that lets one bounded wait run out
// (a reply, an HTTP exchange, opening a page socket) is frozen or hopelessly busy, and waiting
// on it again would only add bound to bound. So the first wait that runs out gives the browser
// up for the rest of the connection: that wait and every later request, page move and HTTP
// exchange fail at once with "connection lost: <what ran out>", as after a lost socket.
//
// Thread-safe: shared by the connection's requests, its page sockets' registries and its HTTP
// interface.
class ConnectionLoss {
 public:
  // Why the browser was given up: a bounded wait ran out (it is frozen, or hopelessly busy), or
  // the one channel to it failed (its pipe).
  enum class Why { BoundRanOut, ChannelFailed };

  // Gives the browser up because `cause` ran out (or failed), unless it is given up already (the
  // first cause stands). Returns the error that every wait now fails with.
  Error giveUp(const std::string& cause, Why why = Why::BoundRanOut) {
    std::lock_guard lock(mutex_);
    if (!error_) {
      error_ = Error("connection lost: " + cause, ErrorKind::ConnectionLost);
      why_ = why;
    }
    return *error_;
  }

  // Whether the browser was given up because a bound ran out.
  bool boundRanOut() const {
    std::lock_guard lock(mutex_);
    return error_ && why_ == Why::BoundRanOut;
  }

  // The error of the loss, once the browser is given up.
  std::optional<Error> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Error> error_;  // guarded by mutex_
  Why why_ = Why::BoundRanOut;  // guarded by mutex_
};

}  // namespace pantograph

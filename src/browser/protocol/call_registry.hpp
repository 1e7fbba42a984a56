#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/wait_context.hpp"
#include "browser/protocol/connection_loss.hpp"
#include "browser/protocol/incoming_message.hpp"

namespace pantograph {

// The ids of a connection's requests: from the first one up, one per request, across every
// registry of the connection (its page sockets, or the browser's and the page's sessions on its
// pipe), so that no two requests of a connection share an id. Thread-safe.
class RequestIds {
 public:
  explicit RequestIds(std::int64_t first = 0) : next_(first) {}
  std::int64_t take() { return next_++; }
  std::int64_t next() const { return next_; }

 private:
  std::atomic<std::int64_t> next_;
};

// The requests of one way to a target (a page socket, or a session on the browser's pipe) that
// wait for their replies, keyed by request id. A request is created before it is sent and waits
// on its own result; the channel's reader resolves it by id; when the way is lost or let go,
// every waiting request fails at once with the one error that says why, and so does every later
// one. Each way has a registry of its own, so a reply can only ever reach a request sent that
// way. A reply that does not come in time gives the whole connection up (see ConnectionLoss),
// which the registries of all its ways share.
//
// Thread-safe: the requester creates and waits, the I/O thread resolves, either fails all.
class CallRegistry {
 public:
  // One waiting request: its id and its label (the method).
  struct Call {
    std::int64_t id = 0;
    std::string label;
  };

  // `ids` and `loss` are the connection's (of the registry's own when not given).
  explicit CallRegistry(std::shared_ptr<RequestIds> ids = nullptr, std::shared_ptr<ConnectionLoss> loss = nullptr);

  // A new call with the next id; fails with the registry's error once failAll() has run, and
  // with the loss's once the connection has given its browser up.
  Result<Call> create(std::string label);

  // Hands the reply to the call with that id. A reply for which nobody waits (its call gave
  // up, or everything failed before it came) is dropped: false.
  bool resolve(std::int64_t id, IncomingMessage reply);

  // Gives the call up: a reply that comes for it later is dropped.
  void forget(std::int64_t id);

  // Fails every waiting call, and every later create(), with `error`. Only the first error
  // counts: a socket is lost once.
  void failAll(const Error& error);

  // Waits for the call's result within `bound` and the context. When the bound (or the
  // context's deadline) runs out, the connection gives its browser up: this call, every other
  // waiting one and every later one fail with "connection lost: timed out waiting for reply to
  // <label>"; a reply that comes later finds nobody. When the context's interruption comes,
  // this call fails with the interruption's error and is forgotten.
  //
  // With `giveUp` false a bound that runs out is this call's alone: it fails with "timed out
  // waiting for reply to <label>" (of kind TimedOut) and is forgotten, for the caller to decide
  // what that means.
  Result<IncomingMessage> wait(const Call& call, std::chrono::milliseconds bound, const WaitContext& context, bool giveUp = true);

 private:
  void failAllLocked(const Error& error);  // with mutex_ held

  const std::shared_ptr<RequestIds> ids_;
  const std::shared_ptr<ConnectionLoss> loss_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  // Every waiting call, with its result once it has one; a call's waiter takes it out.
  std::map<std::int64_t, std::optional<Result<IncomingMessage>>> pending_;  // guarded by mutex_
  std::optional<Error> failed_;                                             // guarded by mutex_
};

}  // namespace pantograph

/*
 * Pairs replies with the calls that wait for them, by request id. create() enters an empty slot,
 * resolve() fills it and wakes the waiters, and wait() takes the result and erases the slot. A
 * failure of the whole registry fills the slots still empty and makes later create() calls fail.
 */
#include "browser/protocol/call_registry.hpp"

#include <utility>

namespace pantograph {

CallRegistry::CallRegistry(std::shared_ptr<RequestIds> ids, std::shared_ptr<ConnectionLoss> loss)
    : ids_(ids ? std::move(ids) : std::make_shared<RequestIds>()),
      loss_(loss ? std::move(loss) : std::make_shared<ConnectionLoss>()) {}

Result<CallRegistry::Call> CallRegistry::create(std::string label) {
  std::lock_guard lock(mutex_);
  if (failed_) return fail(*failed_);
  if (auto lost = loss_->error()) return fail(*lost);
  Call call{ids_->take(), std::move(label)};
  pending_.emplace(call.id, std::nullopt);
  return call;
}

bool CallRegistry::resolve(std::int64_t id, IncomingMessage reply) {
  std::lock_guard lock(mutex_);
  auto found = pending_.find(id);
  // Refuses a reply whose call was forgotten or gave up waiting, and a second reply to the same
  // id.
  if (found == pending_.end() || found->second) return false;
  found->second.emplace(std::move(reply));
  changed_.notify_all();
  return true;
}

void CallRegistry::forget(std::int64_t id) {
  std::lock_guard lock(mutex_);
  pending_.erase(id);
}

void CallRegistry::failAll(const Error& error) {
  std::lock_guard lock(mutex_);
  failAllLocked(error);
}

// The caller holds mutex_. The first error stays; later ones change nothing.
void CallRegistry::failAllLocked(const Error& error) {
  if (failed_) return;
  failed_ = error;
  for (auto& [id, result] : pending_) {
    if (!result) result.emplace(std::unexpected(error));
  }
  changed_.notify_all();
}

Result<IncomingMessage> CallRegistry::wait(const Call& call, std::chrono::milliseconds bound, const WaitContext& context,
                                           bool giveUp) {
  std::unique_lock lock(mutex_);
  auto answered = [&] {
    auto found = pending_.find(call.id);
    // A missing entry ends the wait too, as no reply can reach it any more.
    return found == pending_.end() || found->second.has_value();
  };
  const WaitEnd end = context.within(bound).waitUntil(lock, changed_, answered);
  auto found = pending_.find(call.id);
  if (found == pending_.end()) return fail("closed");
  // A reply that came in just as the wait ended still wins over the interruption, and likewise
  // over the timeout below.
  if (end == WaitEnd::Interrupted && !found->second) {
    pending_.erase(found);
    return fail(context.interruptionError());
  }
  if (end == WaitEnd::TimedOut && !found->second) {
    const std::string ranOut = "timed out waiting for reply to " + call.label;
    if (!giveUp) {
      pending_.erase(found);
      return fail(Error(ranOut, ErrorKind::TimedOut));
    }
    // Every waiting call fails with the loss, this one among them; later ones at create().
    failAllLocked(loss_->giveUp(ranOut));
  }
  // The slot is filled here, by a reply or by a failure. Taking it out means that a second wait
  // for the same call returns "closed".
  Result<IncomingMessage> result = std::move(*found->second);
  pending_.erase(found);
  return result;
}

}  // namespace pantograph

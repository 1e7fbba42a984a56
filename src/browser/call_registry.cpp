#include "browser/call_registry.hpp"

#include <utility>

namespace pantograph {

CallRegistry::CallRegistry(std::int64_t firstId) : nextId_(firstId) {}

Result<CallRegistry::Call> CallRegistry::create(std::string label) {
  std::lock_guard lock(mutex_);
  if (failed_) return fail(*failed_);
  Call call{nextId_++, std::move(label), {}};
  call.result = pending_[call.id].get_future();
  return call;
}

void CallRegistry::resolve(std::int64_t id, IncomingMessage reply) {
  std::promise<Result<IncomingMessage>> waiting;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end()) return;
    waiting = std::move(found->second);
    pending_.erase(found);
  }
  waiting.set_value(std::move(reply));
}

void CallRegistry::forget(std::int64_t id) {
  std::lock_guard lock(mutex_);
  pending_.erase(id);
}

void CallRegistry::failAll(const Error& error) {
  std::map<std::int64_t, std::promise<Result<IncomingMessage>>> waiting;
  {
    std::lock_guard lock(mutex_);
    if (failed_) return;
    failed_ = error;
    waiting.swap(pending_);
  }
  for (auto& [id, promise] : waiting) promise.set_value(std::unexpected(error));
}

Result<IncomingMessage> CallRegistry::wait(Call& call, std::chrono::milliseconds bound) {
  if (call.result.wait_for(bound) != std::future_status::ready) {
    std::lock_guard lock(mutex_);
    // The result may have come in the meantime; then it is taken below.
    if (pending_.erase(call.id) > 0) return fail("timed out waiting for reply to " + call.label);
  }
  return call.result.get();
}

std::int64_t CallRegistry::nextId() const {
  std::lock_guard lock(mutex_);
  return nextId_;
}

}  // namespace pantograph

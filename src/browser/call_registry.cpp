#include "browser/call_registry.hpp"

#include <utility>

namespace pantograph {

CallRegistry::CallRegistry(std::int64_t firstId, std::shared_ptr<ConnectionLoss> loss)
    : loss_(loss ? std::move(loss) : std::make_shared<ConnectionLoss>()), nextId_(firstId) {}

Result<CallRegistry::Call> CallRegistry::create(std::string label) {
  std::lock_guard lock(mutex_);
  if (failed_) return fail(*failed_);
  if (auto lost = loss_->error()) return fail(*lost);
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
    bool stillWaiting = false;
    {
      std::lock_guard lock(mutex_);
      stillWaiting = pending_.contains(call.id);
    }
    // A reply that comes in the meantime is taken below; else failAll() ends this call too.
    if (stillWaiting) failAll(loss_->giveUp("timed out waiting for reply to " + call.label));
  }
  return call.result.get();
}

std::int64_t CallRegistry::nextId() const {
  std::lock_guard lock(mutex_);
  return nextId_;
}

}  // namespace pantograph

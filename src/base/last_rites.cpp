#include "base/last_rites.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace pantograph {

namespace {

struct Registry {
  std::mutex mutex;
  std::uint64_t next = 1;                                // guarded by mutex
  std::map<std::uint64_t, std::function<void()>> rites;  // guarded by mutex
};

Registry& registry() {
  static Registry rites;
  return rites;
}

}  // namespace

LastRite::LastRite(std::function<void()> rite) {
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  id_ = all.next++;
  all.rites.emplace(id_, std::move(rite));
}

LastRite::~LastRite() { end(); }

LastRite::LastRite(LastRite&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

LastRite& LastRite::operator=(LastRite&& other) noexcept {
  if (this != &other) {
    end();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void LastRite::end() {
  if (id_ == 0) return;
  Registry& all = registry();
  // Held while the rites are performed: a rite under way is waited for.
  std::lock_guard lock(all.mutex);
  all.rites.erase(id_);
  id_ = 0;
}

void performLastRites() {
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  for (auto& [id, rite] : all.rites) rite();
}

}  // namespace pantograph

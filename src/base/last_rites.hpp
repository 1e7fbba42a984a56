#pragma once

#include <cstdint>
#include <functional>

namespace pantograph {

// What must still be done when a second signal ends the process at once, without the run's
// finish: the browser the run started killed and its private directory removed. Each owner of
// such a thing registers its rite for as long as the thing exists; the signal watcher performs
// every registered rite before the process ends.
//
// Thread-safe. A rite runs on the signal watcher's thread, must bound its own waits, and must not
// register or end a rite itself. Ending a registration waits for a rite under way.
class LastRite {
 public:
  LastRite() = default;
  explicit LastRite(std::function<void()> rite);
  ~LastRite();
  LastRite(LastRite&& other) noexcept;
  LastRite& operator=(LastRite&& other) noexcept;
  LastRite(const LastRite&) = delete;
  LastRite& operator=(const LastRite&) = delete;

 private:
  void end();
  std::uint64_t id_ = 0;  // 0: none registered
};

// Performs every rite registered now, in the order of registration.
void performLastRites();

}  // namespace pantograph

/*
 * Sums the memory of a process group from /proc and, on a background thread, kills the group's
 * largest renderer when the sum passes a bound. Each look takes one snapshot of the group, which
 * serves both the sum and the choice of renderer. The mutex guards only the stop flag, so the
 * callback runs without the lock.
 */
#include "browser/pages/memory_watch.hpp"

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/posix.hpp"

namespace pantograph {

namespace {

// The Pss line of /proc/<pid>/smaps_rollup, in bytes.
std::uint64_t processMemory(pid_t pid) {
  auto rollup = readFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!rollup) return 0;
  const std::size_t at = rollup->find("\nPss:");
  if (at == std::string::npos) return 0;
  // The leading newline keeps SwapPss from matching, and 5 is the length of the searched text. The
  // kernel gives kB: "Pss: 2048 kB" becomes 2097152 bytes.
  return std::strtoull(rollup->c_str() + at + 5, nullptr, 10) * 1024;
}

// The processes of the group, with their memory.
std::vector<std::pair<pid_t, std::uint64_t>> groupMemory(pid_t group) {
  std::vector<std::pair<pid_t, std::uint64_t>> found;
  for (pid_t pid : listProcesses().value_or(std::vector<pid_t>{})) {
    auto stat = processStat(pid);
    if (!stat || stat->group != group || stat->state == 'Z') continue;
    found.emplace_back(pid, processMemory(pid));
  }
  return found;
}

bool isRenderer(pid_t pid) {
  auto words = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  // The length is given because the text includes its closing zero byte, 15 characters and one
  // more: arguments in cmdline end with one, so a longer value does not match.
  return words && words->find(std::string_view("--type=renderer\0", 16)) != std::string::npos;
}

}  // namespace

std::uint64_t browserMemory(pid_t group) {
  std::uint64_t sum = 0;
  for (const auto& [pid, bytes] : groupMemory(group)) sum += bytes;
  return sum;
}

std::string mebibytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

struct MemoryWatch::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;  // guarded by mutex
  std::thread thread;
};

MemoryWatch::MemoryWatch(pid_t browser, std::uint64_t bound, std::function<void(std::uint64_t held)> exceeded,
                         std::chrono::milliseconds interval)
    : state_(std::make_shared<State>()) {
  state_->thread = std::thread([state = state_.get(), browser, bound, exceeded = std::move(exceeded), interval] {
    std::uint64_t actedAt = 0;
    while (true) {
      {
        std::unique_lock lock(state->mutex);
        if (state->changed.wait_for(lock, interval, [&] { return state->stop; })) return;
      }
      const auto processes = groupMemory(browser);
      std::uint64_t held = 0;
      for (const auto& [pid, bytes] : processes) held += bytes;
      // With a bound of 3072 MiB and a first action at 3100, the next one needs at least 3100 +
      // 1536 = 4636 MiB.
      if (held <= bound || (actedAt != 0 && held < actedAt + bound / 2)) continue;
      pid_t largest = 0;
      std::uint64_t most = 0;
      for (const auto& [pid, bytes] : processes) {
        if (bytes > most && isRenderer(pid)) {
          largest = pid;
          most = bytes;
        }
      }
      // Without a renderer to kill, the excess is still recorded and told.
      if (largest != 0) ::kill(largest, SIGKILL);
      actedAt = held;
      exceeded(held);
    }
  });
}

MemoryWatch::~MemoryWatch() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    state_->changed.notify_all();
  }
  // Joined after the lock is released: the thread needs the mutex to see stop.
  state_->thread.join();
}

}  // namespace pantograph

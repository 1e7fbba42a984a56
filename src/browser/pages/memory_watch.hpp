#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pantograph {

// The memory the browser the run started holds: the proportional share (Pss) of every process
// of its process group, in bytes; 0 when it cannot be read.
std::uint64_t browserMemory(pid_t group);

// Keeps the memory of the browser the run started bounded. A page can make the browser grow
// without end (a page that floods its console: the browser queues what the run cannot take in
// fast enough); the largest thumbnail the run makes needs about 1.6 GiB of the browser's processes
// (100 million pixels), an ordinary diagram about 320 MiB. Every half second it looks; once the
// browser holds more than the bound, and has grown by half the bound again since it last acted, it
// kills the largest of the browser's renderers (whose page then crashes) and tells `exceeded` how
// much the browser held, so that the pages' waits end at once.
//
// A thread of its own, from construction until destruction, which waits for a look under way.
class MemoryWatch {
 public:
  static constexpr std::uint64_t defaultBound = std::uint64_t{3} << 30;

  MemoryWatch(pid_t browser, std::uint64_t bound, std::function<void(std::uint64_t held)> exceeded,
              std::chrono::milliseconds interval = std::chrono::milliseconds(500));
  ~MemoryWatch();
  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// "3100 MiB": a number of bytes as the lines show it.
std::string mebibytes(std::uint64_t bytes);

}  // namespace pantograph

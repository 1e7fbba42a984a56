#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pantograph {

// What a run did, as its metrics report it: filled as the run goes, read at its finish.
// Main thread only.
struct RunTally {
  // One attempt at a diagram's thumbnail, in the order the run made them.
  struct Attempt {
    std::string name;
    bool written = false;
    // How long the attempt took; empty for a diagram of a list that was not tried because the
    // list had ended (the browser gone, the run interrupted).
    std::optional<std::chrono::steady_clock::duration> duration;
  };

  // When the start line was logged; empty until then.
  std::optional<std::chrono::system_clock::time_point> startedAt;
  std::chrono::steady_clock::time_point startedSteady;

  std::vector<Attempt> attempts;
  int browserStarts = 0;    // browsers the run started, first and again
  int browserRestarts = 0;  // of those, the ones started again after the run's browser ended
  int pageCrashes = 0;      // pages that crashed under the run
};

}  // namespace pantograph

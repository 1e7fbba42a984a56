#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"

namespace pantograph {

// How a run ended: status 0 with no error, or status 1 with the one error that ended it.
struct RunOutcome {
  int status = 0;
  std::optional<Error> error;
  // False when the run ended in the queue, before its start line: it has no finish.
  bool started = true;
  // A line that follows the error line and tells the operator what may help.
  std::optional<std::string> hint;
  // The signal that ended the run, if one did: after its finish the process ends by it.
  int signal = 0;
};

inline RunOutcome failedRun(Error error) { return RunOutcome{1, std::move(error)}; }

}  // namespace pantograph

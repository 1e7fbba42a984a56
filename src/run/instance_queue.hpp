#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace pantograph {

// Waits until no other running copy of the program has a smaller process id, so that
// copies started together take their turn at the one browser in the order of their ids.
// Fails, at whichever look, when the process list cannot be read.
Result<void> waitToBeNext();

// The same, with the process list's place and the pause between looks given.
Result<void> waitToBeNext(const std::filesystem::path& procRoot, std::chrono::milliseconds pause);

// The ids, in ascending order, of the processes other than `ownPid` whose kernel command
// name is exactly "pantograph". Processes whose stat file cannot be read are left out.
Result<std::vector<pid_t>> otherCopies(const std::filesystem::path& procRoot, pid_t ownPid);

}  // namespace pantograph

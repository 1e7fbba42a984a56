#pragma once

#include <string>
#include <string_view>

namespace pantograph {

// The browser's remote-debugging port, on the loopback address.
inline constexpr std::string_view debugPort = "9222";

// The executable name of the browser this run drives; empty until one is found on PATH.
// Set once by the run driver from what buildCommand found, and read by the exit kill, both
// on the main thread.
extern std::string browserCmd;

}  // namespace pantograph

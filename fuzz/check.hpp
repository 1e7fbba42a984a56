#pragma once

#include <cstdlib>

namespace fuzz {

// A property of a target that does not hold: abort, so that libFuzzer keeps the input and the
// corpus replay fails.
inline void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace fuzz

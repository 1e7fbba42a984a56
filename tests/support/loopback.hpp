#pragma once

#include <string>

namespace pantograph::testing_support {

// A port on 127.0.0.1 on which nothing listens: one the kernel just handed out and that is
// free again.
std::string closedPort();

}  // namespace pantograph::testing_support

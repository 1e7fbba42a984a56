#pragma once

#include <string_view>

namespace pantograph {

// The default of the -pass option, fixed when the program is built (empty unless set).
// Never log or show it.
std::string_view defaultPassword();

}  // namespace pantograph

#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pantograph {

// Standard base64 with "=" padding; "illegal base64 data at input byte N" otherwise. Line
// breaks (CR, LF) between characters are skipped.
Result<std::string> decodeBase64(std::string_view text);

}  // namespace pantograph

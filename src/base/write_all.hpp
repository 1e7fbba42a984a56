#pragma once

#include <string_view>

namespace pantograph {

// Writes all of `bytes` to the file descriptor, resuming after short writes and
// interruptions by signals. 0 when everything was written, else the errno of the write
// that failed.
int writeAll(int fd, std::string_view bytes);

}  // namespace pantograph

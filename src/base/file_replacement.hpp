#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/wait_context.hpp"

namespace pantograph {

// Writes `bytes` to `file` so that a failed write never leaves a broken file where a good one
// was: a temporary file in the same directory, renamed over the target. Links are followed
// only by the kernel, so a link it refuses to follow is refused here ("open <file>: permission
// denied"). A directory that refuses new files gets the bytes written in place instead (not
// atomic); lack of space or inodes is an error and leaves the old file as it was. When
// `context` is interrupted before the rename, the temporary file is removed and the
// interruption's error returned; the target stays as it was. The context's deadline plays no
// part: a write is not a wait.
Result<void> replaceFile(const std::string& file, std::string_view bytes, const WaitContext& context = {});

}  // namespace pantograph

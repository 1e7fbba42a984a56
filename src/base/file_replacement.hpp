#pragma once

#include <sys/types.h>

#include <optional>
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
//
// How replaceFile treats the new file and a link at its name.
struct ReplaceOptions {
  // Exact permission bits of the written file, whatever the umask and an old file had
  // (the metrics file: 0644); empty: 0644 less the umask for a new file, an own old file's
  // bits kept (never set-user-id, set-group-id or sticky).
  std::optional<mode_t> exactMode;
  // Whether a symbolic link at the name that the run's user owns is followed (thumbnails:
  // yes; the metrics file: no link at all is followed).
  bool followOwnLinks = true;
};
Result<void> replaceFile(const std::string& file, std::string_view bytes, const WaitContext& context = {},
                         const ReplaceOptions& options = {});

}  // namespace pantograph

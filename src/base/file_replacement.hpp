#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/wait_context.hpp"

namespace pantograph {

// How replaceFile treats the new file and a link at its name.
struct ReplaceOptions {
  // Exact permission bits of the written file, whatever the umask and an old file had
  // (the metrics file: 0644); empty: 0644 less the umask for a new file, an own old file's
  // bits kept (never set-user-id, set-group-id or sticky).
  std::optional<mode_t> exactMode;
  // Whether a symbolic link at the name that the run's user owns is followed (thumbnails:
  // yes; the metrics file: no link at all is followed).
  bool followOwnLinks = true;
  // Whether a directory that takes no new file may have an own old file written in place, which
  // is not atomic (thumbnails: yes; the metrics file, whose readers must never see half of it:
  // no, the write fails instead).
  bool mayWriteInPlace = true;
};

// Writes `bytes` to `file` as a file of the process's effective user, whatever another user
// left at that name or in that directory, so that the write never lands anywhere else and a
// failed write never leaves a broken file where a good one was: a temporary file in the same
// directory, renamed over the name, all through the directory's descriptor.
//
// Names are looked at, never opened for writing, before they are judged (so a FIFO never
// blocks the write and a device is never opened). A symbolic link, at the name or as the last
// directory of it, is followed only when the process's user owns it and it has one hard link
// (a link at the name not at all without `followOwnLinks`); any other link, a FIFO, a device
// or a socket at the name is refused ("open <file>: refused: ..."). An old regular file of
// another user, or one with more than one hard link, is replaced by a new file, never written;
// where the directory does not let the process replace another user's file (a sticky one), it
// is refused. After the rename the name must hold the file that was written (another process
// with write access to the directory may have swapped it); else the write fails.
//
// A directory that refuses new files gets the bytes written in place instead (not atomic),
// but only into a regular file of the process's user with one hard link; lack of space or
// inodes is an error and leaves the old file as it was. When `context` is interrupted before
// the rename, the temporary file is removed and the interruption's error returned; the old
// file stays as it was. The context's deadline plays no part: a write is not a wait.
Result<void> replaceFile(const std::string& file, std::string_view bytes, const WaitContext& context = {},
                         const ReplaceOptions& options = {});

namespace replace_file_testing {

// Where a test may step in, with the directory's descriptor and the temporary file's name in
// it: once it is written and closed, before it is checked; and once it has been checked, right
// before the rename. Tests swap the temporary file there, as a racing process could.
enum class Stage { Written, Checked };
using Hook = std::function<void(Stage, int directory, const std::string& temporary)>;
// Sets the hook (an empty one removes it); not for concurrent use.
void setHook(Hook hook);

}  // namespace replace_file_testing

}  // namespace pantograph

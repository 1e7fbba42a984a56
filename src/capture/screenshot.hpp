#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/wait_context.hpp"
#include "browser/devtools_connection.hpp"

namespace pantograph {

// Sizes the visible area to the first svg element, captures it as PNG and writes
// path + name + ".png". A sizing failure is logged and the capture still taken. The file is
// not replaced once the context's interruption has come.
Result<void> takeScreenshot(DevToolsConnection& connection, const std::string& path, const std::string& name,
                            const WaitContext& context = {});

// Makes the visible area as large as the document's first svg element.
Result<void> setDimensions(DevToolsConnection& connection);

// The node id of the document's first svg element: 0 when there is none.
Result<std::int64_t> diagramNode(DevToolsConnection& connection);

// The document's node id, or -1 when the reply yields none.
Result<std::int64_t> documentNode(DevToolsConnection& connection);

// Standard base64 with "=" padding; "illegal base64 data at input byte N" otherwise.
Result<std::string> decodeBase64(std::string_view text);

// Writes `bytes` to `file` so that a failed write never leaves a broken file where a good one
// was: a temporary file in the same directory, renamed over the target. Links are followed
// only by the kernel, so a link it refuses to follow is refused here ("open <file>: permission
// denied"). A directory that refuses new files gets the bytes written in place instead (not
// atomic); lack of space or inodes is an error and leaves the old file as it was. When the
// context's interruption has come before the rename, the temporary file is removed and the
// interruption's error returned; the target stays as it was.
Result<void> replaceFile(const std::string& file, std::string_view bytes, const WaitContext& context = {});

}  // namespace pantograph

#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pantograph {

// The whole content of a file, read with plain system calls; nothing when it cannot be opened
// or a read fails. Meant for the kernel's files under /proc, whose reads fail when the process
// ends in between (the standard streams throw from inside an iterator on such a failure).
std::optional<std::string> readFile(const std::filesystem::path& file);

}  // namespace pantograph

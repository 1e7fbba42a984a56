#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pantograph {

// What `fd` gives until its end, or with `firstLine` only up to and with the first line feed,
// read with plain system calls; the errno of a failed read.
std::expected<std::string, int> readDescriptor(int fd, bool firstLine = false);

// The same of a file; the errno of a failed open or read. Meant also for the kernel's files
// under /proc, whose reads fail when the process ends in between (the standard streams throw
// from inside an iterator on such a failure).
std::expected<std::string, int> readFile(const std::filesystem::path& file, bool firstLine = false);

}  // namespace pantograph

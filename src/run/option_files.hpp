#pragma once

#include <cstddef>
#include <expected>

#include "base/interruption.hpp"
#include "run/options.hpp"

namespace pantograph {

// The bounds of the option files: the password (the first line without its ending) in bytes,
// a -ca file in bytes and in certificates.
inline constexpr std::size_t passwordLimit = 4096;
inline constexpr std::size_t caFileLimit = 4 * 1024 * 1024;
inline constexpr std::size_t caCertificateLimit = 500;

// Reads the files that the options name, right after parseOptions: the password's first line
// (without its line ending) from -pass-file, standard input for "-", replaces `pass`; the
// certificates of -ca go to `caCertificates`. A file that cannot be read, an empty first line,
// a -ca file that holds no certificate, a file past its bound, and a -metrics name that is a
// directory or lies in none end the process with status 2 and one message line; the file's
// contents are never shown. No more than the bound is read,
// however large or endless the file. Standard input and a FIFO may wait for their writer as
// long as it takes; a signal that `interruption` receives meanwhile ends the process at once,
// by that signal.
std::expected<void, OptionsExit> readOptionFiles(RunOptions& options, const Interruption& interruption);

}  // namespace pantograph

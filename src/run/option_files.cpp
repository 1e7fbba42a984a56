#include "run/option_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stop_token>
#include <string>

#include "base/pem.hpp"
#include "base/posix.hpp"
#include "base/text_format.hpp"

namespace pantograph {

namespace {

// A file that an option names, "-" for standard input, read up to `limit` bytes (see
// readDescriptor); the system's description of a failure, or `tooLong` past the limit.
std::expected<std::string, std::string> readNamedFile(const std::string& file, bool firstLine, std::size_t limit,
                                                      const std::string& tooLong) {
  auto text = file == "-" ? readDescriptor(STDIN_FILENO, firstLine, limit) : readFile(file, firstLine, limit);
  if (!text) return std::unexpected(text.error() == EFBIG ? tooLong : systemMessage(text.error()));
  return *text;
}

std::unexpected<OptionsExit> badFile(std::string_view option, const std::string& file, const std::string& why) {
  return std::unexpected(OptionsExit{2, formatMessage("invalid value %q for flag -%s: %v", {file, option, why}) + "\n"});
}

// Why the metrics file could never be written at the run's end, when it is a directory or its
// directory is missing: better said before the run than after it. Other failures (a directory
// that refuses the file) are the write's own, at the end.
std::optional<std::string> metricsFileProblem(const std::string& file) {
  if (file.empty()) return std::nullopt;
  if (file.ends_with('/')) return systemMessage(EISDIR);
  struct stat entry {};
  if (::lstat(file.c_str(), &entry) == 0) {
    if (S_ISDIR(entry.st_mode)) return systemMessage(EISDIR);
    return std::nullopt;
  }
  const std::size_t slash = file.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  if (::stat(directory.c_str(), &entry) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return systemMessage(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(entry.st_mode)) return systemMessage(ENOTDIR);
  return std::nullopt;
}

}  // namespace

std::expected<void, OptionsExit> readOptionFiles(RunOptions& options, const Interruption& interruption) {
  if (auto why = metricsFileProblem(options.metrics)) return badFile("metrics", options.metrics, *why);
  if (options.passFile.empty() && options.ca.empty()) return {};
  // Standard input or a FIFO may keep the open or the read waiting for a writer, in the kernel,
  // where no interruption reaches: a signal then ends the process at once, by that signal.
  // Nothing has started yet that would need a clean-up.
  std::stop_callback endAtOnce(interruption.token(), [&interruption] {
    if (const int signal = interruption.signal(); signal != 0) endBySignal(signal);
  });

  if (!options.passFile.empty()) {
    const std::string tooLong = "the first line is longer than " + std::to_string(passwordLimit) + " bytes";
    // Room for the line ending, which is not part of the password.
    auto line = readNamedFile(options.passFile, true, passwordLimit + 2, tooLong);
    if (!line) return badFile("pass-file", options.passFile, line.error());
    if (line->empty()) return badFile("pass-file", options.passFile, "empty file");
    if (line->ends_with('\n')) line->pop_back();
    if (line->ends_with('\r')) line->pop_back();
    // An empty password could only fail at the login, long after the browser was started.
    if (line->empty()) return badFile("pass-file", options.passFile, "empty first line");
    if (line->size() > passwordLimit) return badFile("pass-file", options.passFile, tooLong);
    options.pass = std::move(*line);
  }
  if (!options.ca.empty()) {
    auto text = readNamedFile(options.ca, false, caFileLimit, "the file is larger than 4 MiB");
    if (!text) return badFile("ca", options.ca, text.error());
    options.caCertificates = pemCertificates(*text);
    if (options.caCertificates.empty()) return badFile("ca", options.ca, "no PEM certificate in the file");
    if (options.caCertificates.size() > caCertificateLimit) {
      return badFile("ca", options.ca, "more than " + std::to_string(caCertificateLimit) + " certificates in the file");
    }
  }
  return {};
}

}  // namespace pantograph

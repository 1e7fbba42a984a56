#pragma once

#include <cctype>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace pantograph {

// What kind of failure an error reports, so that a caller can ask it instead of working it out
// from the clock or the text: the run's interruption ended a wait, a bounded wait ran out, the
// browser's connection was lost (or given up after a wait ran out), the page being driven
// crashed, or hangs while the browser answers, the browser refused a request (answered it with an error), the browser answers but
// lists no page, the browser does not trust the front end's certificate, the peer on the
// browser's port is another user's program, or anything else.
enum class ErrorKind {
  Failed,
  Interrupted,
  TimedOut,
  ConnectionLost,
  PageCrashed,
  PageHung,
  Refused,
  NoPage,
  UntrustedCertificate,
  ForeignPeer,
};

// An error as a value. Its text is what the operator reads: a step that fails wraps the
// cause as "context: cause", so the final line tells where and why. Wrapping keeps the kind.
class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Failed) : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  // The child's exit code when this error reports a command that ended badly
  // (its exit status, or -1 when a signal ended it); empty for every other error.
  const std::optional<int>& exitCode() const { return exitCode_; }

  static Error exit(std::string text, int code) {
    Error e(std::move(text));
    e.exitCode_ = code;
    return e;
  }

  // "context: cause", of the cause's kind. It no longer reports a child's exit.
  Error wrap(const std::string& context) const { return Error(context + ": " + text_, kind_); }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Failed;
  std::optional<int> exitCode_;
};

template <class T>
using Result = std::expected<T, Error>;

// Text in lower case, as the system's error descriptions are shown ("no such file or directory").
inline std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The system's description of an errno value, in lower case.
inline std::string systemMessage(int error) {
  char buffer[256];
  return lowerCase(strerror_r(error, buffer, sizeof buffer));
}

// The system's description of a signal, in lower case ("terminated", "interrupt", "hangup").
inline std::string signalDescription(int signal) {
  const char* description = strsignal(signal);
  return description != nullptr ? lowerCase(description) : "signal " + std::to_string(signal);
}

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace pantograph

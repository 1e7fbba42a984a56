#pragma once

#include <cctype>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace pantograph {

// An error as a value. Its text is what the operator reads: a step that fails wraps the
// cause as "context: cause", so the final line tells where and why.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // The child's exit code when this error reports a command that ended badly
  // (its exit status, or -1 when a signal ended it); empty for every other error.
  const std::optional<int>& exitCode() const { return exitCode_; }

  static Error exit(std::string text, int code) {
    Error e(std::move(text));
    e.exitCode_ = code;
    return e;
  }

  // "context: cause". The result is a plain error: it no longer reports a child's exit.
  Error wrap(const std::string& context) const { return Error(context + ": " + text_); }

 private:
  std::string text_;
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

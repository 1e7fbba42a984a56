#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text_format.hpp"

namespace pantograph {

// "YYYY/MM/DD HH:MM:SS " in local time: the start of every diagnostic line.
std::string diagnosticTimestamp();

// Writes the timestamp, `text` and a line feed to standard error as one write. Lines of
// concurrent writers never interleave.
void writeDiagnosticLine(std::string_view text);

// Hides one secret (the login password) in text that may carry it in any of the forms the
// browser and its protocol produce: as it is, JSON-escaped (short escapes, \uXXXX in either
// case, also escaped twice), URL-encoded (%XX in either case, "+" or %20 for a blank), and
// the parts of its base64 encodings that do not depend on the bytes around it. Forms may mix
// character by character, as a JSON or URL encoder escapes only some characters.
class SecretMask {
 public:
  static constexpr std::string_view placeholder = "********";

  explicit SecretMask(std::string_view secret);

  // `text` with every occurrence of the secret replaced by the placeholder. An empty secret
  // leaves every text as it is.
  std::string apply(std::string text) const;

 private:
  // The ways one character of the secret may be written.
  std::vector<std::vector<std::string>> units_;
  // For each first byte: whether some spelling of the first character starts with it.
  bool firstByte_[256] = {};
  std::vector<std::string> base64Cores_;
};

// The connection's lines on standard error: diagnostics always, trace lines only with the
// trace on. Every line passes through the secret mask.
class Diagnostics {
 public:
  Diagnostics(bool trace, std::string_view secret);

  bool tracing() const { return trace_; }

  // Operands joined with single blanks, as a print-line does.
  template <class... A>
  void line(const A&... operands) const {
    write(joinOperands({FormatArg(operands)...}));
  }
  template <class... A>
  void trace(const A&... operands) const {
    if (trace_) write(joinOperands({FormatArg(operands)...}));
  }

 private:
  void write(std::string text) const;

  bool trace_;
  SecretMask mask_;
};

}  // namespace pantograph

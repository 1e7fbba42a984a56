#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text_format.hpp"
#include "browser/transport/secret_mask.hpp"

namespace pantograph {

// "YYYY/MM/DD HH:MM:SS " in local time: the start of every diagnostic line.
std::string diagnosticTimestamp();

// Writes the timestamp, `text` and a line feed to standard error as one write, the text
// through escapeControls() (with `lineBreaks`). Lines of concurrent writers never interleave.
void writeDiagnosticLine(std::string_view text, LineBreaks lineBreaks = LineBreaks::Escape);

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

  // The trace line of a whole HTTP message (its head, and its body for a reply), which keeps
  // its CR and LF: the HTTP framing is our own or the HTTP parser's, and the body is the
  // browser's JSON, whose strings cannot hold a raw line break.
  void traceHttp(std::string_view label, std::string_view message) const {
    if (trace_) write(joinOperands({label, message}), LineBreaks::Keep);
  }

  // The EVENT trace line of an event with its raw params and the number of events waiting.
  // Params that carry a request body are withheld: a submitted login form reports the
  // password there, also base64-encoded, which no mask can follow.
  void traceEvent(std::string_view method, std::string_view params, std::size_t waiting) const;

 private:
  void write(std::string text, LineBreaks lineBreaks = LineBreaks::Escape) const;

  bool trace_;
  SecretMask mask_;
};

}  // namespace pantograph

#include "browser/transport/diagnostics.hpp"

#include <unistd.h>

#include <mutex>
#include <utility>

#include "base/logger.hpp"
#include "base/write_all.hpp"

namespace pantograph {

std::string diagnosticTimestamp() { return localTime("%Y/%m/%d %H:%M:%S "); }

void writeDiagnosticLine(std::string_view text, LineBreaks lineBreaks) {
  std::string line = diagnosticTimestamp();
  line += escapeControls(text, lineBreaks);
  line += '\n';
  // The event delivery thread, the connection's I/O thread and the caller's thread all write
  // here; one lock keeps each line whole even when the write has to be resumed.
  static std::mutex writing;
  std::lock_guard lock(writing);
  (void)writeAll(STDERR_FILENO, line);
}

Diagnostics::Diagnostics(bool trace, std::string_view secret) : trace_(trace), mask_(secret) {}

// The mask sees the raw text, in which it knows every form of the secret.
void Diagnostics::write(std::string text, LineBreaks lineBreaks) const {
  writeDiagnosticLine(mask_.apply(std::move(text)), lineBreaks);
}

void Diagnostics::traceEvent(std::string_view method, std::string_view params, std::size_t waiting) const {
  if (!trace_) return;
  constexpr std::string_view withheld = R"({"params withheld":"request body"})";
  const bool carriesBody = params.find("postData") != std::string_view::npos;
  trace("EVENT", method, carriesBody ? withheld : params, waiting);
}

}  // namespace pantograph

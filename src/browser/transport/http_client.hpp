#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/wait_context.hpp"
#include "browser/protocol/connection_loss.hpp"
#include "browser/transport/diagnostics.hpp"

namespace pantograph {

enum class HttpMethod { Get, Put };

// Where and how an exchange goes: plain HTTP to host:port, with one bound for the whole
// exchange, redirects included.
struct HttpTarget {
  std::string host;
  std::string port;
  std::chrono::milliseconds timeout{30'000};
};

// One HTTP exchange with the browser: a GET or PUT without body and without header fields
// beyond Host (and Content-Length: 0 for PUT). Redirects are followed; the tenth one in a row
// fails with a text ending in "stopped after 10 redirects". A status from 200 to 399 other
// than 304 hands over the body; 304 fails with "Not modified"; any other status with
// "HTTP <code> <reason>" and, when there is a body, a blank and its first 256 bytes.
// Client errors read `Get "<url>": <what failed>: <why>`; one that ran out of time is of kind
// TimedOut. A body is read up to 4 MiB: a larger one fails with "read: body larger than 4 MiB".
// The context's interruption cancels an exchange under way, which then fails with the
// interruption's error (kind Interrupted); an exchange begun after it (a clean-up) is made all
// the same, bounded by 2 s. With the trace on, the exchange is traced once on standard error.
Result<std::string> httpExchange(HttpMethod method, const HttpTarget& target, std::string_view path,
                                 const Diagnostics& diagnostics, const WaitContext& context = {});

// The browser's HTTP interface as a connection uses it: one host and port, one bound per
// exchange, the connection's trace, which ends with endTrace() (when the connection closes),
// and the connection's loss: an exchange that runs out of time gives the browser up, and once
// it is given up every exchange fails at once with the loss's error. Every exchange ends
// early on the interruption of its context (see httpExchange). Safe to use from any thread.
class BrowserHttp {
 public:
  BrowserHttp(HttpTarget target, std::shared_ptr<const Diagnostics> diagnostics, std::string_view secret,
              std::shared_ptr<ConnectionLoss> loss);

  Result<std::string> get(std::string_view path, const WaitContext& context) const {
    return exchange(HttpMethod::Get, path, context);
  }
  Result<std::string> put(std::string_view path, const WaitContext& context) const {
    return exchange(HttpMethod::Put, path, context);
  }

  // Later exchanges are no longer traced.
  void endTrace() { traceEnded_ = true; }

 private:
  Result<std::string> exchange(HttpMethod method, std::string_view path, const WaitContext& context) const;

  const HttpTarget target_;
  const std::shared_ptr<const Diagnostics> diagnostics_;
  const Diagnostics untraced_;
  const std::shared_ptr<ConnectionLoss> loss_;
  std::atomic<bool> traceEnded_{false};
};

}  // namespace pantograph

#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/browser_globals.hpp"
#include "base/error.hpp"
#include "base/wait_context.hpp"
#include "browser/http_client.hpp"
#include "browser/page_discovery.hpp"
#include "browser/wire_codec.hpp"

namespace pantograph {

using EventCallback = std::function<void(const EventParams&)>;

struct ConnectionSettings {
  std::string host = "127.0.0.1";  // the browser listens on IPv4 loopback only
  std::string port = std::string(debugPort);
  bool trace = false;  // the -debug-chrome trace on standard error
  std::string secret;  // the login password: never shown in any trace line
  std::chrono::milliseconds httpTimeout{30'000};
  // How long a request waits for its reply. A 20000x20000 capture took 35 s.
  std::chrono::milliseconds replyTimeout{60'000};
  std::size_t eventQueueCapacity = 1024;
  // The run's: its interruption fails the waiting request, cancels an HTTP exchange or page
  // socket opening under way, and makes every later request and page move fail at once with
  // the interruption's error. HTTP exchanges after it (closing the tab) are still made.
  WaitContext context;
};

// What the caller knows of a request that the connection cannot tell from it.
struct RequestMarks {
  // Its params carry a secret (the login script, which holds the password): they show in no
  // trace line at all.
  bool secretParams = false;
  // The browser may well refuse it (enabling a domain it does not have): its refusal is no
  // news and gets no diagnostic line.
  bool refusalExpected = false;
};

// The run's one connection to the browser's DevTools endpoint: the HTTP interface, and one
// WebSocket to the page being driven. Requests are made from one thread at a time; replies
// are matched by id; events reach their callbacks on a delivery thread of their own, one at
// a time and in the browser's order.
class DevToolsConnection {
 public:
  // Opens a connection and follows the first listed page.
  static Result<std::unique_ptr<DevToolsConnection>> connect(const ConnectionSettings& settings);
  ~DevToolsConnection();
  DevToolsConnection(const DevToolsConnection&) = delete;
  DevToolsConnection& operator=(const DevToolsConnection&) = delete;

  // Sends one request and waits for its reply. Empty when the browser answered with an error
  // or a null result. Fails with "closed" after close(), and with "connection lost: <cause>"
  // once the page socket has failed or the browser has been given up. A browser is given up
  // when it lets a bound run out: a reply ("connection lost: timed out waiting for reply to
  // <method>"), an HTTP exchange or opening a page socket. From then on every request, page
  // move and HTTP exchange of the connection fails at once with that error, so that a frozen
  // browser costs a run one bound, not one per step.
  // Once the run is interrupted, it fails with the interruption's error. A reply with an
  // "error" member counts as one without result; what the browser said is written on a
  // diagnostic line, unless the refusal was expected.
  Result<std::optional<ReplyResult>> request(std::string_view method, std::optional<JsonValue> params = std::nullopt,
                                             RequestMarks marks = {});

  // Registers the one callback for an event method; a later registration replaces it.
  void onEvent(const std::string& method, EventCallback callback);

  // Drops the page socket without a close message. Later requests fail with "closed".
  Result<void> close();

  // The browser's HTTP interface, traced with the connection until it closes.
  const BrowserHttp& http() const;

  // Moves the page socket to `page` (nullopt: the first listed page). Nothing happens when
  // the socket is already on that page.
  Result<void> followPage(const std::optional<PageTarget>& page);

 private:
  class Impl;
  explicit DevToolsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Closes the connection; a failure is logged.
void closeConnection(DevToolsConnection& connection);

}  // namespace pantograph

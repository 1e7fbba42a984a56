#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/wait_context.hpp"
#include "browser/devtools_tables.hpp"
#include "browser/http_client.hpp"
#include "browser/message_channel.hpp"
#include "browser/page_discovery.hpp"
#include "browser/wire_codec.hpp"

namespace pantograph {

using EventCallback = std::function<void(const EventParams&)>;

struct ConnectionSettings {
  std::string host = "127.0.0.1";  // the browser listens on IPv4 loopback only
  std::string port = std::string(devtools::debugPort);
  bool trace = false;  // the -debug-chrome trace on standard error
  std::string secret;  // the login password: never shown in any trace line
  std::chrono::milliseconds httpTimeout{30'000};
  // How long a request waits for its reply. A 20000x20000 capture took 35 s.
  std::chrono::milliseconds replyTimeout{60'000};
  std::size_t eventQueueCapacity = 1024;
  // The longest message read from the browser: a large screenshot is tens of megabytes, and the
  // browser never sends one of more than 256 MB.
  std::size_t messageMax = std::size_t{1} << 30;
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

// The run's one connection to the browser's DevTools endpoint, in one of two ways:
// - over the debugging port: the browser's HTTP interface, and one WebSocket to the page being
//   driven, moved from page to page;
// - over the browser's own pipe (a browser the run started with --remote-debugging-pipe): one
//   browser-level channel, on which the page being driven is a session of its own; every page
//   request carries its session id, and messages are routed by it.
// Requests are made from one thread at a time; replies are matched by id; events of the page
// being driven reach their callbacks on a delivery thread of their own, one at a time and in the
// browser's order. Every wait takes the caller's context: its interruption and deadline end it.
class DevToolsConnection {
 public:
  // Over the debugging port: opens a connection and follows the first listed page.
  static Result<std::unique_ptr<DevToolsConnection>> connect(const ConnectionSettings& settings, const WaitContext& context);
  // Over the browser's own pipe, whose ends it takes over: a connection that is on no page yet
  // (see followPage). Nothing is sent until the first request.
  static std::unique_ptr<DevToolsConnection> overPipe(const ConnectionSettings& settings, PipeEnds pipe);
  ~DevToolsConnection();
  DevToolsConnection(const DevToolsConnection&) = delete;
  DevToolsConnection& operator=(const DevToolsConnection&) = delete;

  // True for a connection over the browser's own pipe.
  bool browserLevel() const;
  // Whether the connection follows a page, to which requests then go.
  bool onPage() const;

  // Sends one request to the page and waits for its reply. Empty when the browser answered with
  // an error or a null result. Fails with "closed" after close() (and while it follows no page),
  // and with "connection lost: <cause>" once the page's way has failed or the browser has been
  // given up. A browser is given up when it lets a bound run out (a reply: "connection lost:
  // timed out waiting for reply to <method>", an HTTP exchange, opening a page socket) or when
  // its pipe fails. From then on every request, page move and HTTP exchange of the connection
  // fails at once with that error, so that a frozen browser costs a run one bound, not one per
  // step. Once the context is interrupted, it fails with the interruption's error. A reply with
  // an "error" member counts as one without result; what the browser said is written on a
  // diagnostic line, unless the refusal was expected.
  Result<std::optional<ReplyResult>> request(const WaitContext& context, std::string_view method,
                                             std::optional<JsonValue> params = std::nullopt, RequestMarks marks = {});
  // The same, to the browser itself: only over the pipe (fails with "no browser-level
  // connection" over the port).
  Result<std::optional<ReplyResult>> browserRequest(const WaitContext& context, std::string_view method,
                                                    std::optional<JsonValue> params = std::nullopt, RequestMarks marks = {});

  // Registers the one callback for an event method of the page; a later registration replaces
  // it.
  void onEvent(const std::string& method, EventCallback callback);

  // Registers what is called, on the connection's I/O thread, with the error that the page's
  // requests now fail with, when the way to the page is lost: its socket ends, its session ends,
  // or the browser's pipe does. Not for a way the connection leaves or closes itself.
  void onPageLost(std::function<void(const Error&)> callback);

  // Ends the connection; later requests fail with "closed". Over the port the page socket is
  // dropped without a close message; over the pipe the browser is asked to close first
  // (Browser.close, briefly bounded), since nothing else may reach it.
  Result<void> close(const WaitContext& context);

  // The browser's HTTP interface, traced with the connection until it closes (over the port).
  const BrowserHttp& http() const;

  // Moves the connection to `page`: over the port the page socket (nullopt: the first listed
  // page), over the pipe a session attached to the page's target. Nothing happens when the
  // connection is on that page already.
  Result<void> followPage(const WaitContext& context, const std::optional<PageTarget>& page);

 private:
  class Impl;
  explicit DevToolsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Closes the connection; a failure is logged.
void closeConnection(DevToolsConnection& connection, const WaitContext& context);

// The context of a clean-up (closing the tab or the connection): once the run is interrupted,
// it is still made, without the interruption and within a short bound, so that a frozen browser
// does not hold up the end of the run for long.
WaitContext cleanUpContext(const WaitContext& context);

}  // namespace pantograph

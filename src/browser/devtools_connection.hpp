#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/launcher.hpp"
#include "base/error.hpp"

namespace pantograph {

// A decoded JSON value of the browser. Every number in it is a double; a member whose value
// is null counts as absent (see member()).
using JsonValue = nlohmann::json;
// The result object of one DevTools reply.
using ReplyResult = nlohmann::json;
// The params object of one DevTools event.
using EventParams = nlohmann::json;
using EventCallback = std::function<void(const EventParams&)>;

// The member `key` of `object`, or nullptr when `object` is not an object, has no such
// member, or the member is null.
const JsonValue* member(const JsonValue& object, std::string_view key);

// One page (tab) as the browser's HTTP interface lists it.
struct PageTarget {
  std::string id;
  std::string type;
  std::string description;
  std::string title;
  std::string url;
  std::string webSocketDebuggerUrl;
  std::string devtoolsFrontendUrl;
};

// Decodes the body of /json/list (a list of targets) or of /json/new (one target). Missing
// members stay empty; a body of another shape fails with the decoder's message.
Result<std::vector<PageTarget>> decodePageTargets(std::string_view body);
Result<PageTarget> decodePageTarget(std::string_view body);

// The browser's version record, as /json/version gives it.
struct BrowserVersion {
  std::string browser;
  std::string protocolVersion;
  std::string userAgent;
  std::string v8Version;
  std::string webKitVersion;
};

struct ConnectionSettings {
  std::string host = "127.0.0.1";  // the browser listens on IPv4 loopback only
  std::string port = "9222";
  bool trace = false;              // the -debug-chrome trace on standard error
  std::string secret;              // the login password: never shown in any trace line
  std::chrono::milliseconds httpTimeout{30'000};
  // How long a request waits for its reply. A 20000x20000 capture took 35 s.
  std::chrono::milliseconds replyTimeout{60'000};
  std::size_t eventQueueCapacity = 1024;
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
  // or a null result. Fails with "closed" after close(), "connection lost: <cause>" once the
  // page socket has failed, and "timed out waiting for reply to <method>" after the bound.
  Result<std::optional<ReplyResult>> request(std::string_view method, std::optional<JsonValue> params = std::nullopt);
  // As request(), but hands over the result's raw JSON text ("" for none).
  Result<std::string> requestRaw(std::string_view method, std::optional<JsonValue> params = std::nullopt);

  // Registers the one callback for an event method; a later registration replaces it.
  void onEvent(const std::string& method, EventCallback callback);

  // Drops the page socket without a close message. Later requests fail with "closed".
  Result<void> close();

  // One HTTP exchange with the browser: GET or PUT of a path such as "/json/list".
  Result<std::string> httpGet(std::string_view path);
  Result<std::string> httpPut(std::string_view path);

  // Moves the page socket to `page` (nullopt: the first listed page). Nothing happens when
  // the socket is already on that page.
  Result<void> followPage(const std::optional<PageTarget>& page);

  void addEnabledDomain(const std::string& domain);
  std::set<std::string> enabledDomains() const;

 private:
  class Impl;
  explicit DevToolsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects to the browser on the debugging port: up to 15 attempts 500 ms apart; after the
// third failed attempt starts the browser with `commandLine` (recorded in `launch`).
Result<std::unique_ptr<DevToolsConnection>> connectBrowser(const std::string& commandLine,
                                                           const ConnectionSettings& settings,
                                                           LaunchedBrowser& launch);

// Closes the connection; a failure is logged.
void closeConnection(DevToolsConnection& connection);

}  // namespace pantograph

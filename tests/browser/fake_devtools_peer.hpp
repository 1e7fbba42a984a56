#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_browser.hpp"

namespace pantograph::testing {

struct HttpRequestSeen {
  std::string method;  // "GET", "PUT"
  std::string target;  // "/json/list"
  std::string head;    // request line and header fields as received
};

struct HttpReply {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hang = false;  // read the request, never answer
};

// Returns a reply to take over a request, or nothing to leave it to the fake's own handling.
using HttpHandler = std::function<std::optional<HttpReply>(const HttpRequestSeen& request)>;

struct SocketEnd {
  std::string pageId;
  bool closeMessage = false;  // the client sent a WebSocket close message
};

// The fake browser on its debugging port: 127.0.0.1 and an ephemeral port, served from a thread
// of its own. HTTP: /json/version, /json/list, /json/new (PUT), /json/activate/<id>,
// /json/close/<id>; one WebSocket per page at /devtools/page/<id>, whose requests FakeBrowser
// answers. Events and other messages can be pushed on the page sockets at any time.
class FakeDevToolsPeer : public FakeBrowser {
 public:
  // Starts with one page, "page-1".
  FakeDevToolsPeer();
  ~FakeDevToolsPeer() override;

  std::string port() const;

  // Targets, in list order. A page's WebSocket URL is ws://127.0.0.1:<port>/devtools/page/<id>.
  using FakeBrowser::addPage;
  void addTarget(const std::string& id, const std::string& type, bool withWebSocketUrl = true);
  using FakeBrowser::clearTargets;
  std::string webSocketUrl(const std::string& id) const;

  void onHttp(HttpHandler handler);

  // Sends a message on every open page socket (or on those of `pageId`).
  void sendRaw(std::string text, const std::string& pageId = "");
  void sendEvent(const std::string& method, const nlohmann::json& params, const std::string& pageId = "");

  std::vector<HttpRequestSeen> httpRequests() const;
  // The heads of the WebSocket handshake requests.
  std::vector<std::string> handshakes() const;
  std::vector<SocketEnd> socketEnds() const;
  bool waitForSocketEnds(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  // The serving side, opaque here.
  class State;

 private:
  void targetClosed(const std::string& id) override;

  std::shared_ptr<State> state_;
};

}  // namespace pantograph::testing

#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pantograph::testing {

// What the fake browser does with one request on a page socket.
struct PeerReply {
  enum class Kind {
    Result,       // {"id":N,"result":<result>}
    Error,        // {"id":N,"error":{"code":-32000,"message":<text>}}
    NullResult,   // {"id":N,"result":null}
    NoResult,     // {"id":N}
    Silent,       // no answer at all
    Raw,          // the text `raw` instead of a reply
    CloseSocket,  // a WebSocket close message (code 1001), then the end
    CloseHangUp,  // a WebSocket close message (code 1001) and at once the end of the network
                  // connection, without waiting for the answer
    DropSocket,   // the end of the network connection, without a close message
    ResetSocket,  // the network connection reset (RST)
  };

  Kind kind = Kind::Result;
  nlohmann::json result = nlohmann::json::object();
  std::string raw;
  // Messages (events, late replies) sent right before the answer, in this order.
  std::vector<std::string> before;

  static PeerReply withResult(nlohmann::json result);
  static PeerReply error(std::string message = "Invalid parameters");
  static PeerReply nullResult();
  static PeerReply noResult();
  static PeerReply silent();
  static PeerReply rawText(std::string text);
  static PeerReply closeSocket();
  static PeerReply closeAndHangUp();
  static PeerReply dropSocket();
  static PeerReply resetSocket();

  // Adds a message sent before the answer.
  PeerReply& precededBy(std::string message);
};

// The text of an event message: {"method":<method>,"params":<params>}.
std::string eventMessage(const std::string& method, const nlohmann::json& params);
// The text of a reply message: {"id":<id>,"result":<result>}.
std::string replyMessage(std::int64_t id, const nlohmann::json& result);

using MethodHandler = std::function<PeerReply(const nlohmann::json& request)>;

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

struct ReceivedRequest {
  std::string pageId;
  std::string text;  // the message exactly as received
  nlohmann::json message;
};

struct SocketEnd {
  std::string pageId;
  bool closeMessage = false;  // the client sent a WebSocket close message
};

// A scriptable stand-in for the browser's DevTools endpoint on 127.0.0.1 and an ephemeral
// port, served from a thread of its own: /json/version, /json/list, /json/new (PUT),
// /json/activate/<id>, /json/close/<id>, and one WebSocket per page at
// /devtools/page/<id>. Requests on page sockets are answered by per-method handlers (an
// empty result object by default); events and other messages can be pushed at any time.
class FakeDevToolsPeer {
 public:
  // Starts with one page, "page-1".
  FakeDevToolsPeer();
  ~FakeDevToolsPeer();
  FakeDevToolsPeer(const FakeDevToolsPeer&) = delete;
  FakeDevToolsPeer& operator=(const FakeDevToolsPeer&) = delete;

  std::string port() const;

  // Targets, in list order. A page's WebSocket URL is ws://127.0.0.1:<port>/devtools/page/<id>.
  std::string addPage(std::string id = "");
  void addTarget(const std::string& id, const std::string& type, bool withWebSocketUrl = true);
  void clearTargets();
  std::string webSocketUrl(const std::string& id) const;

  void onMethod(const std::string& method, MethodHandler handler);
  void onHttp(HttpHandler handler);

  // Sends a message on every open page socket (or on those of `pageId`).
  void sendRaw(std::string text, const std::string& pageId = "");
  void sendEvent(const std::string& method, const nlohmann::json& params, const std::string& pageId = "");

  std::vector<ReceivedRequest> requests() const;
  // Waits until at least `count` requests have come in; false after `bound`.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  std::vector<HttpRequestSeen> httpRequests() const;
  // The heads of the WebSocket handshake requests.
  std::vector<std::string> handshakes() const;
  std::vector<SocketEnd> socketEnds() const;
  bool waitForSocketEnds(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  // The serving side, opaque here.
  class State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pantograph::testing

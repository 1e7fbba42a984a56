#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pantograph::testing {

// What the fake browser does with one request.
struct PeerReply {
  enum class Kind {
    Result,      // {"id":N,"result":<result>}
    Error,       // {"id":N,"error":{"code":-32000,"message":<text>}}
    NullResult,  // {"id":N,"result":null}
    NoResult,    // {"id":N}
    Silent,      // no answer at all
    Raw,         // the message `raw` instead of a reply
    // The kinds that end the way to the client. On the pipe each of them closes the pipe the
    // browser writes to.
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

struct ReceivedRequest {
  std::string pageId;  // the page whose socket took it (over the port), or its session id (on the pipe)
  std::string text;    // the message exactly as received
  nlohmann::json message;
};

// The fake browser behind its two front doors (FakeDevToolsPeer: the debugging port's HTTP
// endpoints and a WebSocket per page; FakePipeBrowser: NUL-ended messages on two pipes). It holds
// what does not depend on the way in: the targets and the sessions attached to them, the
// per-method handlers, the browser's own answers where no handler takes a method (an empty
// result for any method it does not know), the record of requests and the waits for them, and
// what a scripted reply turns into. A front door frames the messages and ends its way.
class FakeBrowser {
 public:
  // The way to the client that a request came in on, as a front door frames it: a page's
  // socket, or the pipe.
  class Way {
   public:
    virtual ~Way() = default;
    virtual void send(std::string message) = 0;
    // Ends the way as `how` (one of the kinds that end it) says.
    virtual void end(PeerReply::Kind how) = 0;
  };

  virtual ~FakeBrowser() = default;
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  // The handler of a method; it takes over the browser's own answer to it too.
  void onMethod(const std::string& method, MethodHandler handler);

  // Every request received, in order.
  std::vector<ReceivedRequest> requests() const;
  // Waits until at least `count` requests have come in; false after `bound`.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // The session id of the last attached target.
  std::string lastSession() const;

 protected:
  struct Target {
    std::string id;
    std::string type = "page";
    bool withWebSocketUrl = true;
    std::string url = "about:blank";
  };

  // The browser's record of itself, which each door shows in its own form.
  struct Version {
    static constexpr const char* product = "FakeChromium/1.0";
    static constexpr const char* protocol = "1.3";
    static constexpr const char* userAgent = "Mozilla/5.0 FakeChromium/1.0";
    static constexpr const char* jsVersion = "1.0.0";
    static constexpr const char* webKit = "537.36";
  };

  // Starts with `pages` page targets. Targets are named `targetPrefix` and a number, from 1 on.
  FakeBrowser(std::string targetPrefix, int pages);

  // Records a message that came in on `way` (from the page `pageId`, or, when that is empty,
  // with the message's session id) and answers it there. The answer to a request of a session
  // carries its session id.
  void receive(Way& way, std::string pageId, const std::string& text);

  // The targets, in list order.
  std::vector<Target> targets() const;
  bool hasTarget(const std::string& id) const;
  // The id of a new page target at `url`.
  std::string createTarget(const std::string& url);
  // A new page target, named `id` or, when that is empty, as createTarget names it.
  std::string addPage(std::string id = "");
  void addTarget(Target target);
  void clearTargets();
  // Removes a target and then tells its door (targetClosed); false when there was none.
  bool closeTarget(const std::string& id);
  // A target has closed: the door ends what it holds of it.
  virtual void targetClosed(const std::string& id) { (void)id; }

  // Guards what the door keeps of its own too; `changed_` is told of every change it waits for.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;

 private:
  // The browser's own answer to a method no handler takes.
  PeerReply answer(const std::string& method, const nlohmann::json& params);

  const std::string targetPrefix_;
  int nextTarget_ = 1;
  std::vector<Target> targets_;
  std::set<std::string> attached_;  // targets with a session
  std::string lastSession_;
  std::map<std::string, MethodHandler> handlers_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace pantograph::testing

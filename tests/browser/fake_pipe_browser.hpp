#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/posix.hpp"
#include "fake_devtools_peer.hpp"

namespace pantograph::testing {

// A scriptable stand-in for a browser started with --remote-debugging-pipe: it reads requests
// from one pipe and writes replies and events to another, each message ended by a NUL byte, on
// a thread of its own. It serves the browser-level methods a run uses (Browser.getVersion,
// Target.createTarget, Target.attachToTarget with flat sessions, Target.activateTarget,
// Target.closeTarget, Browser.close); every other request is answered by its method's handler
// (an empty result by default), with the request's session id. The pipe ends of the client
// are handed over by clientEnds().
class FakePipeBrowser {
 public:
  FakePipeBrowser();
  ~FakePipeBrowser();
  FakePipeBrowser(const FakePipeBrowser&) = delete;
  FakePipeBrowser& operator=(const FakePipeBrowser&) = delete;

  // The connection's ends, once; it takes them over.
  PipeEnds clientEnds();

  // The handler of a method (browser-level ones included, which it then takes over).
  void onMethod(const std::string& method, MethodHandler handler);

  // Writes `text` as it is (a message needs its NUL byte: see sendMessage).
  void sendRaw(std::string text);
  // Writes one message and its NUL byte.
  void sendMessage(const std::string& text);
  // An event of the browser (no session) or of a session.
  void sendEvent(const std::string& method, const nlohmann::json& params, const std::string& sessionId = "");
  // Closes the pipe the browser writes to: the connection reads its end.
  void closeOutput();

  // Every request received, in order; `pageId` holds the request's session id.
  std::vector<ReceivedRequest> requests() const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // The session id of the last attached target.
  std::string lastSession() const;

  class State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pantograph::testing

#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/posix.hpp"
#include "fake_browser.hpp"

namespace pantograph::testing {

// The fake browser as one started with --remote-debugging-pipe: it reads requests from one pipe
// and writes replies and events to another, each message ended by a NUL byte, on a thread of its
// own. It has no page to begin with; a run makes its targets over the Target domain and talks to
// them in flat sessions, whose requests carry their session id. The pipe ends of the client are
// handed over by clientEnds().
class FakePipeBrowser : public FakeBrowser {
 public:
  FakePipeBrowser();
  ~FakePipeBrowser() override;

  // The connection's ends, once; it takes them over.
  PipeEnds clientEnds();

  // Writes `text` as it is (a message needs its NUL byte: see sendMessage).
  void sendRaw(std::string text);
  // Writes one message and its NUL byte.
  void sendMessage(const std::string& text);
  // An event of the browser (no session) or of a session.
  void sendEvent(const std::string& method, const nlohmann::json& params, const std::string& sessionId = "");
  // Closes the pipe the browser writes to: the connection reads its end.
  void closeOutput();

  class State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace pantograph::testing

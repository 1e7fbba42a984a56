#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/protocol/wire_codec.hpp"

// The page events the run listens to, each decoded from its params into a plain record: listeners
// read fields, not JSON. An event whose params do not have the shape its record needs is not
// delivered. Each record names the event methods it is decoded from (see PageSession::on).
namespace pantograph::events {

// One argument of a console call, as the browser describes it (a remote object): its value, or
// else its preview, or else its type. Arguments that give none of these usably are left out.
struct ConsoleArgument {
  struct Property {
    std::optional<JsonValue> name;   // absent or null: none
    std::optional<JsonValue> value;  // absent or null: none
  };
  struct Preview {
    std::string description;
    std::vector<Property> properties;
  };
  std::optional<JsonValue> value;  // any JSON value but null
  std::optional<Preview> preview;  // only without a value
  std::string type;                // only without a value and a preview
};

// A call of the page's console API (console.log, .warn, ...): its method and its arguments.
struct ConsoleCalled {
  static constexpr std::string_view methods[] = {"Runtime.consoleAPICalled"};
  std::string type;
  std::vector<ConsoleArgument> args;
  // The document of the page that made the call (see PageSession::document()).
  std::uint64_t document = 0;
  // Empty when "type" is not a text or "args" not a list.
  static std::optional<ConsoleCalled> decode(const JsonValue& params);
};

// The page's load event, after a navigation (and a server's redirect).
struct PageLoaded {
  static constexpr std::string_view methods[] = {"Page.loadEventFired"};
  static std::optional<PageLoaded> decode(const JsonValue&) { return PageLoaded{}; }
};

// A request the page sends; one that follows a redirect goes on under the same id.
struct RequestSent {
  static constexpr std::string_view methods[] = {"Network.requestWillBeSent"};
  std::string requestId;
  std::string method;  // of the HTTP request: "GET", "POST"
  std::string url;
  bool redirected = false;  // it follows a redirect answer to the request of the same id
  static std::optional<RequestSent> decode(const JsonValue& params);
};

// The end of a request: its answer came, or it failed.
struct RequestEnded {
  static constexpr std::string_view methods[] = {"Network.responseReceived", "Network.loadingFailed"};
  std::string requestId;
  static std::optional<RequestEnded> decode(const JsonValue& params);
};

}  // namespace pantograph::events

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The messages that come from the browser: events and replies, told apart and split into their
// members by a scanner that does not decode the values.
namespace pantograph {

// One message from the browser, split into its members without decoding their values: a
// screenshot reply carries one string of many megabytes, and the raw texts are what the trace
// shows.
struct IncomingMessage {
  enum class Kind {
    Event,      // it names a method
    Reply,      // it has an integer id and no method
    Ignored,    // an object with neither
    Malformed,  // not an object, or a method or id of the wrong kind
  };

  Kind kind = Kind::Ignored;
  std::string text;     // the whole message
  std::string method;   // Event
  std::int64_t id = 0;  // Reply
  std::string problem;  // Malformed: the decoder's word on it
  // The session of the browser's own connection that the message belongs to; empty for the
  // browser itself, and for every message of a page socket.
  std::string sessionId;

  // The raw text of an event's params or a reply's result; empty when the message has none.
  std::optional<std::string_view> payload() const;

  // Where the payload lies in `text`, as an offset and a length (an offset stays right when
  // the message moves).
  std::optional<std::pair<std::size_t, std::size_t>> payloadAt;
  // Where a reply's "error" member lies, likewise.
  std::optional<std::pair<std::size_t, std::size_t>> errorAt;
};
IncomingMessage splitMessage(std::string text);

// What a reply's "error" member says: its "message" when that is a text, else the member as
// compact JSON; empty when the reply has no error member.
std::optional<std::string> replyError(const IncomingMessage& reply);

}  // namespace pantograph

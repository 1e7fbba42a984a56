#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

// The JSON of the page socket: requests as they go out, messages as they come in, and the
// decoding of the values they carry. Every exception of the JSON library becomes an error
// value here; nothing of this unit throws.
namespace pantograph {

// A decoded JSON value of the browser. Every number in it is a double; a member whose value
// is null counts as absent (see member()).
using JsonValue = nlohmann::json;
// The result object of one DevTools reply.
using ReplyResult = nlohmann::json;
// The params object of one DevTools event.
using EventParams = nlohmann::json;

// The member `key` of `object`, or nullptr when `object` is not an object, has no such
// member, or the member is null.
const JsonValue* member(const JsonValue& object, std::string_view key);

// The deepest nesting of lists and objects that decoding accepts. The browser's messages nest
// a few dozen levels; a deeper text fails as a malformed one does, before it is built.
inline constexpr std::size_t maxNesting = 1000;

// Decodes a JSON text, every number as a double. Fails with the decoder's message, with
// "cannot decode JSON nested deeper than 1000 levels", or with "cannot decode JSON with a NUL
// byte at offset <n>".
Result<JsonValue> decodeJson(std::string_view text);

// Decodes a reply's result or an event's params: an object, or nothing for JSON null. Any
// other value fails with the decoder's message ("cannot decode a JSON array as an object").
Result<std::optional<JsonValue>> decodeObject(std::string_view text);

// The kind of a value as decoding errors name it: "array", "string", "bool", "number", ...
std::string jsonTypeName(const JsonValue& value);

// One request as it goes out. `wire` is one line: the members in byte order of their names
// (id, method, params; the params object, or null when there are none), "<", ">" and "&"
// inside strings escaped, whole numbers without a fraction, bytes that are not UTF-8 replaced,
// and a line feed at the end. `shown` is the same without the line feed, as the trace shows
// it, or without the params when they are withheld.
struct EncodedRequest {
  std::string wire;
  std::string shown;
};
Result<EncodedRequest> encodeRequest(std::int64_t id, std::string_view method, const std::optional<JsonValue>& params,
                                     bool withholdParams);

// One message from the page socket, split into its members without decoding their values:
// a screenshot reply carries one string of many megabytes, and the raw texts are what the
// trace shows.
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

  // The raw text of an event's params or a reply's result; empty when the message has none.
  std::optional<std::string_view> payload() const;

  // Where the payload lies in `text`, as an offset and a length (an offset stays right when
  // the message moves).
  std::optional<std::pair<std::size_t, std::size_t>> payloadAt;
};
IncomingMessage splitMessage(std::string text);

// What a reply's "error" member says: its "message" when that is a text, else the member as
// compact JSON; empty when the reply has no error member.
std::optional<std::string> replyError(const IncomingMessage& reply);

}  // namespace pantograph

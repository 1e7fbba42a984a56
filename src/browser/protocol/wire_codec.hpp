#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

// The JSON of the DevTools connection: requests as they go out, and the decoding of the values
// that messages carry (incoming_message.hpp splits the messages themselves). Every exception of
// the JSON library becomes an error value here; nothing of this unit throws.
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

// One request as it goes out. `wire` is one line of JSON: the members in byte order of their
// names (id, method, params and, for a request to a session of the browser's own connection,
// sessionId; the params object, or null when there are none), "<", ">" and "&" inside strings
// escaped, whole numbers without a fraction, bytes that are not UTF-8 replaced. The channel adds
// its own end of message. `shown` is the same as the trace shows it, without the params when they
// are withheld.
struct EncodedRequest {
  std::string wire;
  std::string shown;
};
Result<EncodedRequest> encodeRequest(std::int64_t id, std::string_view method, const std::optional<JsonValue>& params,
                                     bool withholdParams, std::string_view sessionId = {});

}  // namespace pantograph

// One message from the page socket, as the connection's reader handles it: split into an
// event, a reply, an ignored or a malformed message; a reply handed to the waiting request with
// its id; an event's params or a reply's result decoded.
// Checks: nothing throws; the split agrees with a full decode of the message (kind, method,
// id, payload); a reply reaches the request with its id and no other; decoding fails exactly
// past the nesting limit; a decoded object goes out again in a request unchanged.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "browser/protocol/call_registry.hpp"
#include "browser/protocol/incoming_message.hpp"
#include "browser/protocol/wire_codec.hpp"
#include "check.hpp"

namespace {

using fuzz::check;
using pantograph::IncomingMessage;
using pantograph::JsonValue;
using Kind = IncomingMessage::Kind;

std::string dump(const JsonValue& value) { return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace); }

// The deepest nesting of lists and objects in a valid JSON text.
std::size_t depthOf(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// A decodable text wrapped in lists up to the limit decodes; one list more fails.
void checkNestingLimit(std::string_view text, std::size_t depth) {
  if (depth > pantograph::maxNesting) return;
  std::size_t room = pantograph::maxNesting - depth;
  auto wrapped = [&](std::size_t levels) { return std::string(levels, '[') + std::string(text) + std::string(levels, ']'); };
  check(pantograph::decodeJson(wrapped(room)).has_value());
  auto deeper = pantograph::decodeJson(wrapped(room + 1));
  check(!deeper && deeper.error().text() == "cannot decode JSON nested deeper than 1000 levels");
}

// A decoded object, sent as a request's params, splits and decodes back to the same value.
void checkReencodes(const JsonValue& params) {
  if (depthOf(dump(params)) >= pantograph::maxNesting) return;  // the request adds a level
  auto encoded = pantograph::encodeRequest(7, "Fuzz.echo", params, false);
  check(encoded.has_value() && encoded->wire.ends_with('}'));
  IncomingMessage echoed = pantograph::splitMessage(encoded->wire);
  check(echoed.kind == Kind::Event && echoed.method == "Fuzz.echo" && echoed.payload());
  auto back = pantograph::decodeObject(*echoed.payload());
  check(back.has_value() && back->has_value() && dump(**back) == dump(params));
}

// The decode helpers on an event's params or a reply's result.
void checkPayload(std::string_view payload) {
  auto decoded = pantograph::decodeObject(payload);
  auto whole = pantograph::decodeJson(payload);
  check(decoded.has_value() == (whole && (whole->is_object() || whole->is_null())));
  if (!decoded || !decoded->has_value()) return;
  const JsonValue& object = **decoded;
  for (const auto& [key, value] : object.items()) {
    const JsonValue* found = pantograph::member(object, key);
    check(value.is_null() ? found == nullptr : found == &value);
    check(pantograph::member(value, key) == nullptr || value.is_object());
  }
  checkReencodes(object);
}

// The split against a full decode of a message that decodes as an object.
void checkAgainstDecoded(const IncomingMessage& message, const JsonValue& object) {
  auto payloadMatches = [&](const char* name) {
    auto member = object.find(name);
    if (member == object.end()) return !message.payloadAt.has_value();
    auto payload = pantograph::decodeJson(message.payload().value_or(""));
    return payload && *payload == *member;
  };
  if (auto method = object.find("method"); method != object.end()) {
    if (method->is_string()) {
      check(message.kind == Kind::Event && message.method == method->get<std::string>() && payloadMatches("params"));
    } else {
      check(message.kind == Kind::Malformed);
    }
  } else if (auto id = object.find("id"); id != object.end()) {
    // Ids near the ends of the 64-bit range may go either way; the browser counts from 0.
    double d = id->is_number() ? id->get<double>() : 0.5;
    if (std::fabs(d) < 9e18 && std::trunc(d) == d) {
      check(message.kind == Kind::Reply && static_cast<double>(message.id) == d && payloadMatches("result"));
    } else if (std::fabs(d) < 9e18 || std::isnan(d)) {
      check(message.kind == Kind::Malformed);
    }
  } else {
    check(message.kind == Kind::Ignored);
  }
}

// A reply reaches the waiting request with its id, and only that one.
void checkReplyMatching(const IncomingMessage& message) {
  pantograph::CallRegistry calls(std::make_shared<pantograph::RequestIds>(message.id - 1));
  auto before = calls.create("Before");
  auto matching = calls.create("Matching");
  check(before && matching && matching->id == message.id);
  check(calls.resolve(message.id, message));
  auto reply = calls.wait(*matching, std::chrono::milliseconds(0), {});
  check(reply && reply->text == message.text && reply->payload() == message.payload());
  // The other call got nothing: its wait runs out.
  auto other = calls.wait(*before, std::chrono::milliseconds(0), {});
  check(!other && other.error().is(pantograph::ErrorKind::ConnectionLost));
}

void checkMessage(const std::string& text) {
  IncomingMessage message = pantograph::splitMessage(text);
  check(message.text == text);
  if (message.payloadAt) {
    check(message.kind == Kind::Event || message.kind == Kind::Reply);
    check(message.payloadAt->first <= text.size() && message.payloadAt->second <= text.size() - message.payloadAt->first);
  }
  if (message.kind == Kind::Malformed) check(!message.problem.empty());

  auto whole = pantograph::decodeJson(text);
  if (whole) {
    check(depthOf(text) <= pantograph::maxNesting);
    checkNestingLimit(text, depthOf(text));
    if (whole->is_object()) {
      checkAgainstDecoded(message, *whole);
    } else {
      check(message.kind == Kind::Malformed);
    }
  }
  if (message.kind == Kind::Reply && message.id > INT64_MIN && message.id < INT64_MAX) checkReplyMatching(message);
  if (auto payload = message.payload()) checkPayload(*payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    checkMessage(std::string(reinterpret_cast<const char*>(data), size));
  } catch (...) {
    check(false);  // nothing of the reader's path may throw
  }
  return 0;
}

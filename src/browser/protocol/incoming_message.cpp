#include "browser/protocol/incoming_message.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <vector>

#include "browser/protocol/wire_codec.hpp"

namespace pantograph {

namespace {

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// The end of the string token that starts at `at` (its opening quote), or npos.
std::size_t stringEnd(std::string_view text, std::size_t at) {
  for (++at; at < text.size();) {
    at = text.find_first_of("\"\\", at);
    if (at == std::string_view::npos) return at;
    if (text[at] == '"') return at + 1;
    at += 2;
  }
  return std::string_view::npos;
}

// The end of the value that starts at `at`, or npos. Nesting is counted, not recursed into.
std::size_t valueEnd(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  char c = text[at];
  if (c == '"') return stringEnd(text, at);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (at < text.size()) {
      at = text.find_first_of("\"{}[]", at);
      if (at == std::string_view::npos) return at;
      char d = text[at];
      if (d == '"') {
        at = stringEnd(text, at);
        if (at == std::string_view::npos) return at;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (--depth == 0) {
        return at + 1;
      }
      ++at;
    }
    return std::string_view::npos;
  }
  std::size_t end = text.find_first_of(",}] \t\r\n", at);
  return end == at ? std::string_view::npos : (end == std::string_view::npos ? text.size() : end);
}

std::optional<std::string> decodeString(std::string_view token) {
  if (token.size() < 2 || token.front() != '"') return std::nullopt;
  if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
  auto value = decodeJson(token);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

struct RawMember {
  std::string name;
  std::size_t at = 0;
  std::size_t size = 0;
};

std::optional<std::vector<RawMember>> scanObject(std::string_view text) {
  std::vector<RawMember> out;
  std::size_t at = skipSpace(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  at = skipSpace(text, at + 1);
  if (at < text.size() && text[at] == '}') return skipSpace(text, at + 1) == text.size() ? std::optional(out) : std::nullopt;
  while (true) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    std::size_t keyEnd = stringEnd(text, at);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    auto key = decodeString(text.substr(at, keyEnd - at));
    if (!key) return std::nullopt;
    at = skipSpace(text, keyEnd);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    at = skipSpace(text, at + 1);
    std::size_t end = valueEnd(text, at);
    if (end == std::string_view::npos) return std::nullopt;
    out.push_back(RawMember{std::move(*key), at, end - at});
    at = skipSpace(text, end);
    if (at >= text.size()) return std::nullopt;
    if (text[at] == '}') return skipSpace(text, at + 1) == text.size() ? std::optional(out) : std::nullopt;
    if (text[at] != ',') return std::nullopt;
    at = skipSpace(text, at + 1);
  }
}

// The member named `name`; of a repeated name the last, as decoding keeps the last value.
const RawMember* findMember(const std::vector<RawMember>& members, std::string_view name) {
  for (auto m = members.rbegin(); m != members.rend(); ++m) {
    if (m->name == name) return &*m;
  }
  return nullptr;
}

// The decoder's word on a message that is not a JSON object.
std::string messageProblem(std::string_view text) {
  auto value = decodeJson(text);
  if (!value) return value.error().text();
  return "cannot decode a JSON " + jsonTypeName(*value) + " as a message object";
}

std::optional<std::int64_t> decodeId(std::string_view token) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), id);
  if (ec == std::errc() && end == token.data() + token.size()) return id;
  auto value = decodeJson(token);
  if (value && value->is_number()) {
    double d = value->get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> IncomingMessage::payload() const {
  if (!payloadAt) return std::nullopt;
  return std::string_view(text).substr(payloadAt->first, payloadAt->second);
}

IncomingMessage splitMessage(std::string text) {
  IncomingMessage message;
  message.text = std::move(text);
  auto malformed = [&](std::string problem) {
    message.kind = IncomingMessage::Kind::Malformed;
    message.problem = std::move(problem);
    message.payloadAt.reset();
    message.errorAt.reset();
    message.sessionId.clear();
    return std::move(message);
  };
  auto members = scanObject(message.text);
  if (!members) return malformed(messageProblem(message.text));
  const RawMember* method = findMember(*members, "method");
  if (const RawMember* error = findMember(*members, "error")) message.errorAt.emplace(error->at, error->size);
  if (const RawMember* session = findMember(*members, "sessionId")) {
    auto name = decodeString(std::string_view(message.text).substr(session->at, session->size));
    if (!name) return malformed("the member \"sessionId\" is not a string");
    message.sessionId = std::move(*name);
  }
  const RawMember* id = findMember(*members, "id");
  const RawMember* payload = findMember(*members, method != nullptr ? "params" : "result");
  if (payload != nullptr) message.payloadAt.emplace(payload->at, payload->size);
  std::string_view raw(message.text);
  if (method != nullptr) {
    auto name = decodeString(raw.substr(method->at, method->size));
    if (!name) return malformed("the member \"method\" is not a string");
    message.kind = IncomingMessage::Kind::Event;
    message.method = std::move(*name);
    return message;
  }
  if (id != nullptr) {
    auto number = decodeId(raw.substr(id->at, id->size));
    if (!number) return malformed("the member \"id\" is not an integer");
    message.kind = IncomingMessage::Kind::Reply;
    message.id = *number;
    return message;
  }
  message.payloadAt.reset();
  return message;
}

std::optional<std::string> replyError(const IncomingMessage& reply) {
  if (!reply.errorAt) return std::nullopt;
  auto decoded = decodeJson(std::string_view(reply.text).substr(reply.errorAt->first, reply.errorAt->second));
  if (!decoded) return std::nullopt;
  if (const JsonValue* message = member(*decoded, "message"); message != nullptr && message->is_string()) {
    return message->get<std::string>();
  }
  try {
    return decoded->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace pantograph

#include "browser/wire_codec.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <vector>

#include "base/json_text.hpp"

namespace pantograph {

namespace {

using json = nlohmann::json;

// The one place where the JSON library's exceptions become error values.
template <class F>
auto guarded(F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Builds a value from the parser's events, as the library's own builder does, but with every
// number as a double and with no list or object opened deeper than maxNesting. The parser
// itself keeps its place without recursion, so nothing here grows the stack.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(json& root) : root_(root) {}

  const std::string& problem() const { return problem_; }

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(json::number_integer_t value) { return put(static_cast<double>(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return put(static_cast<double>(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(value); }
  bool string(json::string_t& value) { return put(std::move(value)); }
  bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(json::object()); }
  // A repeated name keeps its last value.
  bool key(json::string_t& name) {
    slot_ = &(*open_.back())[std::move(name)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception& error) {
    problem_ = error.what();
    return false;
  }

 private:
  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json container) {
    if (open_.size() >= maxNesting) {
      problem_ = "cannot decode JSON nested deeper than " + std::to_string(maxNesting) + " levels";
      return false;
    }
    // Only the innermost open container grows, so the pointers to the others stay valid.
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*> open_;
  json* slot_ = nullptr;
  std::string problem_;
};

// Numbers that the program holds as doubles go out without a fraction when they are whole.
// Only the program's own params pass here, never a value of the browser.
void wholeNumbersToIntegers(json& value) {
  switch (value.type()) {
    case json::value_t::number_float: {
      double d = value.get<double>();
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) value = static_cast<std::int64_t>(d);
      break;
    }
    case json::value_t::object:
    case json::value_t::array:
      for (auto& child : value) wholeNumbersToIntegers(child);
      break;
    default: break;
  }
}

std::string dumpJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// --- The raw scanner: finds the members of an object text without decoding the values.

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

const JsonValue* member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(key));
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

Result<JsonValue> decodeJson(std::string_view text) {
  // The library takes a NUL byte for the end of the text and would accept whatever follows;
  // JSON has no place for one outside an escape.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("cannot decode JSON with a NUL byte at offset " + std::to_string(nul));
  }
  return guarded([&]() -> Result<JsonValue> {
    json value;
    BoundedBuilder builder(value);
    if (!json::sax_parse(text, &builder)) return fail(builder.problem());
    return value;
  });
}

Result<std::optional<JsonValue>> decodeObject(std::string_view text) {
  auto value = decodeJson(text);
  if (!value) return fail(value.error());
  if (value->is_null()) return std::optional<JsonValue>();
  if (!value->is_object()) return fail("cannot decode a JSON " + jsonTypeName(*value) + " as an object");
  return std::optional<JsonValue>(std::move(*value));
}

std::string jsonTypeName(const JsonValue& value) {
  switch (value.type()) {
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return value.type_name();
  }
}

Result<EncodedRequest> encodeRequest(std::int64_t id, std::string_view method, const std::optional<JsonValue>& params,
                                     bool withholdParams) {
  return guarded([&]() -> Result<EncodedRequest> {
    json message = json::object();
    message["id"] = id;
    message["method"] = std::string(method);
    EncodedRequest out;
    if (withholdParams) out.shown = escapeMarkup(dumpJson(message));
    if (params) {
      json copy = *params;
      wholeNumbersToIntegers(copy);
      message["params"] = std::move(copy);
    } else {
      message["params"] = nullptr;
    }
    out.wire = escapeMarkup(dumpJson(message));
    if (!withholdParams) out.shown = out.wire;
    out.wire += '\n';
    return out;
  });
}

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
    return std::move(message);
  };
  auto members = scanObject(message.text);
  if (!members) return malformed(messageProblem(message.text));
  const RawMember* method = findMember(*members, "method");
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
  auto members = scanObject(reply.text);
  if (!members) return std::nullopt;
  const RawMember* error = findMember(*members, "error");
  if (error == nullptr) return std::nullopt;
  auto decoded = decodeJson(std::string_view(reply.text).substr(error->at, error->size));
  if (!decoded) return std::nullopt;
  if (const JsonValue* message = member(*decoded, "message"); message != nullptr && message->is_string()) {
    return message->get<std::string>();
  }
  return guarded([&]() -> Result<std::string> { return dumpJson(*decoded); }).value_or(std::string());
}

}  // namespace pantograph

#include "browser/protocol/wire_codec.hpp"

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
                                     bool withholdParams, std::string_view sessionId) {
  return guarded([&]() -> Result<EncodedRequest> {
    json message = json::object();
    message["id"] = id;
    message["method"] = std::string(method);
    if (!sessionId.empty()) message["sessionId"] = std::string(sessionId);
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
    return out;
  });
}

}  // namespace pantograph

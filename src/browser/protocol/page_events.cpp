#include "browser/protocol/page_events.hpp"

namespace pantograph::events {

namespace {

std::string text(const JsonValue* object, std::string_view key) {
  const JsonValue* value = object != nullptr ? member(*object, key) : nullptr;
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<JsonValue> optionalMember(const JsonValue& object, std::string_view key) {
  const JsonValue* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

// A preview of "description" and "properties", each property an object; empty otherwise.
std::optional<ConsoleArgument::Preview> decodePreview(const JsonValue& preview) {
  const JsonValue* description = member(preview, "description");
  const JsonValue* properties = member(preview, "properties");
  if (description == nullptr || !description->is_string() || properties == nullptr || !properties->is_array()) {
    return std::nullopt;
  }
  ConsoleArgument::Preview decoded{description->get<std::string>(), {}};
  for (const JsonValue& property : *properties) {
    if (!property.is_object()) return std::nullopt;
    decoded.properties.push_back({optionalMember(property, "name"), optionalMember(property, "value")});
  }
  return decoded;
}

std::optional<ConsoleArgument> decodeArgument(const JsonValue& argument) {
  if (!argument.is_object()) return std::nullopt;
  if (const JsonValue* value = member(argument, "value")) return ConsoleArgument{*value, std::nullopt, {}};
  if (const JsonValue* preview = member(argument, "preview")) {
    auto decoded = decodePreview(*preview);
    if (!decoded) return std::nullopt;
    return ConsoleArgument{std::nullopt, std::move(decoded), {}};
  }
  const JsonValue* type = member(argument, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  return ConsoleArgument{std::nullopt, std::nullopt, type->get<std::string>()};
}

}  // namespace

std::optional<ConsoleCalled> ConsoleCalled::decode(const JsonValue& params) {
  const JsonValue* type = member(params, "type");
  const JsonValue* args = member(params, "args");
  if (type == nullptr || !type->is_string() || args == nullptr || !args->is_array()) return std::nullopt;
  ConsoleCalled called{type->get<std::string>(), {}};
  for (const JsonValue& argument : *args) {
    if (auto decoded = decodeArgument(argument)) called.args.push_back(std::move(*decoded));
  }
  return called;
}

std::optional<RequestSent> RequestSent::decode(const JsonValue& params) {
  const JsonValue* request = member(params, "request");
  return RequestSent{text(&params, "requestId"), text(request, "method"), text(request, "url"),
                     member(params, "redirectResponse") != nullptr};
}

std::optional<RequestEnded> RequestEnded::decode(const JsonValue& params) { return RequestEnded{text(&params, "requestId")}; }

}  // namespace pantograph::events

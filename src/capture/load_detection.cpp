#include "capture/load_detection.hpp"

#include <cmath>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "capture/front_end.hpp"
#include "base/text_format.hpp"
#include "base/logger.hpp"

namespace pantograph {

void LoadSignal::signal() {
  // The lock is only ever held for a state change, never while someone logs, so a signal
  // from the event delivery thread returns at once.
  std::lock_guard lock(mutex_);
  signalled_ = true;
  changed_.notify_all();
}

WaitEnd LoadSignal::wait(const WaitContext& context) {
  std::unique_lock lock(mutex_);
  return context.waitUntil(lock, changed_, [this] { return signalled_; });
}

namespace {

// The plain form of a JSON value inside a preview: a text unchanged, a number as the log's
// %v prints it, a boolean as true or false, anything else as compact JSON. The browser only
// sends texts here; the other kinds are printed so that nothing is lost.
std::string plainForm(const JsonValue& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return FormatArg(value.get<double>()).plain();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Description{"name": value, ...}; empty when the preview does not have that shape.
std::optional<std::string> previewText(const JsonValue& preview) {
  const JsonValue* description = member(preview, "description");
  const JsonValue* properties = member(preview, "properties");
  if (description == nullptr || !description->is_string() || properties == nullptr || !properties->is_array()) {
    return std::nullopt;
  }
  std::string text = description->get<std::string>() + "{";
  bool first = true;
  for (const JsonValue& property : *properties) {
    if (!property.is_object()) return std::nullopt;
    if (!first) text += ", ";
    first = false;
    if (const JsonValue* name = member(property, "name")) text += quote(plainForm(*name)) + ": ";
    const JsonValue* value = member(property, "value");
    text += value != nullptr ? plainForm(*value) : std::string("<nil>");
  }
  return text + "}";
}

// One entry of a console message: a text, or some other JSON value, which logs as "".
struct Entry {
  bool isText = false;
  std::string text;
};

std::optional<Entry> argumentEntry(const JsonValue& argument) {
  if (!argument.is_object()) return std::nullopt;
  if (const JsonValue* value = member(argument, "value")) {
    if (value->is_string()) return Entry{true, value->get<std::string>()};
    return Entry{false, {}};
  }
  if (const JsonValue* preview = member(argument, "preview")) {
    auto text = previewText(*preview);
    if (!text) return std::nullopt;
    return Entry{true, std::move(*text)};
  }
  const JsonValue* type = member(argument, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  return Entry{true, type->get<std::string>()};
}

void handleConsoleEvent(const EventParams& params, const LoadTarget& target) {
  const JsonValue* type = member(params, "type");
  const JsonValue* args = member(params, "args");
  if (type == nullptr || !type->is_string() || args == nullptr || !args->is_array()) return;

  std::vector<Entry> entries{{true, "console." + type->get<std::string>()}};
  for (const JsonValue& argument : *args) {
    if (auto entry = argumentEntry(argument)) entries.push_back(std::move(*entry));
  }
  for (const Entry& entry : entries) {
    log.debug("[DEBUG] js console message: " + entry.text);
    if (!entry.isText) continue;
    if (auto loaded = target.matching(entry.text)) {
      log.debug("[DEBUG] Diagram finished loading");
      loaded->signal();
    }
  }
}

}  // namespace

LoadTarget::LoadTarget(std::string name, std::shared_ptr<LoadSignal> loaded)
    : notice_(notice(name)), loaded_(std::move(loaded)) {}

std::string LoadTarget::notice(std::string_view name) { return std::string(front_end::loadNoticePrefix) + std::string(name); }

void LoadTarget::aim(std::string name, std::shared_ptr<LoadSignal> loaded) {
  std::string wanted = notice(name);
  std::lock_guard lock(mutex_);
  notice_ = std::move(wanted);
  loaded_ = std::move(loaded);
}

std::shared_ptr<LoadSignal> LoadTarget::matching(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return text == notice_ ? loaded_ : nullptr;
}

EventCallback makeConsoleCallback(std::shared_ptr<LoadTarget> target) {
  return [target = std::move(target)](const EventParams& params) {
    // Runs on the connection's delivery thread: nothing may escape from here.
    try {
      handleConsoleEvent(params, *target);
    } catch (const std::exception&) {}
  };
}

WaitEnd waitForLoad(LoadSignal& loaded, const WaitContext& context, std::chrono::milliseconds limit) {
  const WaitEnd end = loaded.wait(context.within(limit));
  if (end == WaitEnd::TimedOut) log.info("[INFO ] Timeout loading diagram after 15 seconds");
  return end;
}

}  // namespace pantograph

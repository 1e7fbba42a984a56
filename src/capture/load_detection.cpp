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

void LoadSignal::signal(std::uint64_t document) {
  // The lock is only ever held for a state change, never while someone logs, so a signal
  // from the event delivery thread returns at once.
  std::lock_guard lock(mutex_);
  if (signalled_) return;
  signalled_ = true;
  document_ = document;
  changed_.notify_all();
}

std::uint64_t LoadSignal::document() {
  std::lock_guard lock(mutex_);
  return document_;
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

// Description{"name": value, ...}.
std::string previewText(const events::ConsoleArgument::Preview& preview) {
  std::string text = preview.description + "{";
  bool first = true;
  for (const auto& property : preview.properties) {
    if (!first) text += ", ";
    first = false;
    if (property.name) text += quote(plainForm(*property.name)) + ": ";
    text += property.value ? plainForm(*property.value) : std::string("<nil>");
  }
  return text + "}";
}

// One entry of a console message: a text, or some other JSON value, which logs as "".
struct Entry {
  bool isText = false;
  std::string text;
};

Entry argumentEntry(const events::ConsoleArgument& argument) {
  if (argument.value) {
    if (argument.value->is_string()) return Entry{true, argument.value->get<std::string>()};
    return Entry{false, {}};
  }
  if (argument.preview) return Entry{true, previewText(*argument.preview)};
  return Entry{true, argument.type};
}

}  // namespace

void onConsoleCall(const events::ConsoleCalled& call, const LoadTarget& target) {
  std::vector<Entry> entries{{true, "console." + call.type}};
  for (const auto& argument : call.args) entries.push_back(argumentEntry(argument));
  for (const Entry& entry : entries) {
    log.debug("[DEBUG] js console message: " + entry.text);
    if (!entry.isText) continue;
    if (auto loaded = target.matching(entry.text)) {
      log.debug("[DEBUG] Diagram finished loading");
      loaded->signal(call.document);
    }
  }
}

LoadTarget::LoadTarget(std::string name, std::shared_ptr<LoadSignal> loaded)
    : notice_(notice(name)), loaded_(std::move(loaded)) {}

std::string LoadTarget::notice(std::string_view name) { return std::string(front_end::loadNoticePrefix) + std::string(name); }

void LoadTarget::aim(std::string name, std::shared_ptr<LoadSignal> loaded, CapturedLines* lines) {
  std::string wanted = notice(name);
  std::lock_guard lock(mutex_);
  notice_ = std::move(wanted);
  loaded_ = std::move(loaded);
  lines_ = lines;
}

CapturedLines* LoadTarget::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::shared_ptr<LoadSignal> LoadTarget::matching(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return text == notice_ ? loaded_ : nullptr;
}

Subscription watchConsole(PageSession& session, std::shared_ptr<LoadTarget> target) {
  return session.on<events::ConsoleCalled>([target = std::move(target)](const events::ConsoleCalled& call) {
    // Runs on the connection's delivery thread: nothing may escape from here.
    try {
      const LineCapture capture(target->lines());
      onConsoleCall(call, *target);
    } catch (const std::exception&) {}
  });
}

WaitEnd waitForLoad(LoadSignal& loaded, const WaitContext& context, std::chrono::milliseconds limit) {
  const WaitEnd end = loaded.wait(context.within(limit));
  if (end == WaitEnd::TimedOut) log.info("[INFO ] Timeout loading diagram after 15 seconds");
  return end;
}

}  // namespace pantograph

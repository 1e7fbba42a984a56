// The console callback: formatting of console entries and detection of the load notice, fed
// with the params of a "Runtime.consoleAPICalled" event as the page may send them.
// Checks: nothing escapes the callback, and the notice is detected exactly when an argument's
// value is the notice text.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "browser/protocol/wire_codec.hpp"

#include "capture/front_end.hpp"
#include "capture/load_detection.hpp"
#include "check.hpp"

namespace {

using fuzz::check;

bool isText(const pantograph::JsonValue* value, const std::string& text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Whether an argument's entry is the notice: its value, or without value and preview its type.
// (A preview's entry ends in "}", which the notice does not.)
bool carriesNotice(const pantograph::JsonValue& params, const std::string& notice) {
  const pantograph::JsonValue* type = pantograph::member(params, "type");
  const pantograph::JsonValue* args = pantograph::member(params, "args");
  if (type == nullptr || !type->is_string() || args == nullptr || !args->is_array()) return false;
  for (const pantograph::JsonValue& argument : *args) {
    if (const pantograph::JsonValue* value = pantograph::member(argument, "value")) {
      if (isText(value, notice)) return true;
    } else if (pantograph::member(argument, "preview") == nullptr && isText(pantograph::member(argument, "type"), notice)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Decoded as the connection decodes an event's params before the callback sees them.
  auto decoded = pantograph::decodeObject(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded || !decoded->has_value()) return 0;
  const pantograph::JsonValue& params = **decoded;

  const std::string name = "dummymap";
  auto loaded = std::make_shared<pantograph::LoadSignal>();
  const pantograph::LoadTarget target(name, loaded);
  if (auto call = pantograph::events::ConsoleCalled::decode(params)) pantograph::onConsoleCall(*call, target);

  // A wait whose deadline has passed already ends Done only on a signalled latch.
  bool signalled = loaded->wait(pantograph::WaitContext().within(std::chrono::milliseconds(0))) == pantograph::WaitEnd::Done;
  check(signalled == carriesNotice(params, std::string(pantograph::front_end::loadNoticePrefix) + name));
  return 0;
}

#include "browser/protocol/dialogs.hpp"

#include "base/logger.hpp"
#include "browser/protocol/wire_codec.hpp"

namespace pantograph {

namespace {

std::string textOf(const JsonValue& params, std::string_view key) {
  const JsonValue* value = member(params, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

std::optional<PageAnswer> answerFor(const IncomingMessage& event, const std::string& sessionId, RequestIds& ids) {
  const bool dialog = event.method == dialogOpening;
  if (!dialog && event.method != downloadWillBegin) return std::nullopt;
  auto decoded = decodeObject(event.payload().value_or(std::string_view()));
  const JsonValue params = decoded && *decoded ? **decoded : JsonValue::object();

  std::string method;
  JsonValue answer;
  std::string line;
  if (dialog) {
    const std::string type = textOf(params, "type");
    // Leaving the page is what the run wants; every other question gets no.
    const bool accept = type == "beforeunload";
    method = std::string(handleDialogMethod);
    answer = JsonValue{{"accept", accept}};
    line = std::string("[DEBUG] ") + (accept ? "Accepted" : "Dismissed") + " a JavaScript " +
           (type.empty() ? std::string() : type + " ") + "dialog of the page: " + textOf(params, "message");
  } else {
    const std::string guid = textOf(params, "guid");
    if (guid.empty()) return std::nullopt;
    method = std::string(cancelDownloadMethod);
    answer = JsonValue{{"guid", guid}};
    line = "[DEBUG] Cancelled a download the page began: " + textOf(params, "suggestedFilename");
  }
  auto encoded = encodeRequest(ids.take(), method, answer, false, sessionId);
  if (!encoded) return std::nullopt;
  return PageAnswer{std::move(*encoded), std::move(line)};
}

void answerAtOnce(const IncomingMessage& event, const std::string& sessionId, RequestIds& ids,
                  const std::shared_ptr<MessageChannel>& channel) {
  if (!channel) return;
  auto answer = answerFor(event, sessionId, ids);
  if (!answer) return;
  channel->send(std::move(answer->request.wire), std::move(answer->request.shown));
  log.debug(answer->line);
}

}  // namespace pantograph

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/protocol/call_registry.hpp"
#include "browser/protocol/incoming_message.hpp"
#include "browser/protocol/wire_codec.hpp"
#include "browser/transport/message_channel.hpp"

// What a page asks of the person at the browser, answered at once on the connection's I/O thread,
// since nobody sits there: a JavaScript dialog and a download.
//
// A dialog (alert, confirm, prompt, beforeunload) stops its page: the page answers no request
// until the dialog is closed, and the request it holds may be the very one the run's main thread
// waits for (the login script's evaluation, say). So the answer cannot wait for anyone: it goes
// out as soon as the event is read, and its reply finds nobody (no call waits for its id).
namespace pantograph {

// The events and methods of the answers.
inline constexpr std::string_view dialogOpening = "Page.javascriptDialogOpening";
inline constexpr std::string_view handleDialogMethod = "Page.handleJavaScriptDialog";
inline constexpr std::string_view downloadWillBegin = "Page.downloadWillBegin";
inline constexpr std::string_view cancelDownloadMethod = "Browser.cancelDownload";

// The answer to one event of a page's session `sessionId` (empty over the debugging port), or
// nothing when the event asks for none: a dialog is dismissed (not accepted, so a confirm or a
// prompt says no), but for beforeunload, which is accepted so that the page can be left; a
// download that begins is cancelled. Its id is the connection's next one.
struct PageAnswer {
  EncodedRequest request;
  std::string line;  // the [DEBUG] line that tells of it
};
std::optional<PageAnswer> answerFor(const IncomingMessage& event, const std::string& sessionId, RequestIds& ids);

// Sends the answer to `event`, if it needs one, on `channel` (the way the event came), and logs
// its line. Never waits: safe on the I/O thread.
void answerAtOnce(const IncomingMessage& event, const std::string& sessionId, RequestIds& ids,
                  const std::shared_ptr<MessageChannel>& channel);

}  // namespace pantograph

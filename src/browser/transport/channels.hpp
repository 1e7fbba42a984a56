#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/posix.hpp"
#include "base/wait_context.hpp"
#include "browser/transport/diagnostics.hpp"
#include "browser/transport/io_thread.hpp"
#include "browser/transport/message_channel.hpp"

// The two kinds of channel, made on a connection's I/O thread: what the rest of the connection
// knows of them is MessageChannel's.
namespace pantograph {

// A WebSocket to the page `pageId` at its ws:// `url`, opened (see PageSocket::open): messages
// longer than `maxMessage` bytes end it. Fails as opening fails, the socket let go.
Result<std::shared_ptr<MessageChannel>> openPageSocket(IoThread& io, const std::string& pageId, const std::string& url,
                                                       std::shared_ptr<const Diagnostics> diagnostics, std::size_t maxMessage,
                                                       std::chrono::milliseconds bound, const WaitContext& context);

// The browser's own pipe, whose ends it takes over (see BrowserPipe).
std::shared_ptr<MessageChannel> openBrowserPipe(IoThread& io, PipeEnds ends, std::shared_ptr<const Diagnostics> diagnostics,
                                                std::size_t maxMessage);

}  // namespace pantograph

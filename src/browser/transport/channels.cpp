#include "browser/transport/channels.hpp"

#include "browser/transport/browser_pipe.hpp"
#include "browser/transport/page_socket.hpp"

namespace pantograph {

Result<std::shared_ptr<MessageChannel>> openPageSocket(IoThread& io, const std::string& pageId, const std::string& url,
                                                       std::shared_ptr<const Diagnostics> diagnostics, std::size_t maxMessage,
                                                       std::chrono::milliseconds bound, const WaitContext& context) {
  auto socket = std::make_shared<PageSocket>(io, pageId, std::move(diagnostics), maxMessage);
  if (auto opened = socket->open(url, bound, context); !opened) return fail(opened.error());
  return socket;
}

std::shared_ptr<MessageChannel> openBrowserPipe(IoThread& io, PipeEnds ends, std::shared_ptr<const Diagnostics> diagnostics,
                                                std::size_t maxMessage) {
  return std::make_shared<BrowserPipe>(io, ends.fromBrowser, ends.toBrowser, std::move(diagnostics), maxMessage);
}

}  // namespace pantograph

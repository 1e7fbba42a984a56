#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/wait_context.hpp"
#include "browser/protocol/devtools_tables.hpp"
#include "browser/protocol/event_delivery.hpp"
#include "browser/transport/http_client.hpp"
#include "browser/transport/io_thread.hpp"
#include "browser/protocol/page_discovery.hpp"
#include "browser/protocol/page_session.hpp"

namespace pantograph {

struct ConnectionSettings {
  std::string host = "127.0.0.1";  // the browser listens on IPv4 loopback only
  std::string port = std::string(devtools::debugPort);
  bool trace = false;  // the -debug-chrome trace on standard error
  std::string secret;  // the login password: never shown in any trace line
  std::chrono::milliseconds httpTimeout{30'000};
  // How long a request waits for its reply. A 20000x20000 capture took 35 s.
  std::chrono::milliseconds replyTimeout{60'000};
  // How many events may wait for their listeners before the page's console events are dropped
  // (four times as many before reading pauses).
  std::size_t eventQueueCapacity = 1024;
  // The most console messages a page's document may send: a page that sends more floods its
  // console, and is ended as a crashed one is. A diagram's page sends a few dozen.
  std::uint64_t consoleFloodLimit = 100'000;
  // The longest message read from the browser: a large screenshot is tens of megabytes, and the
  // browser never sends one of more than 256 MB.
  std::size_t messageMax = std::size_t{1} << 30;
};

// The run's connection to the browser's DevTools interface: one transport and the sessions on it,
// by id (see PageSession). Two kinds: over the debugging port (PortConnection) and over the
// browser's own pipe (PipeConnection); what both share is here: the I/O thread that runs the
// transport, the dispatch of what comes in to the session it belongs to, the delivery of events
// on a thread of their own, and the close.
//
// Requests are made from one thread at a time; replies are matched by id; events reach their
// listeners one at a time and in the browser's order. Every wait takes the caller's context: its
// interruption and deadline end it.
class DevToolsConnection {
 public:
  virtual ~DevToolsConnection();
  DevToolsConnection(const DevToolsConnection&) = delete;
  DevToolsConnection& operator=(const DevToolsConnection&) = delete;

  // Ends the connection; later requests fail with "closed".
  virtual Result<void> close(const WaitContext& context) = 0;

  // Whether the connection gave its browser up because a bound ran out (a frozen browser).
  bool gaveUpOnABound() const { return shared_->loss->boundRanOut(); }

  // Ends the session of every page (not the browser's own), as their crash does, with `why`.
  // From any thread.
  void endPages(const Error& why);

 protected:
  // `run` is the run's interruption, which every session's context listens to.
  DevToolsConnection(const ConnectionSettings& settings, const WaitContext& run);

  // A new session of this connection, found by `id` in what comes in.
  std::shared_ptr<PageSession> addSession(std::string id);
  void removeSession(const std::string& id);
  std::shared_ptr<PageSession> sessionOf(const std::string& id) const;
  // Every session, for what ends them all.
  std::vector<std::shared_ptr<PageSession>> allSessions() const;

  // Reads `channel` from now on: its messages go to their sessions, its loss to `onLost`.
  void listenTo(const std::shared_ptr<MessageChannel>& channel, std::function<void(const std::string& cause)> onLost);
  // The end of the connection's sessions and channels, for close(): later requests fail with
  // "closed", and what the browser says afterwards is no news.
  void markClosed();
  bool closed() const { return shared_->closed; }
  // Ends the I/O thread once its handler under way has returned, with every channel let go: the
  // first thing a kind's destructor does, since the handlers use what the kind holds. The
  // delivery thread ends with the connection; the channels still held by unfinished handlers go
  // with the I/O thread's context, which is destroyed last.
  void stopIo();

  // Whether `session` is a page's (over the pipe, every one but the browser's own).
  virtual bool isPageSession(const PageSession& session) const = 0;

  // What comes in on a channel, on the I/O thread; `event` is told of every event first, for what
  // the connection itself makes of it (a session's end).
  void dispatch(std::string text);
  virtual void noteEvent(PageSession& session, const IncomingMessage& event);

  const ConnectionSettings settings_;
  const std::shared_ptr<ConnectionShared> shared_;
  const Diagnostics& diagnostics() const { return *shared_->diagnostics; }

 private:
  void deliver(PageSession& session, const IncomingMessage& event);
  // Leaves a page's flat session at once, from the I/O thread, so that the browser sends no more
  // of its events.
  void stopEventsOf(const PageSession& session);
  void resumeReading();

  const Interruption* const run_;
  // Declared before everything that holds channels, so that it goes last.
  IoThread io_;
  EventDelivery delivery_;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<PageSession>> sessions_;  // guarded by mutex_
  std::shared_ptr<MessageChannel> reading_;                       // guarded by mutex_: the channel read now

 protected:
  IoThread& io() { return io_; }
};

// Over the debugging port: the browser's HTTP interface, and one WebSocket to the page being
// driven, moved from page to page; its one session (of the empty id) is the page's.
class PortConnection : public DevToolsConnection {
 public:
  // Opens a connection and follows the first listed page.
  static Result<std::unique_ptr<PortConnection>> open(const ConnectionSettings& settings, const WaitContext& context);
  ~PortConnection() override;

  // The session of the page being driven; it moves with the page socket.
  const std::shared_ptr<PageSession>& page() const { return page_; }
  // Moves the page socket to `page` (nullopt: the first listed page). Nothing happens when it is
  // on that page already. Fails with "no active tab" when the browser lists no page, "no websocket
  // URL" when the page has none (the session is then on no page), or opening the socket's error.
  Result<void> follow(const WaitContext& context, const std::optional<PageTarget>& page);
  // The browser's HTTP interface, traced with the connection until it closes.
  const BrowserHttp& http() const { return http_; }

  // The page socket is dropped without a close message.
  Result<void> close(const WaitContext& context) override;

 protected:
  bool isPageSession(const PageSession&) const override { return true; }

 private:
  PortConnection(const ConnectionSettings& settings, const WaitContext& run);
  BrowserHttp http_;
  std::shared_ptr<PageSession> page_;
  std::shared_ptr<MessageChannel> socket_;  // main thread only
};

// Over the browser's own pipe (a browser the run started with --remote-debugging-pipe): one
// channel, on which the browser itself is the session of the empty id and each page a session of
// its own, attached to its target.
class PipeConnection : public DevToolsConnection {
 public:
  // Takes over the pipe's ends; nothing is sent until the first request.
  static std::unique_ptr<PipeConnection> open(const ConnectionSettings& settings, PipeEnds pipe, const WaitContext& run);
  ~PipeConnection() override;

  // The session of the browser itself.
  const std::shared_ptr<PageSession>& browser() const { return browser_; }
  // A session attached to the page `targetId` (Target.attachToTarget, flat). `replacing`, a
  // session the caller lets go for it, is ended ("closed") once the new one is attached.
  Result<std::shared_ptr<PageSession>> attach(const WaitContext& context, const std::string& targetId,
                                              const std::shared_ptr<PageSession>& replacing = nullptr);

  // Asks the browser to close first (Browser.close, briefly bounded): nothing else may reach it.
  Result<void> close(const WaitContext& context) override;

 protected:
  bool isPageSession(const PageSession& session) const override { return &session != browser_.get(); }

 private:
  PipeConnection(const ConnectionSettings& settings, const WaitContext& run);
  void noteEvent(PageSession& session, const IncomingMessage& event) override;
  // A target the browser attached the run to by itself (see PipeBrowser): closed when a page
  // opened it, let run when it is the run's own.
  void pageOpened(const IncomingMessage& event);
  // Sends a request to the session of that id without waiting for its reply, from any thread.
  void tell(const std::string& sessionId, std::string_view method, JsonValue params);
  std::shared_ptr<PageSession> browser_;
  std::shared_ptr<MessageChannel> pipe_;
};

// Closes the connection; a failure is logged.
void closeConnection(DevToolsConnection& connection, const WaitContext& context);

// The context of a clean-up (closing the tab or the connection): once the run is interrupted,
// it is still made, without the interruption and within a short bound, so that a frozen browser
// does not hold up the end of the run for long.
WaitContext cleanUpContext(const WaitContext& context);

}  // namespace pantograph

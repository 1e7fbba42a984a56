#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/interruption.hpp"
#include "base/wait_context.hpp"
#include "browser/protocol/call_registry.hpp"
#include "browser/protocol/connection_loss.hpp"
#include "browser/transport/diagnostics.hpp"
#include "browser/transport/message_channel.hpp"
#include "browser/protocol/wire_codec.hpp"

namespace pantograph {

// What the caller knows of a request that the connection cannot tell from it.
struct RequestMarks {
  // Its params carry a secret (the login script, which holds the password): they show in no
  // trace line at all.
  bool secretParams = false;
  // The browser may well refuse it (enabling a domain it does not have): its refusal is no
  // news and gets no diagnostic line.
  bool refusalExpected = false;
  // It asks whether the browser still answers: a bound that runs out is its own failure, and
  // gives the browser up no more than a page's does.
  bool probe = false;
};

// Whether the browser itself still answers, within `context` (a short bound): asked when a page
// lets a reply's bound run out, to tell a page that hangs from a browser that froze.
using BrowserProbe = std::function<bool(const WaitContext& context)>;

// A listener's registration: while it lives, the listener hears of its events; once it has gone,
// the listener is called no more (a call under way on the delivery thread may still finish, so a
// listener holds what it uses). Movable, not copyable.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

 private:
  std::function<void()> cancel_;
};
using Subscriptions = std::vector<Subscription>;

// What the sessions of one connection share with it, and keep while any of them lives.
struct ConnectionShared {
  std::shared_ptr<const Diagnostics> diagnostics;
  // The first bound that runs out, or the browser's pipe failing, gives the browser up for every
  // session of the connection.
  std::shared_ptr<ConnectionLoss> loss = std::make_shared<ConnectionLoss>();
  std::shared_ptr<RequestIds> ids = std::make_shared<RequestIds>();
  std::chrono::milliseconds replyTimeout{60'000};
  std::atomic<bool> closed{false};
};

// One session of the connection: the way to one target and what comes from it. Over the
// debugging port it is the page socket's, and moves with the socket from page to page; over the
// browser's own pipe, the browser itself and each attached page have one, told apart by the id
// their messages carry.
//
// A session ends when its page crashes or its way is lost (its socket, its session in the
// browser, the browser's pipe): its waiting requests and every later one fail with why, and so
// does every wait of its context. Its events reach their listeners on the connection's delivery
// thread, one at a time and in the browser's order; several listeners may hear one event.
//
// Thread-safe: the caller's thread sends and subscribes, the connection's threads deliver and end.
class PageSession : public std::enable_shared_from_this<PageSession> {
 public:
  // A session of the connection `shared`, on no way yet. `run` is the run's interruption, which
  // ends every wait of the session's context too (none: only the session's end does).
  PageSession(std::shared_ptr<ConnectionShared> shared, std::string id, const Interruption* run);
  ~PageSession();
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  // Sends one request and waits for its reply within the context and the connection's reply
  // bound. When the bound runs out on a session that has a probe (a page's): the page is asked to
  // stop what it runs (Runtime.terminateExecution), and the browser is probed; one that answers
  // has a page that hangs, which ends the session ("the page did not answer <method> within
  // 60s", of kind PageHung); one that does not gives the browser up, as without a probe. The result, or nothing for a null
  // result. A reply with an "error" member fails with an error of kind Refused, "<method>: <what the browser said>", which is
  // also written on a diagnostic line unless the refusal was expected. Fails with "closed" after the connection's close and while
  // the session has no way, with the session's end once it has ended, with "connection lost: ..." once the browser is given up (a
  // reply that does not come within the bound gives it up), and with the interruption's error once the context is interrupted.
  Result<std::optional<ReplyResult>> send(const WaitContext& context, std::string_view method,
                                          std::optional<JsonValue> params = std::nullopt, RequestMarks marks = {});

  // Subscribes `listener` to the events of type Event (see page_events.hpp): each of its methods
  // whose params decode to one.
  // An event record with a member `document` gets the document its event came from (see
  // document()).
  template <class Event>
  [[nodiscard]] Subscription on(std::function<void(const Event&)> listener) {
    return listen(Event::methods, [listener = std::move(listener)](const JsonValue& params, std::uint64_t document) {
      auto event = Event::decode(params);
      if (!event) return;
      if constexpr (requires { event->document; }) event->document = document;
      listener(*event);
    });
  }
  // Subscribes `listener` to the params of every event of these methods, as they come (an empty
  // object for null params).
  using RawListener = std::function<void(const JsonValue&)>;
  [[nodiscard]] Subscription onRaw(std::span<const std::string_view> methods, RawListener listener);
  [[nodiscard]] Subscription onRaw(std::string_view method, RawListener listener) {
    return onRaw(std::span<const std::string_view>(&method, 1), std::move(listener));
  }

  // The document the page shows: the number of the main frame's navigations that the browser
  // has reported so far (Page.frameNavigated of a frame without parent). An event that came
  // after the n-th such report came from document n; the count moves as the reports come, ahead
  // of the listeners.
  std::uint64_t document() const;
  // The page's console events that were dropped since the last call, because the page wrote them
  // faster than its listeners took them in.
  std::uint64_t takeDroppedConsoleEvents() { return droppedConsoleEvents_.exchange(0); }

  // A watch on the page's showing `document`: its context ends as `context` does, and besides
  // when the page leaves that document (a navigation of its main frame), at once when it has left
  // it already; its error then reads "the page navigated away from the diagram". The session
  // must outlive it.
  class DocumentWatch {
   public:
    ~DocumentWatch();
    DocumentWatch(const DocumentWatch&) = delete;
    DocumentWatch& operator=(const DocumentWatch&) = delete;
    const WaitContext& context() const { return context_; }

   private:
    friend class PageSession;
    DocumentWatch(PageSession& session, const WaitContext& context);
    PageSession& session_;
    std::unique_ptr<Interruption> left_;
    WaitContext context_;
  };
  [[nodiscard]] std::unique_ptr<DocumentWatch> watchDocument(std::uint64_t document, const WaitContext& context);

  // What ends the waits of the session's page: the run's interruption, and the session's end.
  const WaitContext& context() const;
  // Why the session ended; empty while it lives.
  std::optional<Error> ended() const;
  const std::string& id() const { return id_; }
  // The target the session is on; empty while it is on none.
  std::string target() const;

  // For the connection ---------------------------------------------------------------------

  // How the connection asks whether the browser still answers, for a page's session.
  void probeWith(BrowserProbe probe);

  // The session takes a way: the channel its requests travel on, to `target`. Its earlier way's
  // waiting requests fail with "closed"; it lives again (a page it moved to has not crashed).
  void takeWay(std::shared_ptr<MessageChannel> channel, std::string target);
  // The session has no way: its requests fail with "closed" until it takes one.
  void leaveWay();
  // Ends the session with `why` (once: the first cause stands).
  void end(const Error& why);
  // Hands a reply to the request of its id; dropped when nobody waits for it.
  void resolve(IncomingMessage reply);
  // The listeners of `method` now, each given the document its event came from.
  using StampedListener = std::function<void(const JsonValue&, std::uint64_t document)>;
  std::vector<std::shared_ptr<const StampedListener>> listenersOf(const std::string& method) const;
  // Whether `channel` is the session's way now.
  bool travelsOn(const MessageChannel* channel) const;
  // The browser reported a navigation of the page's main frame: a new document.
  void newDocument();
  // A console event of the page that was not delivered (see droppedConsoleEvents()).
  void dropConsoleEvent() { ++droppedConsoleEvents_; }
  // A console event of the page's document came: how many have, since its document began.
  std::uint64_t countConsoleEvent() { return ++consoleEvents_; }

 private:
  Subscription listen(std::span<const std::string_view> methods, StampedListener listener);
  void renewLife();  // with mutex_ held
  // After a reply's bound ran out: the page stopped, the browser probed (see send()).
  std::unexpected<Error> hung(MessageChannel& channel, CallRegistry& calls, std::string_view method, const Error& ranOut,
                              const WaitContext& context);

  const std::shared_ptr<ConnectionShared> shared_;
  const std::string id_;
  const Interruption* const run_;

  mutable std::mutex mutex_;
  std::shared_ptr<MessageChannel> channel_;  // guarded by mutex_; none while the session has no way
  std::shared_ptr<CallRegistry> calls_;      // guarded by mutex_
  std::string target_;                       // guarded by mutex_
  std::optional<Error> ended_;               // guarded by mutex_
  // The session's life: its interruption, and the context that listens to it. A session that
  // moves to another page lives again; earlier lives stay, since contexts taken from them may
  // still be read.
  std::vector<std::unique_ptr<Interruption>> lives_;  // guarded by mutex_
  WaitContext context_;                               // guarded by mutex_; written on the caller's thread only
  std::uint64_t nextListener_ = 1;                    // guarded by mutex_
  std::map<std::string, std::map<std::uint64_t, std::shared_ptr<const StampedListener>>> listeners_;  // guarded by mutex_
  std::atomic<std::uint64_t> document_{0};
  std::atomic<std::uint64_t> droppedConsoleEvents_{0};
  std::atomic<std::uint64_t> consoleEvents_{0};
  BrowserProbe probe_;                          // set before the session is used
  std::vector<Interruption*> documentWatches_;  // guarded by mutex_
};

}  // namespace pantograph

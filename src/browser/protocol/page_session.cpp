/*
 * Carries requests, replies, listeners and endings for one target over a channel that can be
 * replaced. A request is registered in the current call registry, encoded, sent on the channel and
 * waited for, while resolve completes it from the connection's side through that same registry.
 * Moving to another target swaps in a fresh registry and a fresh life, and ending or leaving fails
 * the current registry, which wakes whoever waits there. The mutex covers copying or swapping this
 * state; sends and waits for replies run outside it, on shared pointers taken under it.
 */
#include "browser/protocol/page_session.hpp"

#include <utility>

#include "base/text_format.hpp"
#include "browser/protocol/devtools_tables.hpp"
#include "browser/protocol/incoming_message.hpp"

namespace pantograph {

namespace {

// How long the browser itself is given to answer once a page has let a reply's bound run out.
constexpr std::chrono::seconds probeBound{5};

// Decodes a reply's result; what is not an object is reported by the "unmarshal" line.
Result<std::optional<JsonValue>> decodeReported(std::string_view raw, const Diagnostics& diagnostics) {
  auto decoded = decodeObject(raw);
  if (!decoded) diagnostics.line("unmarshal", raw, raw.size(), decoded.error().text());
  return decoded;
}

}  // namespace

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  // Assigning to itself must change nothing: the cancel below would end the registration it is
  // meant to keep.
  if (this != &other) {
    if (cancel_) cancel_();
    // The exchange leaves the source empty, so its destructor does not cancel the registration a
    // second time.
    cancel_ = std::exchange(other.cancel_, nullptr);
  }
  return *this;
}

Subscription::~Subscription() {
  if (cancel_) cancel_();
}

PageSession::PageSession(std::shared_ptr<ConnectionShared> shared, std::string id, const Interruption* run)
    : shared_(std::move(shared)), id_(std::move(id)), run_(run) {
  std::lock_guard lock(mutex_);
  // Without a way its requests fail as a closed connection's do.
  calls_ = std::make_shared<CallRegistry>(shared_->ids, shared_->loss);
  // The first registry starts out failed, so calls_ is never null and a send before takeWay stops
  // at create(), ahead of any use of the null channel_.
  calls_->failAll(Error("closed"));
  renewLife();
}

PageSession::~PageSession() = default;

void PageSession::renewLife() {
  // The life sits on the heap, so the context's link to it survives lives_ growing.
  auto life = run_ != nullptr ? std::make_unique<Interruption>(Interruption::PartOf{*run_}) : std::make_unique<Interruption>();
  context_ = WaitContext(*life);
  lives_.push_back(std::move(life));
  ended_.reset();
}

std::uint64_t PageSession::document() const { return document_; }

namespace {

Error navigatedAway() { return Error("the page navigated away from the diagram"); }

}  // namespace

void PageSession::newDocument() {
  // Under the lock: a watch that ends meanwhile waits until it has been told.
  std::lock_guard lock(mutex_);
  // The count moves under the same lock that watchDocument compares under: a watch for document 3
  // is either listed before the count becomes 4 and interrupted here, or finds 4 and is
  // interrupted at once.
  ++document_;
  consoleEvents_ = 0;
  for (Interruption* left : documentWatches_) left->interrupt(navigatedAway());
}

PageSession::DocumentWatch::DocumentWatch(PageSession& session, const WaitContext& context)
    : session_(session),
      left_(context.interruption() != nullptr ? std::make_unique<Interruption>(Interruption::PartOf{*context.interruption()})
                                              : std::make_unique<Interruption>()),
      context_(*left_) {
  // The new context is built from the interruption alone, so the caller's deadline is carried over
  // as the time left. Rounding up keeps it from ending early: 1.2 ms left becomes 2 ms.
  if (auto deadline = context.deadline()) {
    context_ = context_.within(std::chrono::ceil<std::chrono::milliseconds>(*deadline - WaitContext::Clock::now()));
  }
}

PageSession::DocumentWatch::~DocumentWatch() {
  // Runs before left_ is freed, so newDocument cannot reach a dead interruption. A watch that was
  // never listed simply erases nothing.
  std::lock_guard lock(session_.mutex_);
  std::erase(session_.documentWatches_, left_.get());
}

std::unique_ptr<PageSession::DocumentWatch> PageSession::watchDocument(std::uint64_t document, const WaitContext& context) {
  std::unique_ptr<DocumentWatch> watch(new DocumentWatch(*this, context));
  // Taken after the watch is made: should listing it throw, the lock is released before the
  // watch's destructor takes it.
  std::lock_guard lock(mutex_);
  if (document != document_) {
    watch->left_->interrupt(navigatedAway());
  } else {
    documentWatches_.push_back(watch->left_.get());
  }
  return watch;
}

Result<std::optional<ReplyResult>> PageSession::send(const WaitContext& context, std::string_view method,
                                                     std::optional<JsonValue> params, RequestMarks marks) {
  // Once closed on purpose, the browser's end that followed is no loss: the request finds it
  // closed.
  if (shared_->closed) return fail("closed");
  if (context.interrupted()) return fail(context.interruptionError());
  if (auto lost = shared_->loss->error()) return fail(*lost);
  std::shared_ptr<MessageChannel> channel;
  std::shared_ptr<CallRegistry> calls;
  {
    // Channel and registry are copied together so both belong to the same way. If the session
    // moves after this, the old registry is failed and the wait below ends with "closed".
    std::lock_guard lock(mutex_);
    channel = channel_;
    calls = calls_;
  }
  // Registered before it is sent, since the reply may arrive on another thread before send
  // returns.
  auto call = calls->create(std::string(method));
  if (!call) return fail(call.error());
  auto encoded = encodeRequest(call->id, method, params, marks.secretParams, id_);
  if (!encoded) {
    calls->forget(call->id);
    return fail(encoded.error());
  }
  channel->send(std::move(encoded->wire), std::move(encoded->shown));

  // With a probe, an ordinary request's timeout is judged by hung(). The last argument of wait is
  // therefore true just for an ordinary request on a session without a probe, where running out
  // gives the browser up directly.
  const bool mayHang = probe_ && !marks.probe;
  auto reply = calls->wait(*call, shared_->replyTimeout, context, !mayHang && !marks.probe);
  if (!reply && reply.error().is(ErrorKind::TimedOut) && mayHang) return hung(*channel, *calls, method, reply.error(), context);
  if (!reply) return fail(reply.error());
  if (auto said = replyError(*reply)) {
    if (!marks.refusalExpected) shared_->diagnostics->line("error reply to", std::string(method) + ":", *said);
    return fail(Error(std::string(method) + ": " + *said, ErrorKind::Refused));
  }
  auto result = reply->payload();
  if (!result || *result == "null") return std::optional<ReplyResult>();
  return decodeReported(*result, *shared_->diagnostics);
}

void PageSession::probeWith(BrowserProbe probe) { probe_ = std::move(probe); }

std::unexpected<Error> PageSession::hung(MessageChannel& channel, CallRegistry& calls, std::string_view method,
                                         const Error& ranOut, const WaitContext& context) {
  // A page busy in a script of its own stops it; its answer is not waited for.
  if (auto stop = calls.create(std::string(devtools::terminateExecutionMethod))) {
    if (auto encoded = encodeRequest(stop->id, devtools::terminateExecutionMethod, std::nullopt, false, id_)) {
      channel.send(std::move(encoded->wire), std::move(encoded->shown));
    }
    calls.forget(stop->id);
  }
  // This comes on top of the reply bound: with 60 s for the reply and 5 s here, a caller may wait
  // about 65 s.
  if (probe_(context.within(probeBound))) {
    const Error why("the page did not answer " + std::string(method) + " within " + durationText(shared_->replyTimeout),
                    ErrorKind::PageHung);
    // Fails the page's other waiting requests too; the connection's other sessions carry on.
    end(why);
    return fail(why);
  }
  // An interrupted probe says nothing about the browser, so this is checked before giving it up
  // for every session.
  if (context.interrupted()) return fail(context.interruptionError());
  // The browser answers nothing either: it is frozen, or hopelessly busy.
  const Error lost = shared_->loss->giveUp(ranOut.text());
  calls.failAll(lost);
  return fail(lost);
}

// The reference follows the session into its next life after takeWay; a copy stays tied to the
// life it was taken from.
const WaitContext& PageSession::context() const { return context_; }

std::optional<Error> PageSession::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::string PageSession::target() const {
  std::lock_guard lock(mutex_);
  return target_;
}

void PageSession::takeWay(std::shared_ptr<MessageChannel> channel, std::string target) {
  std::shared_ptr<CallRegistry> old;
  {
    std::lock_guard lock(mutex_);
    // Ids keep counting in the shared RequestIds, so a late reply to the old way matches no
    // request in the new registry.
    old = std::exchange(calls_, std::make_shared<CallRegistry>(shared_->ids, shared_->loss));
    channel_ = std::move(channel);
    target_ = std::move(target);
    renewLife();
  }
  old->failAll(Error("closed"));
}

void PageSession::leaveWay() {
  std::shared_ptr<CallRegistry> calls;
  {
    std::lock_guard lock(mutex_);
    channel_.reset();
    target_.clear();
    calls = calls_;
  }
  // The failed registry stays in place and keeps send from reaching the empty channel_. The life
  // is not interrupted, so waits on the context go on.
  calls->failAll(Error("closed"));
}

void PageSession::end(const Error& why) {
  std::shared_ptr<CallRegistry> calls;
  Interruption* life = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = why;
    calls = calls_;
    // Stays valid after unlocking because lives_ drops no entry. If takeWay comes in between, the
    // old life and registry are ended and the new ones are untouched.
    life = lives_.back().get();
  }
  // Its waits first: a caller woken by its failed call finds the page's context already ended,
  // as by any other wait of it, whichever it looks at.
  life->interrupt(why);
  calls->failAll(why);
}

void PageSession::resolve(IncomingMessage reply) {
  std::shared_ptr<CallRegistry> calls;
  {
    std::lock_guard lock(mutex_);
    calls = calls_;
  }
  // A reply for which nobody waits any more (given up, or its way left) is dropped.
  (void)calls->resolve(reply.id, std::move(reply));
}

bool PageSession::travelsOn(const MessageChannel* channel) const {
  std::lock_guard lock(mutex_);
  // A null `channel` matches a session that has no way.
  return channel_.get() == channel;
}

std::vector<std::shared_ptr<const PageSession::StampedListener>> PageSession::listenersOf(const std::string& method) const {
  // A snapshot in order of subscription, so listeners can be called without the lock and may
  // subscribe or cancel meanwhile.
  std::vector<std::shared_ptr<const StampedListener>> found;
  std::lock_guard lock(mutex_);
  auto of = listeners_.find(method);
  if (of == listeners_.end()) return found;
  for (const auto& [id, listener] : of->second) found.push_back(listener);
  return found;
}

Subscription PageSession::onRaw(std::span<const std::string_view> methods, RawListener listener) {
  return listen(methods, [listener = std::move(listener)](const JsonValue& params, std::uint64_t) { listener(params); });
}

Subscription PageSession::listen(std::span<const std::string_view> methods, StampedListener listener) {
  auto shared = std::make_shared<const StampedListener>(std::move(listener));
  std::uint64_t id = 0;
  // Copied into strings because the cancel function outlives the caller's span.
  std::vector<std::string> names(methods.begin(), methods.end());
  {
    std::lock_guard lock(mutex_);
    id = nextListener_++;
    // One id and one shared listener serve all the names; a name given twice is registered once.
    for (const std::string& name : names) listeners_[name].emplace(id, shared);
  }
  return Subscription([session = weak_from_this(), id, names] {
    // A subscription may outlive its session, and cancelling then does nothing. Declared before
    // the lock, `self` keeps the mutex alive until it is released.
    auto self = session.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    for (const std::string& name : names) {
      auto of = self->listeners_.find(name);
      if (of == self->listeners_.end()) continue;
      of->second.erase(id);
      if (of->second.empty()) self->listeners_.erase(of);
    }
  });
}

}  // namespace pantograph

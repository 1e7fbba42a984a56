/*
 * Plays the browser's side of a JSON request protocol, whatever transport carries it. A front door
 * passes each message to receive(), which records it, gets a PeerReply from a registered handler
 * or from answer(), and writes the outcome to the Way the message came in on. Targets, sessions,
 * handlers and the record share mutex_, which is not recursive: the methods lock it for short
 * steps and release it before they call a handler, a Way or targetClosed().
 */
#include "fake_browser.hpp"

#include <algorithm>

namespace pantograph::testing {

using json = nlohmann::json;

namespace {

PeerReply ofKind(PeerReply::Kind kind) {
  PeerReply r;
  r.kind = kind;
  return r;
}

// A field of a message that is an object, or `fallback`.
template <typename T>
T field(const json& message, const char* name, T fallback) {
  if (!message.is_object() || !message.contains(name)) return fallback;
  const json& value = message[name];
  if constexpr (std::is_same_v<T, json>) {
    return value;
  } else {
    // A value of the wrong type counts as absent: {"method":5} reads as the fallback instead of
    // throwing a json exception.
    return value.is_string() ? value.get<T>() : fallback;
  }
}

}  // namespace

PeerReply PeerReply::withResult(json result) {
  PeerReply r;
  r.result = std::move(result);
  return r;
}
PeerReply PeerReply::error(std::string message) {
  PeerReply r = ofKind(Kind::Error);
  // The error text travels in `raw`, the field that a Raw reply uses for its whole message.
  r.raw = std::move(message);
  return r;
}
PeerReply PeerReply::nullResult() { return ofKind(Kind::NullResult); }
PeerReply PeerReply::noResult() { return ofKind(Kind::NoResult); }
PeerReply PeerReply::silent() { return ofKind(Kind::Silent); }
PeerReply PeerReply::rawText(std::string text) {
  PeerReply r = ofKind(Kind::Raw);
  r.raw = std::move(text);
  return r;
}
PeerReply PeerReply::closeSocket() { return ofKind(Kind::CloseSocket); }
PeerReply PeerReply::closeAndHangUp() { return ofKind(Kind::CloseHangUp); }
PeerReply PeerReply::dropSocket() { return ofKind(Kind::DropSocket); }
PeerReply PeerReply::resetSocket() { return ofKind(Kind::ResetSocket); }
PeerReply& PeerReply::precededBy(std::string message) {
  before.push_back(std::move(message));
  return *this;
}

std::string eventMessage(const std::string& method, const json& params) {
  return json{{"method", method}, {"params", params}}.dump();
}

std::string replyMessage(std::int64_t id, const json& result) { return json{{"id", id}, {"result", result}}.dump(); }

// With the prefix "page-" and pages = 1 the list starts as the single target "page-1", and the
// next created one is "page-2".
FakeBrowser::FakeBrowser(std::string targetPrefix, int pages) : targetPrefix_(std::move(targetPrefix)) {
  for (int i = 0; i < pages; ++i) createTarget("about:blank");
}

void FakeBrowser::onMethod(const std::string& method, MethodHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[method] = std::move(handler);
}

std::vector<ReceivedRequest> FakeBrowser::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeBrowser::waitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // Counts from the start of the fake's life, not from this call, so requests that are already
  // recorded satisfy it at once.
  return changed_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

std::string FakeBrowser::lastSession() const {
  std::lock_guard lock(mutex_);
  return lastSession_;
}

void FakeBrowser::receive(Way& way, std::string pageId, const std::string& text) {
  ReceivedRequest received{std::move(pageId), text, json()};
  // Text that is not JSON leaves `message` null. It is still recorded, reads as the method "" and,
  // with no handler for that, is answered with an empty result and a null id.
  try {
    received.message = json::parse(text);
  } catch (const json::exception&) {}
  const json& message = received.message;
  const std::string method = field<std::string>(message, "method", "");
  const std::string session = field<std::string>(message, "sessionId", "");
  if (received.pageId.empty()) received.pageId = session;
  MethodHandler handler;
  {
    // The request is recorded before it is answered, so a waiter can wake before the reply has
    // gone out. The handler is copied, which lets it run unlocked and call requests() or
    // onMethod() itself.
    std::lock_guard lock(mutex_);
    requests_.push_back(received);
    changed_.notify_all();
    if (auto found = handlers_.find(method); found != handlers_.end()) handler = found->second;
  }
  // A handler sees the whole message, answer() just its params. With a handler the built-in
  // effects, such as creating a target, do not happen.
  PeerReply reply = handler ? handler(message) : answer(method, field<json>(message, "params", json::object()));
  const json id = field<json>(message, "id", json());
  // Adds what ties an answer to its request: the id as it came, number or not, and the session if
  // there was one. Raw text and the messages in `before` skip this and go out unchanged.
  auto answered = [&](json answer) {
    answer["id"] = id;
    if (!session.empty()) answer["sessionId"] = session;
    way.send(answer.dump());
  };
  for (std::string& before : reply.before) way.send(std::move(before));
  switch (reply.kind) {
    case PeerReply::Kind::Result: answered({{"result", reply.result}}); break;
    case PeerReply::Kind::Error: answered({{"error", {{"code", -32000}, {"message", reply.raw}}}}); break;
    case PeerReply::Kind::NullResult: answered({{"result", nullptr}}); break;
    case PeerReply::Kind::NoResult: answered(json::object()); break;
    case PeerReply::Kind::Silent: break;
    case PeerReply::Kind::Raw: way.send(reply.raw); break;
    case PeerReply::Kind::CloseSocket:
    case PeerReply::Kind::CloseHangUp:
    case PeerReply::Kind::DropSocket:
    case PeerReply::Kind::ResetSocket: way.end(reply.kind); break;
  }
  // The browser ends once it has said yes.
  if (!handler && method == "Browser.close") way.end(PeerReply::Kind::DropSocket);
}

// Call this without holding mutex_: the helpers it uses lock it themselves.
PeerReply FakeBrowser::answer(const std::string& method, const json& params) {
  const std::string target = field<std::string>(params, "targetId", "");
  const PeerReply unknown = PeerReply::error("No target with given id found");
  if (method == "Browser.getVersion") {
    return PeerReply::withResult({{"protocolVersion", Version::protocol},
                                  {"product", Version::product},
                                  {"revision", "@0"},
                                  {"userAgent", Version::userAgent},
                                  {"jsVersion", Version::jsVersion}});
  }
  if (method == "Target.createTarget") {
    return PeerReply::withResult({{"targetId", createTarget(field<std::string>(params, "url", "about:blank"))}});
  }
  if (method == "Target.attachToTarget" || method == "Target.activateTarget") {
    // Checked before the lock below is taken, since hasTarget() locks the same mutex.
    if (!hasTarget(target)) return unknown;
    if (method == "Target.activateTarget") return PeerReply::withResult(json::object());
    std::lock_guard lock(mutex_);
    attached_.insert(target);
    // The session id follows from the target, "page-1" giving "session-page-1", so attaching twice
    // yields the same id.
    lastSession_ = "session-" + target;
    return PeerReply::withResult({{"sessionId", lastSession_}});
  }
  if (method == "Target.closeTarget") {
    bool attached = false;
    {
      // This lock must end before closeTarget() takes it again. Whether a session existed is noted
      // here because the detach event below depends on it.
      std::lock_guard lock(mutex_);
      attached = attached_.erase(target) > 0;
    }
    if (!closeTarget(target)) return unknown;
    PeerReply reply = PeerReply::withResult({{"success", true}});
    // Its session ends first.
    if (attached)
      reply.precededBy(eventMessage("Target.detachedFromTarget", {{"sessionId", "session-" + target}, {"targetId", target}}));
    return reply;
  }
  return PeerReply::withResult(json::object());
}

std::vector<FakeBrowser::Target> FakeBrowser::targets() const {
  // Returns a copy, so callers can walk the list without the lock while other threads change it.
  std::lock_guard lock(mutex_);
  return targets_;
}

bool FakeBrowser::hasTarget(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(targets_, [&](const Target& t) { return t.id == id; });
}

std::string FakeBrowser::createTarget(const std::string& url) {
  std::lock_guard lock(mutex_);
  Target target{targetPrefix_ + std::to_string(nextTarget_++)};
  target.url = url;
  targets_.push_back(target);
  return target.id;
}

std::string FakeBrowser::addPage(std::string id) {
  if (id.empty()) return createTarget("about:blank");
  addTarget(Target{id});
  return id;
}

void FakeBrowser::addTarget(Target target) {
  std::lock_guard lock(mutex_);
  targets_.push_back(std::move(target));
}

void FakeBrowser::clearTargets() {
  std::lock_guard lock(mutex_);
  targets_.clear();
}

bool FakeBrowser::closeTarget(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    auto found = std::ranges::find_if(targets_, [&](const Target& t) { return t.id == id; });
    if (found == targets_.end()) return false;
    targets_.erase(found);
  }
  // Called after the lock is released, so that an override may take mutex_ or call back into this
  // class.
  targetClosed(id);
  return true;
}

}  // namespace pantograph::testing

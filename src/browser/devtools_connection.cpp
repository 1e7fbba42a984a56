#include "browser/devtools_connection.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "browser/devtools_tables.hpp"
#include "browser/diagnostics.hpp"
#include "browser/http_client.hpp"
#include "base/logger.hpp"

namespace pantograph {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

constexpr int connectAttempts = 15;
constexpr int attemptsBeforeStart = 3;
constexpr std::chrono::milliseconds attemptPause{500};
// The largest message read from a page socket. The browser sends every message as one frame;
// a large screenshot is tens of megabytes, and it never sends more than 256 MB.
constexpr std::size_t readMessageMax = std::size_t{1} << 30;
// How long the destructor gives a running event callback to return before leaving the
// delivery thread to end on its own.
constexpr std::chrono::seconds callbackGrace{1};
// How long close() waits for the I/O thread to close the network connection.
constexpr std::chrono::seconds closeBound{5};

// Shown in the EVENT trace line instead of params that carry a request body: a submitted
// login form reports the password there, also base64-encoded, which no mask can follow.
constexpr std::string_view withheldParams = R"({"params withheld":"request body"})";

// ---------------------------------------------------------------------------------------
// JSON helpers

void numbersToDouble(json& value) {
  switch (value.type()) {
    case json::value_t::number_integer: value = static_cast<double>(value.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: value = static_cast<double>(value.get<std::uint64_t>()); break;
    case json::value_t::object:
    case json::value_t::array:
      for (auto& child : value) numbersToDouble(child);
      break;
    default: break;
  }
}

// Numbers that the program holds as doubles go out without a fraction when they are whole.
void wholeNumbersToIntegers(json& value) {
  switch (value.type()) {
    case json::value_t::number_float: {
      double d = value.get<double>();
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) value = static_cast<std::int64_t>(d);
      break;
    }
    case json::value_t::object:
    case json::value_t::array:
      for (auto& child : value) wholeNumbersToIntegers(child);
      break;
    default: break;
  }
}

std::string dumpJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Writes "<", ">" and "&" as \u003c, \u003e and \u0026. These bytes occur in a dumped JSON
// text only inside strings, so every one of them can be replaced.
std::string escapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// One request as it goes out: one line, members in byte order of their names.
std::string requestText(std::int64_t id, std::string_view method, const std::optional<json>& params) {
  json message = json::object();
  message["id"] = id;
  message["method"] = std::string(method);
  if (params) {
    json copy = *params;
    wholeNumbersToIntegers(copy);
    message["params"] = std::move(copy);
  } else {
    message["params"] = nullptr;
  }
  return escapeMarkup(dumpJson(message));
}

std::string typeName(const json& value) {
  switch (value.type()) {
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return value.type_name();
  }
}

// Decodes a result or params text: an object, or nothing for JSON null. Anything else is
// reported by the "unmarshal" line and fails with the decoder's message.
Result<std::optional<json>> decodeObject(std::string_view raw, const Diagnostics& diagnostics) {
  json value;
  std::string problem;
  try {
    value = json::parse(raw);
  } catch (const json::exception& e) {
    problem = e.what();
  }
  if (problem.empty()) {
    if (value.is_null()) return std::optional<json>();
    if (value.is_object()) {
      numbersToDouble(value);
      return std::optional<json>(std::move(value));
    }
    problem = "cannot decode a JSON " + typeName(value) + " as an object";
  }
  diagnostics.line("unmarshal", raw, raw.size(), problem);
  return fail(problem);
}

// The members of a JSON object text, each with its value's raw text, found without decoding
// the values: a screenshot reply carries one string of many megabytes, and the raw texts are
// what the trace shows and requestRaw hands over.
struct RawMembers {
  std::vector<std::pair<std::string, std::string_view>> members;

  std::optional<std::string_view> find(std::string_view key) const {
    for (const auto& [name, value] : members) {
      if (name == key) return value;
    }
    return std::nullopt;
  }
};

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// The end of the string token that starts at `at` (its opening quote), or npos.
std::size_t stringEnd(std::string_view text, std::size_t at) {
  for (++at; at < text.size();) {
    at = text.find_first_of("\"\\", at);
    if (at == std::string_view::npos) return at;
    if (text[at] == '"') return at + 1;
    at += 2;
  }
  return std::string_view::npos;
}

// The end of the value that starts at `at`, or npos.
std::size_t valueEnd(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  char c = text[at];
  if (c == '"') return stringEnd(text, at);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (at < text.size()) {
      at = text.find_first_of("\"{}[]", at);
      if (at == std::string_view::npos) return at;
      char d = text[at];
      if (d == '"') {
        at = stringEnd(text, at);
        if (at == std::string_view::npos) return at;
        continue;
      }
      depth += (d == '{' || d == '[') ? 1 : -1;
      ++at;
      if (depth == 0) return at;
    }
    return std::string_view::npos;
  }
  std::size_t end = text.find_first_of(",}] \t\r\n", at);
  return end == at ? std::string_view::npos : (end == std::string_view::npos ? text.size() : end);
}

std::optional<std::string> decodeString(std::string_view token) {
  if (token.size() < 2 || token.front() != '"') return std::nullopt;
  if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
  try {
    return json::parse(token).get<std::string>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::optional<RawMembers> scanObject(std::string_view text) {
  RawMembers out;
  std::size_t at = skipSpace(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  at = skipSpace(text, at + 1);
  if (at < text.size() && text[at] == '}') return skipSpace(text, at + 1) == text.size() ? std::optional(out) : std::nullopt;
  while (true) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    std::size_t keyEnd = stringEnd(text, at);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    auto key = decodeString(text.substr(at, keyEnd - at));
    if (!key) return std::nullopt;
    at = skipSpace(text, keyEnd);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    at = skipSpace(text, at + 1);
    std::size_t end = valueEnd(text, at);
    if (end == std::string_view::npos) return std::nullopt;
    out.members.emplace_back(std::move(*key), text.substr(at, end - at));
    at = skipSpace(text, end);
    if (at >= text.size()) return std::nullopt;
    if (text[at] == '}') return skipSpace(text, at + 1) == text.size() ? std::optional(out) : std::nullopt;
    if (text[at] != ',') return std::nullopt;
    at = skipSpace(text, at + 1);
  }
}

// The decoder's word on a message that is not a JSON object.
std::string messageProblem(std::string_view text) {
  try {
    json value = json::parse(text);
    return "cannot decode a JSON " + typeName(value) + " as a message object";
  } catch (const json::exception& e) {
    return e.what();
  }
}

std::optional<std::int64_t> decodeId(std::string_view token) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), id);
  if (ec == std::errc() && end == token.data() + token.size()) return id;
  try {
    json value = json::parse(token);
    if (value.is_number()) {
      double d = value.get<double>();
      if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    }
  } catch (const json::exception&) {
  }
  return std::nullopt;
}

Result<PageTarget> decodeTarget(const json& entry) {
  if (!entry.is_object()) return fail("cannot decode a JSON " + typeName(entry) + " as a target");
  PageTarget target;
  const std::pair<const char*, std::string*> fields[] = {
      {"id", &target.id},   {"type", &target.type}, {"description", &target.description}, {"title", &target.title},
      {"url", &target.url}, {"webSocketDebuggerUrl", &target.webSocketDebuggerUrl},     {"devtoolsFrontendUrl", &target.devtoolsFrontendUrl},
  };
  for (const auto& [key, into] : fields) {
    const JsonValue* value = member(entry, key);
    if (value == nullptr) continue;
    if (!value->is_string()) return fail("cannot decode a JSON " + typeName(*value) + " as the text \"" + key + "\" of a target");
    *into = value->get<std::string>();
  }
  return target;
}

Result<HostAndPath> parseWebSocketUrl(std::string_view url) {
  if (!url.starts_with("ws://")) return fail("malformed websocket URL " + quote(url) + ": only ws:// is served");
  HostAndPath out = splitHostAndPath(url.substr(5));
  if (out.host.empty()) return fail("malformed websocket URL " + quote(url) + ": no host");
  return out;
}

// ---------------------------------------------------------------------------------------
// Event delivery

struct QueuedEvent {
  std::shared_ptr<const EventCallback> callback;
  std::string params;  // the raw params text, empty when the event had none
};

// What the delivery thread needs. It is shared with the thread so that the connection can
// leave a callback that does not return behind without pulling anything from under it.
struct DeliveryState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<QueuedEvent> queue;
  std::size_t capacity = 1;
  bool stop = false;
  bool exited = false;
  // Asks the I/O thread to read again once the queue has room. Cleared on destruction.
  std::function<void()> onRoom;
  std::shared_ptr<const Diagnostics> diagnostics;
};

void deliverEvents(const std::shared_ptr<DeliveryState>& state) {
  while (true) {
    QueuedEvent event;
    {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return state->stop || !state->queue.empty(); });
      if (state->stop) break;
      bool wasFull = state->queue.size() >= state->capacity;
      event = std::move(state->queue.front());
      state->queue.pop_front();
      if (wasFull && state->onRoom) state->onRoom();
    }
    auto params = decodeObject(event.params, *state->diagnostics);
    if (!params) continue;
    try {
      (*event.callback)(params->has_value() ? **params : json::object());
    } catch (...) {
      // A callback that throws loses its event; the delivery goes on.
    }
  }
  std::lock_guard lock(state->mutex);
  state->exited = true;
  state->changed.notify_all();
}

// ---------------------------------------------------------------------------------------
// Page socket

struct Outgoing {
  std::string text;
  std::string shown;  // the SEND trace's dump
};

// One WebSocket to one page. The stream is touched on the I/O thread only.
struct PageSocket {
  PageSocket(asio::io_context& context, std::uint64_t generation, std::string pageId)
      : ws(context), generation(generation), pageId(std::move(pageId)) {}

  websocket::stream<beast::tcp_stream> ws;
  const std::uint64_t generation;
  const std::string pageId;
  // Set when the connection lets go of the socket on purpose (close, another page): what
  // then fails on it is no news and is not reported.
  std::atomic<bool> dropped{false};

  // I/O thread only.
  beast::flat_buffer incoming;
  bool reading = false;
  bool paused = false;
  bool stopped = false;
  bool writing = false;
  bool writeFailed = false;
  std::deque<Outgoing> outbox;

  // Under the connection's mutex: why the socket is dead, once it is.
  std::optional<std::string> lostCause;
};

struct Pending {
  std::uint64_t generation = 0;
  bool done = false;
  std::optional<Error> error;
  std::string message;
  std::optional<std::string_view> result;  // a view into message
};

enum class ReadFailure { Close, Network, Other };

ReadFailure classify(const beast::error_code& error) {
  if (error == websocket::error::closed || error == asio::error::eof || error == http::error::end_of_stream) return ReadFailure::Close;
  if (error.category() == asio::error::get_system_category() || error.category() == asio::error::get_netdb_category() ||
      error.category() == asio::error::get_misc_category() || error == beast::error::timeout) {
    return ReadFailure::Network;
  }
  return ReadFailure::Other;
}

}  // namespace

Result<std::vector<PageTarget>> decodePageTargets(std::string_view body) {
  json list;
  try {
    list = json::parse(body);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!list.is_array()) return fail("cannot decode a JSON " + typeName(list) + " as a list of targets");
  std::vector<PageTarget> targets;
  for (const json& entry : list) {
    auto target = decodeTarget(entry);
    if (!target) return fail(target.error());
    targets.push_back(std::move(*target));
  }
  return targets;
}

Result<PageTarget> decodePageTarget(std::string_view body) {
  try {
    return decodeTarget(json::parse(body));
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

const JsonValue* member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(key));
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

class DevToolsConnection::Impl {
 public:
  explicit Impl(const ConnectionSettings& settings);
  ~Impl();

  Result<std::optional<std::string>> exchange(std::string_view method, std::optional<JsonValue> params);
  Result<std::optional<ReplyResult>> request(std::string_view method, std::optional<JsonValue> params);
  void onEvent(const std::string& method, EventCallback callback);
  Result<void> close();
  Result<std::string> http(HttpMethod method, std::string_view path);
  Result<void> followPage(const std::optional<PageTarget>& page);
  void addEnabledDomain(const std::string& domain);
  std::set<std::string> enabledDomains() const;

 private:
  Result<std::shared_ptr<PageSocket>> openSocket(const std::string& url, const std::string& pageId);
  void drop(const std::shared_ptr<PageSocket>& socket, std::shared_ptr<std::promise<beast::error_code>> closed);
  void failPending(std::uint64_t generation, const std::string& text, bool everyGeneration);

  // I/O thread.
  void startRead(const std::shared_ptr<PageSocket>& socket);
  void onRead(const std::shared_ptr<PageSocket>& socket, const beast::error_code& error);
  void handleMessage(std::string message);
  void handleEvent(std::string method, std::optional<std::string_view> params);
  void handleReply(std::int64_t id, std::string message, std::optional<std::pair<std::size_t, std::size_t>> result);
  void send(const std::shared_ptr<PageSocket>& socket, Outgoing outgoing);
  void writeNext(const std::shared_ptr<PageSocket>& socket);
  void markLost(const std::shared_ptr<PageSocket>& socket, const std::string& cause);
  void resumeReading();

  const ConnectionSettings settings_;
  const std::shared_ptr<const Diagnostics> diagnostics_;
  const Diagnostics quietHttp_;

  // Declared before everything that holds sockets, so that it goes last.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread ioThread_;
  std::shared_ptr<DeliveryState> delivery_;
  std::thread deliveryThread_;

  mutable std::mutex mutex_;
  std::condition_variable replied_;
  std::shared_ptr<PageSocket> socket_;
  std::int64_t nextId_ = 0;
  std::uint64_t nextGeneration_ = 1;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::map<std::string, std::shared_ptr<const EventCallback>> callbacks_;
  std::set<std::string> enabledDomains_;
  bool httpTraceEnded_ = false;
};

DevToolsConnection::Impl::Impl(const ConnectionSettings& settings)
    : settings_(settings),
      diagnostics_(std::make_shared<Diagnostics>(settings.trace, settings.secret)),
      quietHttp_(false, settings.secret),
      work_(asio::make_work_guard(io_)),
      delivery_(std::make_shared<DeliveryState>()) {
  delivery_->capacity = std::max<std::size_t>(1, settings_.eventQueueCapacity);
  delivery_->diagnostics = diagnostics_;
  delivery_->onRoom = [this] { asio::post(io_, [this] { resumeReading(); }); };
  ioThread_ = std::thread([this] {
    while (true) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A handler failed beyond its own error handling (out of memory for a huge message):
        // keep serving the others.
      }
    }
  });
  deliveryThread_ = std::thread([state = delivery_] { deliverEvents(state); });
}

DevToolsConnection::Impl::~Impl() {
  std::shared_ptr<PageSocket> socket;
  {
    std::lock_guard lock(mutex_);
    socket = std::move(socket_);
    socket_.reset();
    failPending(0, "closed", true);
  }
  if (socket) socket->dropped = true;
  socket.reset();

  work_.reset();
  io_.stop();
  if (ioThread_.joinable()) {
    if (ioThread_.get_id() == std::this_thread::get_id()) {
      ioThread_.detach();
    } else {
      ioThread_.join();
    }
  }

  bool exited = false;
  {
    std::unique_lock lock(delivery_->mutex);
    delivery_->stop = true;
    delivery_->onRoom = nullptr;
    delivery_->changed.notify_all();
    if (deliveryThread_.get_id() != std::this_thread::get_id()) {
      exited = delivery_->changed.wait_for(lock, callbackGrace, [&] { return delivery_->exited; });
    }
  }
  if (exited) {
    deliveryThread_.join();
  } else {
    // Destroyed from a callback, or a callback that does not return: the thread holds its
    // own share of what it needs and ends by itself once the callback returns.
    deliveryThread_.detach();
  }
  // The sockets still held by unfinished handlers go with io_, which is destroyed last.
}

void DevToolsConnection::Impl::failPending(std::uint64_t generation, const std::string& text, bool everyGeneration) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (everyGeneration || it->second->generation == generation) {
      it->second->error = Error(text);
      it->second->done = true;
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  replied_.notify_all();
}

Result<std::optional<std::string>> DevToolsConnection::Impl::exchange(std::string_view method, std::optional<JsonValue> params) {
  std::shared_ptr<PageSocket> socket;
  auto pending = std::make_shared<Pending>();
  std::int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (!socket_) return fail("closed");
    if (socket_->lostCause) return fail("connection lost: " + *socket_->lostCause);
    id = nextId_++;
    pending->generation = socket_->generation;
    pending_[id] = pending;
    socket = socket_;
  }

  Outgoing outgoing;
  try {
    outgoing.text = requestText(id, method, params);
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    return fail(e.what());
  }
  // The login script carries the password: its params never reach the trace.
  outgoing.shown = method == devtools::evaluateMethod
                       ? escapeMarkup(dumpJson(json{{"id", id}, {"method", std::string(method)}}))
                       : outgoing.text;
  outgoing.text += '\n';
  asio::post(io_, [this, socket, outgoing = std::move(outgoing)]() mutable { send(socket, std::move(outgoing)); });

  std::unique_lock lock(mutex_);
  if (!replied_.wait_for(lock, settings_.replyTimeout, [&] { return pending->done; })) {
    pending_.erase(id);
    return fail("timed out waiting for reply to " + std::string(method));
  }
  if (pending->error) return fail(*pending->error);
  if (!pending->result || *pending->result == "null") return std::optional<std::string>();
  return std::optional<std::string>(std::string(*pending->result));
}

Result<std::optional<ReplyResult>> DevToolsConnection::Impl::request(std::string_view method, std::optional<JsonValue> params) {
  auto raw = exchange(method, std::move(params));
  if (!raw) return fail(raw.error());
  if (!raw->has_value()) return std::optional<ReplyResult>();
  auto decoded = decodeObject(**raw, *diagnostics_);
  if (!decoded) return fail(decoded.error());
  return std::move(*decoded);
}

void DevToolsConnection::Impl::onEvent(const std::string& method, EventCallback callback) {
  std::lock_guard lock(mutex_);
  if (callback) {
    callbacks_[method] = std::make_shared<const EventCallback>(std::move(callback));
  } else {
    callbacks_.erase(method);
  }
}

Result<void> DevToolsConnection::Impl::close() {
  std::shared_ptr<PageSocket> socket;
  {
    std::lock_guard lock(mutex_);
    httpTraceEnded_ = true;
    socket = std::move(socket_);
    socket_.reset();
    failPending(0, "closed", true);
  }
  if (!socket) return {};
  auto closed = std::make_shared<std::promise<beast::error_code>>();
  auto outcome = closed->get_future();
  drop(socket, closed);
  if (outcome.wait_for(closeBound) != std::future_status::ready) return {};
  if (auto error = outcome.get()) return fail("close: " + error.message());
  return {};
}

void DevToolsConnection::Impl::drop(const std::shared_ptr<PageSocket>& socket, std::shared_ptr<std::promise<beast::error_code>> closed) {
  socket->dropped = true;
  // The network connection ends without a WebSocket close message.
  asio::post(io_, [socket, closed = std::move(closed)] {
    beast::error_code error;
    auto& stream = beast::get_lowest_layer(socket->ws);
    if (stream.socket().is_open()) stream.socket().close(error);
    if (closed) closed->set_value(error);
  });
}

Result<std::string> DevToolsConnection::Impl::http(HttpMethod method, std::string_view path) {
  bool quiet = false;
  {
    std::lock_guard lock(mutex_);
    quiet = httpTraceEnded_;
  }
  HttpTarget target{settings_.host, settings_.port, settings_.httpTimeout};
  return httpExchange(method, target, path, quiet ? quietHttp_ : *diagnostics_);
}

Result<void> DevToolsConnection::Impl::followPage(const std::optional<PageTarget>& page) {
  std::string id;
  std::string url;
  if (!page || page->webSocketDebuggerUrl.empty()) {
    auto body = http(HttpMethod::Get, devtools::listPath);
    if (!body) return fail(body.error());
    auto targets = decodePageTargets(*body);
    if (!targets) return fail(targets.error());
    std::vector<PageTarget> pages;
    for (PageTarget& target : *targets) {
      if (target.type == devtools::pageType) pages.push_back(std::move(target));
    }
    if (pages.empty()) return fail("no active tab");
    if (!page) {
      id = pages.front().id;
      url = pages.front().webSocketDebuggerUrl;
    } else {
      id = page->id;
      for (const PageTarget& listed : pages) {
        if (listed.id == id) {
          url = listed.webSocketDebuggerUrl;
          break;
        }
      }
    }
  } else {
    id = page->id;
    url = page->webSocketDebuggerUrl;
  }

  std::shared_ptr<PageSocket> old;
  {
    std::lock_guard lock(mutex_);
    if (socket_ && socket_->pageId == id) return {};
    old = std::move(socket_);
    socket_.reset();
    if (old) failPending(old->generation, "closed", false);
  }
  if (old) {
    diagnostics_->trace("disconnecting from current tab, id", old->pageId);
    drop(old, nullptr);
  }
  if (url.empty()) return fail("no websocket URL");

  diagnostics_->trace("connecting to tab", url);
  auto opened = openSocket(url, id);
  if (!opened) {
    diagnostics_->trace("dial error:", opened.error().text());
    return fail(opened.error());
  }
  {
    std::lock_guard lock(mutex_);
    socket_ = *opened;
  }
  asio::post(io_, [this, socket = *opened] { startRead(socket); });
  return {};
}

Result<std::shared_ptr<PageSocket>> DevToolsConnection::Impl::openSocket(const std::string& url, const std::string& pageId) {
  auto parsed = parseWebSocketUrl(url);
  if (!parsed) return fail(parsed.error());
  const std::string where = "websocket " + quote(url);

  std::vector<tcp::endpoint> endpoints;
  {
    beast::error_code error;
    auto address = asio::ip::make_address(parsed->host, error);
    unsigned long port = 0;
    auto [end, ec] = std::from_chars(parsed->port.data(), parsed->port.data() + parsed->port.size(), port);
    if (ec != std::errc() || end != parsed->port.data() + parsed->port.size() || port > 65535) {
      return fail(where + ": invalid port " + quote(parsed->port));
    }
    if (!error) {
      endpoints.emplace_back(address, static_cast<unsigned short>(port));
    } else {
      asio::io_context lookup;
      tcp::resolver resolver(lookup);
      auto results = resolver.resolve(parsed->host, parsed->port, error);
      if (error) return fail(where + ": lookup " + parsed->host + ": " + error.message());
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
  }

  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = nextGeneration_++;
  }
  auto socket = std::make_shared<PageSocket>(io_, generation, pageId);
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto done = outcome->get_future();
  const std::string hostField = parsed->host + ":" + parsed->port;
  const std::string path = parsed->path;
  const auto bound = settings_.httpTimeout;

  asio::post(io_, [socket, endpoints, hostField, path, bound, outcome] {
    auto& stream = beast::get_lowest_layer(socket->ws);
    stream.expires_after(bound);
    stream.async_connect(endpoints, [socket, hostField, path, bound, outcome](const beast::error_code& error, const tcp::endpoint&) {
      if (error) {
        outcome->set_value("connect: " + (error == beast::error::timeout ? "timeout after " + durationText(bound) : error.message()));
        return;
      }
      // From here the WebSocket's own timer bounds the handshake; the stream's must be off.
      beast::get_lowest_layer(socket->ws).expires_never();
      websocket::stream_base::timeout limits{};
      limits.handshake_timeout = bound;
      limits.idle_timeout = websocket::stream_base::none();
      limits.keep_alive_pings = false;
      socket->ws.set_option(limits);
      socket->ws.read_message_max(readMessageMax);
      // The browser gets each request as one frame, as it sends its own.
      socket->ws.auto_fragment(false);
      socket->ws.async_handshake(hostField, path, [socket, outcome](const beast::error_code& error) {
        outcome->set_value(error ? "handshake: " + error.message() : std::string());
      });
    });
  });

  std::string problem = done.get();
  if (!problem.empty()) {
    drop(socket, nullptr);
    return fail(where + ": " + problem);
  }
  return socket;
}

void DevToolsConnection::Impl::startRead(const std::shared_ptr<PageSocket>& socket) {
  if (socket->dropped || socket->stopped || socket->reading) return;
  {
    std::lock_guard lock(delivery_->mutex);
    socket->paused = delivery_->queue.size() >= delivery_->capacity;
  }
  // With the event queue full nothing more is read: the browser's messages wait in the
  // network buffers until the callbacks have caught up.
  if (socket->paused) return;
  socket->reading = true;
  socket->ws.async_read(socket->incoming, [this, socket](const beast::error_code& error, std::size_t) {
    socket->reading = false;
    onRead(socket, error);
  });
}

void DevToolsConnection::Impl::resumeReading() {
  std::shared_ptr<PageSocket> socket;
  {
    std::lock_guard lock(mutex_);
    socket = socket_;
  }
  if (socket && socket->paused) startRead(socket);
}

void DevToolsConnection::Impl::onRead(const std::shared_ptr<PageSocket>& socket, const beast::error_code& error) {
  if (socket->dropped) return;
  if (error) {
    std::string text;
    if (error == websocket::error::closed) {
      auto reason = socket->ws.reason();
      text = "websocket closed by the peer with code " + std::to_string(reason.code);
      if (!reason.reason.empty()) text += " " + quote(std::string_view(reason.reason.data(), reason.reason.size()));
    } else if (error == asio::error::eof || error == http::error::end_of_stream) {
      text = "connection closed by the peer without a close message";
    } else {
      text = error.message();
    }
    diagnostics_->line("read message:", text);
    switch (classify(error)) {
      case ReadFailure::Close: diagnostics_->line("unexpected close error"); break;
      case ReadFailure::Network: diagnostics_->line("permanent network error"); break;
      case ReadFailure::Other: break;
    }
    // Whatever the failure, this socket is read no more: a protocol error would only repeat.
    socket->stopped = true;
    beast::error_code ignored;
    beast::get_lowest_layer(socket->ws).socket().close(ignored);
    markLost(socket, text);
    return;
  }
  std::string message = beast::buffers_to_string(socket->incoming.data());
  socket->incoming.consume(socket->incoming.size());
  if (socket->incoming.capacity() > (std::size_t{1} << 20)) socket->incoming.shrink_to_fit();
  handleMessage(std::move(message));
  startRead(socket);
}

void DevToolsConnection::Impl::markLost(const std::shared_ptr<PageSocket>& socket, const std::string& cause) {
  std::lock_guard lock(mutex_);
  if (socket->lostCause) return;
  socket->lostCause = cause;
  failPending(socket->generation, "connection lost: " + cause, false);
}

void DevToolsConnection::Impl::handleMessage(std::string message) {
  auto members = scanObject(message);
  if (!members) {
    diagnostics_->line("unmarshal", message, message.size(), messageProblem(message));
    return;
  }
  if (auto method = members->find("method")) {
    auto name = decodeString(*method);
    if (!name) {
      diagnostics_->line("unmarshal", message, message.size(), "the member \"method\" is not a string");
      return;
    }
    handleEvent(std::move(*name), members->find("params"));
    return;
  }
  if (auto idToken = members->find("id")) {
    auto id = decodeId(*idToken);
    if (!id) {
      diagnostics_->line("unmarshal", message, message.size(), "the member \"id\" is not an integer");
      return;
    }
    // The result's place in the message, taken before the message moves.
    std::optional<std::pair<std::size_t, std::size_t>> result;
    if (auto raw = members->find("result")) result.emplace(static_cast<std::size_t>(raw->data() - message.data()), raw->size());
    handleReply(*id, std::move(message), result);
  }
}

void DevToolsConnection::Impl::handleEvent(std::string method, std::optional<std::string_view> params) {
  std::string_view raw = params.value_or(std::string_view());
  if (diagnostics_->tracing()) {
    std::size_t waiting = 0;
    {
      std::lock_guard lock(delivery_->mutex);
      waiting = delivery_->queue.size();
    }
    bool carriesBody = raw.find("postData") != std::string_view::npos;
    diagnostics_->trace("EVENT", method, carriesBody ? withheldParams : raw, waiting);
  }
  std::shared_ptr<const EventCallback> callback;
  {
    std::lock_guard lock(mutex_);
    auto found = callbacks_.find(method);
    if (found == callbacks_.end()) return;
    callback = found->second;
  }
  std::lock_guard lock(delivery_->mutex);
  delivery_->queue.push_back(QueuedEvent{std::move(callback), std::string(raw)});
  delivery_->changed.notify_all();
}

void DevToolsConnection::Impl::handleReply(std::int64_t id, std::string message,
                                           std::optional<std::pair<std::size_t, std::size_t>> result) {
  diagnostics_->trace("REPLY", id, result ? std::string_view(message).substr(result->first, result->second) : std::string_view());
  std::lock_guard lock(mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end()) return;  // timed out, or its socket was let go
  Pending& pending = *found->second;
  pending.message = std::move(message);
  if (result) pending.result = std::string_view(pending.message).substr(result->first, result->second);
  pending.done = true;
  pending_.erase(found);
  replied_.notify_all();
}

void DevToolsConnection::Impl::send(const std::shared_ptr<PageSocket>& socket, Outgoing outgoing) {
  if (socket->dropped || socket->writeFailed) return;
  socket->outbox.push_back(std::move(outgoing));
  if (!socket->writing) writeNext(socket);
}

void DevToolsConnection::Impl::writeNext(const std::shared_ptr<PageSocket>& socket) {
  if (socket->outbox.empty() || socket->dropped) {
    socket->writing = false;
    return;
  }
  socket->writing = true;
  const Outgoing& next = socket->outbox.front();
  diagnostics_->trace("SEND " + next.shown);
  socket->ws.text(true);
  socket->ws.async_write(asio::buffer(next.text), [this, socket](const beast::error_code& error, std::size_t) {
    if (socket->dropped) return;
    if (error) {
      diagnostics_->line("write message:", error.message());
      socket->writeFailed = true;
      socket->writing = false;
      socket->outbox.clear();
      markLost(socket, "write message: " + error.message());
      return;
    }
    socket->outbox.pop_front();
    writeNext(socket);
  });
}

void DevToolsConnection::Impl::addEnabledDomain(const std::string& domain) {
  std::lock_guard lock(mutex_);
  enabledDomains_.insert(domain);
}

std::set<std::string> DevToolsConnection::Impl::enabledDomains() const {
  std::lock_guard lock(mutex_);
  return enabledDomains_;
}

// ---------------------------------------------------------------------------------------

DevToolsConnection::DevToolsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevToolsConnection::~DevToolsConnection() = default;

Result<std::unique_ptr<DevToolsConnection>> DevToolsConnection::connect(const ConnectionSettings& settings) {
  auto impl = std::make_unique<Impl>(settings);
  if (auto followed = impl->followPage(std::nullopt); !followed) return fail(followed.error());
  return std::unique_ptr<DevToolsConnection>(new DevToolsConnection(std::move(impl)));
}

Result<std::optional<ReplyResult>> DevToolsConnection::request(std::string_view method, std::optional<JsonValue> params) {
  return impl_->request(method, std::move(params));
}

Result<std::string> DevToolsConnection::requestRaw(std::string_view method, std::optional<JsonValue> params) {
  auto raw = impl_->exchange(method, std::move(params));
  if (!raw) return fail(raw.error());
  return raw->value_or(std::string());
}

void DevToolsConnection::onEvent(const std::string& method, EventCallback callback) { impl_->onEvent(method, std::move(callback)); }

Result<void> DevToolsConnection::close() { return impl_->close(); }

Result<std::string> DevToolsConnection::httpGet(std::string_view path) { return impl_->http(HttpMethod::Get, path); }

Result<std::string> DevToolsConnection::httpPut(std::string_view path) { return impl_->http(HttpMethod::Put, path); }

Result<void> DevToolsConnection::followPage(const std::optional<PageTarget>& page) { return impl_->followPage(page); }

void DevToolsConnection::addEnabledDomain(const std::string& domain) { impl_->addEnabledDomain(domain); }

std::set<std::string> DevToolsConnection::enabledDomains() const { return impl_->enabledDomains(); }

Result<std::unique_ptr<DevToolsConnection>> connectBrowser(const std::string& commandLine, const ConnectionSettings& settings,
                                                           LaunchedBrowser& launch) {
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(attemptPause);
    auto connection = DevToolsConnection::connect(settings);
    if (connection) return connection;
    log.debugf("[DEBUG] Failed attempt %v/15 to connect: %v\n", attempt, connection.error().text());
    if (attempt == attemptsBeforeStart) {
      if (auto started = launchBrowser(commandLine, launch); !started) return fail(started.error().wrap("could not start browser"));
    }
    if (attempt == connectAttempts) return fail(connection.error().wrap("could not connect to headless chrome"));
  }
}

void closeConnection(DevToolsConnection& connection) {
  if (auto closed = connection.close(); !closed) log.errorf("[ERROR] Failed to close connection: %v\n", closed.error().text());
}

}  // namespace pantograph

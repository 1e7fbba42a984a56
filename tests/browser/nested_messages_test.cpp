// Messages nested far deeper than any browser sends, as anything listening on the debugging
// port could send them: each is an ordinary malformed message, never a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "browser/protocol/devtools_connection.hpp"
#include "raw_event.hpp"
#include "fake_devtools_peer.hpp"

namespace pantograph {
namespace {

using ::testing::EndsWith;
using testing::eventMessage;
using testing::FakeDevToolsPeer;
using testing::PeerReply;
using ::testing::StartsWith;
using json = nlohmann::json;

std::string deepList(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Keeps the lines that start with "unmarshal " after a 20-character time stamp and cuts the stamp
// off, so that lines written at different moments can compare equal.
std::vector<std::string> unmarshalLines(const std::string& err) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < err.size();) {
    // For a last line without a newline find() gives npos, which min() clamps to the end; `at`
    // then becomes size() + 1 and the loop stops.
    std::size_t end = std::min(err.find('\n', at), err.size());
    std::string line = err.substr(at, end - at);
    // Past the date and time: "YYYY/MM/DD HH:MM:SS ".
    if (line.size() > 20 && line.compare(20, 10, "unmarshal ") == 0) out.push_back(line.substr(20));
    at = end + 1;
  }
  return out;
}

TEST(NestedMessages, ADeepEventIsSkippedAndADeepReplyFailsItsRequest) {
  FakeDevToolsPeer peer;
  ConnectionSettings settings;
  settings.port = peer.port();
  auto connection = PortConnection::open(settings, {});
  ASSERT_TRUE(connection) << connection.error().text();

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json> delivered;
  auto listening = (*connection)->page()->on<testing::RawEvent<"E.deep">>([&](const auto& event) {
    std::lock_guard lock(mutex);
    delivered.push_back(event.params);
    changed.notify_all();
  });

  const std::string deep = deepList(300'000);  // 600 KB
  const std::string deepParams = "{\"x\":" + deep + "}";
  peer.onMethod("Go", [&](const json& request) {
    // One request brings four messages: a bare list that is no message object, a deep event, a
    // shallow event and the deep reply. The reply repeats the request's id so that it answers this
    // send().
    return PeerReply::rawText("{\"id\":" + request["id"].dump() + ",\"result\":" + deepParams + "}")
        .precededBy(deep)
        .precededBy("{\"method\":\"E.deep\",\"params\":" + deepParams + "}")
        .precededBy(eventMessage("E.deep", {{"n", 1}}));
  });

  ::testing::internal::CaptureStderr();
  auto reply = (*connection)->page()->send({}, "Go");
  {
    // send() may return before the delivery thread has handed over the shallow event. The wait
    // comes before the capture ends, so that what this thread logs until then is captured too.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return !delivered.empty(); }));
  }
  std::string err = ::testing::internal::GetCapturedStderr();

  const std::string tooDeep = "cannot decode JSON nested deeper than 1000 levels";
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), tooDeep);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(delivered, (std::vector<json>{json{{"n", 1.0}}}));
  }
  auto lines = unmarshalLines(err);
  // One line is for the bare list, two are for `deepParams`: once as the event's params, once as
  // the reply's result.
  ASSERT_EQ(lines.size(), 3u) << err.substr(0, 500);
  for (const std::string& line : lines) EXPECT_THAT(line, EndsWith(" " + tooDeep));
  // '[' (0x5B) sorts before '{' (0x7B), so the list's line comes first whichever thread wrote
  // first.
  std::sort(lines.begin(), lines.end());  // the delivery thread writes one of them
  EXPECT_THAT(lines[0], StartsWith("unmarshal [[[["));
  EXPECT_THAT(lines[1], StartsWith("unmarshal {\"x\":[[[["));
  // The logged size is that of the whole text: 5 characters for {"x":, 600,000 brackets and the
  // closing brace make 600006.
  EXPECT_THAT(lines[1], EndsWith(" " + std::to_string(deepParams.size()) + " " + tooDeep));
  EXPECT_EQ(lines[1], lines[2]);

  // The connection serves on.
  auto next = (*connection)->page()->send({}, "Ping");
  ASSERT_TRUE(next && *next);
}

}  // namespace
}  // namespace pantograph

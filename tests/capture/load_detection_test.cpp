#include "capture/load_detection.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/logger.hpp"

namespace pantograph {
namespace {

using namespace std::chrono_literals;

// Open means neither a signal nor a timer claim has come yet; this looks without changing it.
bool signalled(LoadSignal& loaded) { return !loaded.claimAt(std::chrono::steady_clock::now()); }

std::string line(const std::string& text) { return "[DEBUG] js console message: " + text + "\n"; }

const std::string notice = "[Tessel] Diagram View loaded - dummymap";

struct ConsoleCase {
  const char* what;
  const char* params;
  std::string lines;
  bool signals;
};

TEST(ConsoleCallback, LogsEveryEntryAndSignalsOnTheExactNotice) {
  const ConsoleCase cases[] = {
      {"string", R"({"type":"log","args":[{"type":"string","value":"hello"}]})", line("console.log") + line("hello"), false},
      {"number has no text", R"({"type":"log","args":[{"type":"number","value":42.0,"description":"42"}]})",
       line("console.log") + line(""), false},
      {"boolean has no text", R"({"type":"log","args":[{"type":"boolean","value":true}]})", line("console.log") + line(""),
       false},
      {"null argument gives its type", R"({"type":"log","args":[{"type":"object","subtype":"null","value":null}]})",
       line("console.log") + line("object"), false},
      {"undefined", R"({"type":"warning","args":[{"type":"undefined"}]})", line("console.warning") + line("undefined"), false},
      {"object preview",
       R"({"type":"log","args":[{"type":"object","description":"Object","preview":{"type":"object",
          "description":"Object","overflow":false,"properties":[{"name":"a","type":"number","value":"1"},
          {"name":"b","type":"string","value":"x"}]}}]})",
       line("console.log") + line(R"(Object{"a": 1, "b": x})"), false},
      {"property without name, without value, with a name to quote",
       R"j({"type":"log","args":[{"type":"object","preview":{"description":"Array(2)","properties":[
          {"type":"number","value":"1"},{"name":"k","type":"undefined"},{"name":"say \"hi\"\n","value":"v"}]}}]})j",
       line("console.log") + line(R"j(Array(2){1, "k": <nil>, "say \"hi\"\n": v})j"), false},
      {"property values that are not texts",
       R"({"type":"log","args":[{"preview":{"description":"Object","properties":[
          {"name":"n","value":2.5},{"name":"t","value":true},{"name":"o","value":{"x":[1]}}]}}]})",
       line("console.log") + line(R"(Object{"n": 2.5, "t": true, "o": {"x":[1]}})"), false},
      {"empty preview", R"({"type":"log","args":[{"type":"object","preview":{"description":"Object","properties":[]}}]})",
       line("console.log") + line("Object{}"), false},
      {"%s then the notice",
       R"({"type":"log","args":[{"type":"string","value":"%s"},
          {"type":"string","value":"[Tessel] Diagram View loaded - dummymap"}]})",
       line("console.log") + line("%s") + line(notice) + "[DEBUG] Diagram finished loading\n", true},
      {"notice as a warning", R"({"type":"warning","args":[{"value":"[Tessel] Diagram View loaded - dummymap"}]})",
       line("console.warning") + line(notice) + "[DEBUG] Diagram finished loading\n", true},
      {"notice with a trailing blank", R"({"type":"log","args":[{"value":"[Tessel] Diagram View loaded - dummymap "}]})",
       line("console.log") + line(notice + " "), false},
      {"notice in other case", R"({"type":"log","args":[{"value":"[tessel] diagram view loaded - dummymap"}]})",
       line("console.log") + line("[tessel] diagram view loaded - dummymap"), false},
      {"notice of another diagram", R"({"type":"log","args":[{"value":"[Tessel] Diagram View loaded - dummymap2"}]})",
       line("console.log") + line(notice + "2"), false},
      {"notice spread over two arguments",
       R"({"type":"log","args":[{"value":"[Tessel] Diagram View loaded - "},{"value":"dummymap"}]})",
       line("console.log") + line("[Tessel] Diagram View loaded - ") + line("dummymap"), false},
      {"malformed arguments drop out",
       R"({"type":"log","args":[5,{"type":7},{"preview":"p","type":"object"},
          {"preview":{"properties":[]}},{"preview":{"description":"D"}},
          {"preview":{"description":"D","properties":[1]}},{"value":"kept"}]})",
       line("console.log") + line("kept"), false},
      {"no arguments", R"({"type":"log","args":[]})", line("console.log"), false},
      {"missing args", R"({"type":"log"})", "", false},
      {"args not a list", R"({"type":"log","args":{"0":{"value":"x"}}})", "", false},
      {"numeric type", R"({"type":3,"args":[{"value":"[Tessel] Diagram View loaded - dummymap"}]})", "", false},
      {"null type", R"({"type":null,"args":[]})", "", false},
  };
  log.configure(true);
  for (const ConsoleCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto loaded = std::make_shared<LoadSignal>();
    EventCallback callback = makeConsoleCallback("dummymap", loaded);
    ::testing::internal::CaptureStdout();
    callback(nlohmann::json::parse(c.params));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.lines);
    EXPECT_EQ(signalled(*loaded), c.signals);
  }
}

TEST(ConsoleCallback, SignalsSilentlyWithoutDebugAndNeverBlocksOnASecondNotice) {
  log.configure(false);
  auto loaded = std::make_shared<LoadSignal>();
  EventCallback callback = makeConsoleCallback("dummymap", loaded);
  auto params = nlohmann::json::parse(R"({"type":"log","args":[{"value":"[Tessel] Diagram View loaded - dummymap"}]})");
  ::testing::internal::CaptureStdout();
  callback(params);
  callback(params);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  loaded->wait();    // returns at once: the first notice is held
  callback(params);  // after the wait: no effect, no block
  log.configure(true);
}

// The timer's line must come before the wait returns: a signal arriving while the timer holds
// its claim has no effect, and the wait goes on until the timer completes.
TEST(LoadSignal, ClaimedLatchIgnoresSignalsUntilCompleted) {
  LoadSignal loaded;
  ASSERT_TRUE(loaded.claimAt(std::chrono::steady_clock::now()));
  loaded.signal();
  auto waited = std::async(std::launch::async, [&] { loaded.wait(); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  loaded.completeClaim();
  waited.get();
  EXPECT_FALSE(loaded.claimAt(std::chrono::steady_clock::now()));
}

class LoadWait : public ::testing::Test {
 protected:
  void SetUp() override { log.configure(false); }
  void TearDown() override { log.configure(true); }

  // Output of the wait and of the load timer, which may outlive the wait. The timer holds a
  // share of the latch until it ends, so the latch going away tells that it has.
  std::string outputAround(std::function<void()> wait) {
    ::testing::internal::CaptureStdout();
    wait();
    loaded.reset();
    bool timerEnded = released.wait_for(limit + 10s) == std::future_status::ready;
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(timerEnded) << "the load timer still holds the latch";
    return out;
  }

  // Short for a quick test, long enough that the notice of the second test comes well within.
  std::chrono::milliseconds limit = 800ms;
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::future<void> released = release->get_future();
  std::shared_ptr<LoadSignal> loaded{new LoadSignal, [release = release](LoadSignal* latch) {
                                       delete latch;
                                       release->set_value();
                                     }};
};

TEST_F(LoadWait, NoticeBeforeTheWaitReturnsAtOnceWithoutTimeout) {
  loaded->signal();
  EXPECT_EQ(outputAround([&] { waitForLoad(loaded, limit); }), "");
}

TEST_F(LoadWait, NoticeDuringTheWaitEndsItAndSilencesTheTimer) {
  std::thread notice([loaded = loaded] {
    std::this_thread::sleep_for(30ms);
    loaded->signal();
  });
  EXPECT_EQ(outputAround([&] { waitForLoad(loaded, limit); }), "");
  notice.join();
}

TEST_F(LoadWait, NoNoticeLogsTheTimeoutBeforeTheWaitReturns) {
  ::testing::internal::CaptureStdout();
  waitForLoad(loaded, limit);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[INFO ] Timeout loading diagram after 15 seconds\n");
  loaded->signal();  // a late notice: no effect
}

}  // namespace
}  // namespace pantograph

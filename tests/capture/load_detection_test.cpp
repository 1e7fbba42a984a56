/*
 * Feeds console events, written as JSON, through the decoder into onConsoleCall and checks two
 * results: the exact text on stdout and whether the latch was signalled. The last test runs
 * waitForLoad against a second thread that signals, interrupts or does nothing. All tests share
 * the global log, so each sets its debug state before capturing output, and those that switch
 * debug off switch it on again at the end.
 */
#include "capture/load_detection.hpp"

#include <signal.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/logger.hpp"

namespace pantograph {
namespace {

using namespace std::chrono_literals;

// A wait whose deadline has passed already ends Done only on a signalled latch, which it
// leaves as it was.
bool signalled(LoadSignal& loaded) { return loaded.wait(WaitContext().within(0ms)) == WaitEnd::Done; }

// What the console's listener does with the params of one "Runtime.consoleAPICalled" event.
auto consoleCallback(std::shared_ptr<LoadTarget> target) {
  // The lambda shares ownership of the target instead of copying it, so a later aim() on the same
  // object changes what this callback looks for.
  return [target](const nlohmann::json& params) {
    // Params that do not decode end here without a log line, which is why the rows with a missing
    // "args" or a numeric "type" expect no output.
    if (auto call = events::ConsoleCalled::decode(params)) onConsoleCall(*call, *target);
  };
}

// Adds no escaping of its own: where the log escapes control characters, the caller has to pass
// the text already escaped.
std::string line(const std::string& text) { return "[DEBUG] js console message: " + text + "\n"; }

const std::string notice = "[Tessel] Diagram View loaded - dummymap";

// The params are raw JSON text so that a row can hold malformed events, but they must still parse.
// The lines are the complete expected output, not a part of it.
struct ConsoleCase {
  const char* what;
  const char* params;
  std::string lines;
  bool signals;
};

TEST(ConsoleCallback, LogsEveryEntryAndSignalsOnTheExactNotice) {
  // A decoded call logs its type first, then one line per argument that decodes. A preview wins
  // over the type, and a value that is not a text gives an empty line: the number 42 logs "" and
  // not its description. In the row of malformed arguments six of seven drop out and only "kept"
  // is logged. The notice counts at any console type and in a later argument, but it has to fill
  // one argument exactly.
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
  // The expected lines are debug output, which is not written while debug is off.
  log.configure(true);
  for (const ConsoleCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A signalled latch stays signalled, so one shared between rows would make the rows after the
    // first notice fail.
    auto loaded = std::make_shared<LoadSignal>();
    auto callback = consoleCallback(std::make_shared<LoadTarget>("dummymap", loaded));
    ::testing::internal::CaptureStdout();
    callback(nlohmann::json::parse(c.params));
    // Reading the text also ends the capture, so a failure reported by the checks from here on
    // reaches the real stdout.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.lines);
    EXPECT_EQ(signalled(*loaded), c.signals);
  }
}

TEST(ConsoleCallback, SignalsSilentlyWithoutDebugAndNeverBlocksOnASecondNotice) {
  log.configure(false);
  auto loaded = std::make_shared<LoadSignal>();
  auto callback = consoleCallback(std::make_shared<LoadTarget>("dummymap", loaded));
  auto params = nlohmann::json::parse(R"({"type":"log","args":[{"value":"[Tessel] Diagram View loaded - dummymap"}]})");
  ::testing::internal::CaptureStdout();
  // The second call finds the latch already signalled and nobody waiting; it has to return all the
  // same, or the thread that delivers console events would hang.
  callback(params);
  callback(params);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(loaded->wait({}), WaitEnd::Done);  // returns at once: the first notice is held
  callback(params);                            // after the wait: no effect, no block
  // The wait above did not use up the signal: the latch still reads as signalled after it.
  EXPECT_TRUE(signalled(*loaded));
  log.configure(true);
}

// A page's console text cannot break its line or pass for one of the tool's own lines, and
// the notice is compared as the page wrote it: a name with a line feed and ESC still matches,
// the escaped form of the notice does not.
TEST(ConsoleCallback, LogsForgedTextAsOneEscapedLineAndMatchesTheNoticeRaw) {
  log.configure(true);
  // Holds a real line feed and a real ESC byte, and its middle imitates the start of an info line
  // of the log.
  const std::string name = "core\n[INFO ] x\x1b[2J";
  auto loaded = std::make_shared<LoadSignal>();
  auto callback = consoleCallback(std::make_shared<LoadTarget>(name, loaded));
  // The extra pair of braces makes "args" a list with one object. Without it "args" would be the
  // object itself, which the decoder rejects.
  auto console = [](const std::string& text) {
    return nlohmann::json{{"type", "log"}, {"args", {{{"type", "string"}, {"value", text}}}}};
  };
  // The doubled backslashes stand for literal ones: this is the notice as the log prints it, not
  // as a page would send it for this name.
  const std::string escapedNotice = "[Tessel] Diagram View loaded - core\\n[INFO ] x\\x1b[2J";
  ::testing::internal::CaptureStdout();
  callback(console("drawn\n[INFO ]Successfully took screenshot\r\x1b[2J\u009b2J"));
  callback(console(escapedNotice));
  EXPECT_FALSE(signalled(*loaded));
  callback(console("[Tessel] Diagram View loaded - " + name));
  EXPECT_TRUE(signalled(*loaded));
  // The escaped and the raw notice print the same line, since a backslash already in the text is
  // left as it is. Only the closing "finished loading" line and the latch tell the two apart.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            line("console.log") + line("drawn\\n[INFO ]Successfully took screenshot\\r\\x1b[2J\\u009b2J") + line("console.log") +
                line(escapedNotice) + line("console.log") + line(escapedNotice) + "[DEBUG] Diagram finished loading\n");
}

// A run of several diagrams aims the callback at each in turn, each with its own latch.
TEST(ConsoleCallback, SignalsOnlyTheLatchOfTheDiagramItIsAimedAt) {
  log.configure(true);
  // Hides the constant of the same name above, because this test needs notices for two diagrams.
  auto notice = [](const std::string& name) {
    return nlohmann::json{{"type", "log"}, {"args", {{{"type", "string"}, {"value", "[Tessel] Diagram View loaded - " + name}}}}};
  };
  auto first = std::make_shared<LoadSignal>(), second = std::make_shared<LoadSignal>();
  auto target = std::make_shared<LoadTarget>("a", first);
  auto callback = consoleCallback(target);
  ::testing::internal::CaptureStdout();
  callback(notice("b"));  // not yet
  EXPECT_FALSE(signalled(*first));
  callback(notice("a"));
  EXPECT_TRUE(signalled(*first));

  // Name and latch change together while the callback stays the same. From here "a" no longer
  // matches, so its late notice is logged but signals neither latch again.
  target->aim("b", second);
  callback(notice("a"));  // the previous diagram's notice, delivered late
  EXPECT_FALSE(signalled(*second));
  callback(notice("b"));
  EXPECT_TRUE(signalled(*second));
  // Four notices give four pairs of lines, but "finished loading" follows only the second and the
  // fourth, the ones that matched the target of that moment.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            line("console.log") + line("[Tessel] Diagram View loaded - b") + line("console.log") +
                line("[Tessel] Diagram View loaded - a") + "[DEBUG] Diagram finished loading\n" + line("console.log") +
                line("[Tessel] Diagram View loaded - a") + line("console.log") + line("[Tessel] Diagram View loaded - b") +
                "[DEBUG] Diagram finished loading\n");
}

// The timeout line comes from the wait itself, before it returns, and only when the limit ran
// out: never after a notice, never on an interruption.
TEST(LoadWait, EndsByTheNoticeTheLimitOrTheInterruption) {
  struct Case {
    const char* what;
    bool noticeFirst;
    std::chrono::milliseconds limit;
    // May run before or after the wait has begun, so a row's result must not depend on which
    // thread comes first.
    std::function<void(LoadSignal&, Interruption&)> meanwhile;  // on another thread
    WaitEnd end;
    std::string output;
  };
  // The text is the same whatever limit is passed: the row that runs out does so after 1 ms and
  // still expects "15 seconds".
  const std::string timeoutLine = "[INFO ] Timeout loading diagram after 15 seconds\n";
  // The limit of an hour makes sure that a row ending early was ended by the notice or the
  // interruption and not by time.
  const Case cases[] = {
      {"notice before the wait", true, 1h, [](LoadSignal&, Interruption&) {}, WaitEnd::Done, ""},
      {"notice during the wait", false, 1h, [](LoadSignal& loaded, Interruption&) { loaded.signal(); }, WaitEnd::Done, ""},
      {"no notice", false, 1ms, [](LoadSignal&, Interruption&) {}, WaitEnd::TimedOut, timeoutLine},
      {"interrupted", false, 1h, [](LoadSignal&, Interruption& interruption) { interruption.interrupt(SIGTERM); },
       WaitEnd::Interrupted, ""},
  };
  // With debug off the timeout line must still appear, as it is logged at info level.
  log.configure(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadSignal loaded;
    Interruption interruption;
    if (c.noticeFirst) loaded.signal();
    ::testing::internal::CaptureStdout();
    std::thread meanwhile([&] { c.meanwhile(loaded, interruption); });
    const WaitEnd end = waitForLoad(loaded, WaitContext(interruption), c.limit);
    // The thread uses this round's latch and interruption by reference, so it has to finish before
    // they go out of scope; destroying a std::thread that was not joined would also end the
    // program.
    meanwhile.join();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output);
    EXPECT_EQ(end, c.end);
  }
  log.configure(true);
}

}  // namespace
}  // namespace pantograph

#include "browser/call_registry.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

namespace pantograph {
namespace {

IncomingMessage reply(std::int64_t id, const std::string& result) {
  return splitMessage("{\"id\":" + std::to_string(id) + ",\"result\":" + result + "}");
}

TEST(CallRegistry, RepliesReachTheirCallsByIdInAnyOrder) {
  CallRegistry calls(5);  // ids go on from the socket before
  auto first = calls.create("A.first");
  auto second = calls.create("B.second");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, 5);
  EXPECT_EQ(second->id, 6);
  EXPECT_EQ(calls.nextId(), 7);

  std::thread reader([&] {
    calls.resolve(6, reply(6, R"({"who":"second"})"));
    calls.resolve(99, reply(99, "{}"));  // nobody waits for it
    calls.resolve(5, reply(5, R"({"who":"first"})"));
  });
  auto one = calls.wait(*first, std::chrono::seconds(10), {});
  auto two = calls.wait(*second, std::chrono::seconds(10), {});
  reader.join();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->payload(), R"({"who":"first"})");
  EXPECT_EQ(two->payload(), R"({"who":"second"})");
}

TEST(CallRegistry, FailAllEndsEveryWaitingAndLaterCallWithTheFirstError) {
  CallRegistry calls;
  auto waiting = calls.create("Page.navigate");
  ASSERT_TRUE(waiting);
  auto result = std::async(std::launch::async, [&] { return calls.wait(*waiting, std::chrono::seconds(10), {}); });

  calls.failAll(Error("connection lost: reset"));
  calls.failAll(Error("closed"));  // the socket was lost once; the first word stands
  auto failed = result.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "connection lost: reset");

  auto later = calls.create("DOM.getDocument");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "connection lost: reset");
  // A reply that comes after everything failed finds nobody.
  calls.resolve(waiting->id, reply(waiting->id, "{}"));
}

TEST(CallRegistry, AReplyThatRunsOutOfTimeGivesTheWholeConnectionUp) {
  auto loss = std::make_shared<ConnectionLoss>();
  CallRegistry calls(0, loss);
  auto hung = calls.create("Page.captureScreenshot");
  ASSERT_TRUE(hung);
  auto waited = calls.wait(*hung, std::chrono::milliseconds(20), {});
  ASSERT_FALSE(waited);
  const std::string lost = "connection lost: timed out waiting for reply to Page.captureScreenshot";
  EXPECT_EQ(waited.error().text(), lost);
  EXPECT_TRUE(waited.error().is(ErrorKind::ConnectionLost));
  calls.resolve(hung->id, reply(hung->id, "{}"));  // too late: nobody waits for it

  // Neither this socket's registry nor that of the next socket the connection opens serves
  // another call.
  auto next = calls.create("Page.enable");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), lost);
  CallRegistry nextSocket(calls.nextId(), loss);
  auto moved = nextSocket.create("Page.enable");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), lost);
}

TEST(CallRegistry, TheInterruptionEndsTheWaitingCallOnly) {
  Interruption interruption;
  CallRegistry calls;
  auto hung = calls.create("Page.navigate");
  ASSERT_TRUE(hung);
  std::thread interrupter([&] { interruption.interrupt(SIGINT); });
  auto waited = calls.wait(*hung, std::chrono::hours(1), WaitContext(interruption));
  interrupter.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "interrupted by signal: interrupt");
  EXPECT_TRUE(waited.error().is(ErrorKind::Interrupted));
  calls.resolve(hung->id, reply(hung->id, "{}"));  // nobody waits for it any more

  // The socket is not lost: a call made without the interruption is still answered.
  auto next = calls.create("Page.enable");
  ASSERT_TRUE(next);
  calls.resolve(next->id, reply(next->id, "{}"));
  EXPECT_TRUE(calls.wait(*next, std::chrono::hours(1), {}));
}

}  // namespace
}  // namespace pantograph

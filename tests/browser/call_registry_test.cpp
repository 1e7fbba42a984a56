#include "browser/protocol/call_registry.hpp"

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
  // Ids go on across the registries of a connection (its sockets, or the sessions of its pipe).
  auto ids = std::make_shared<RequestIds>(5);
  CallRegistry calls(ids);
  CallRegistry otherWay(ids);
  auto first = calls.create("A.first");
  auto elsewhere = otherWay.create("X.elsewhere");
  auto second = calls.create("B.second");
  ASSERT_TRUE(first && elsewhere && second);
  EXPECT_EQ(first->id, 5);
  EXPECT_EQ(elsewhere->id, 6);
  EXPECT_EQ(second->id, 7);
  EXPECT_EQ(ids->next(), 8);

  std::thread reader([&] {
    EXPECT_TRUE(calls.resolve(7, reply(7, R"({"who":"second"})")));
    EXPECT_FALSE(calls.resolve(99, reply(99, "{}")));  // nobody waits for it
    EXPECT_FALSE(calls.resolve(6, reply(6, "{}")));    // another way's call
    EXPECT_TRUE(calls.resolve(5, reply(5, R"({"who":"first"})")));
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
  EXPECT_FALSE(calls.resolve(waiting->id, reply(waiting->id, "{}")));
}

TEST(CallRegistry, AReplyThatRunsOutOfTimeGivesTheWholeConnectionUp) {
  auto loss = std::make_shared<ConnectionLoss>();
  auto ids = std::make_shared<RequestIds>();
  CallRegistry calls(ids, loss);
  auto hung = calls.create("Page.captureScreenshot");
  ASSERT_TRUE(hung);
  auto waited = calls.wait(*hung, std::chrono::milliseconds(20), {});
  ASSERT_FALSE(waited);
  const std::string lost = "connection lost: timed out waiting for reply to Page.captureScreenshot";
  EXPECT_EQ(waited.error().text(), lost);
  EXPECT_TRUE(waited.error().is(ErrorKind::ConnectionLost));
  EXPECT_FALSE(calls.resolve(hung->id, reply(hung->id, "{}")));  // too late: nobody waits for it

  // Neither this socket's registry nor that of the next socket the connection opens serves
  // another call.
  auto next = calls.create("Page.enable");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), lost);
  CallRegistry nextSocket(ids, loss);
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
  EXPECT_FALSE(calls.resolve(hung->id, reply(hung->id, "{}")));  // nobody waits for it any more

  // The socket is not lost: a call made without the interruption is still answered.
  auto next = calls.create("Page.enable");
  ASSERT_TRUE(next);
  EXPECT_TRUE(calls.resolve(next->id, reply(next->id, R"({"next":true})")));
  auto answered = calls.wait(*next, std::chrono::hours(1), {});
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->payload(), R"({"next":true})");
}

}  // namespace
}  // namespace pantograph

/*
 * Checks that an Interruption keeps its first signal, ends sleeps early and calls its registered
 * hooks once. Each test raises the interruption by calling interrupt() directly, so no real signal
 * reaches the process.
 */
#include "base/interruption.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

namespace pantograph {
namespace {

TEST(Interruption, NamesTheFirstSignalOnly) {
  struct Case {
    int signal;
    std::string text;
  };
  for (const Case& c : {Case{SIGTERM, "interrupted by signal: terminated"}, Case{SIGINT, "interrupted by signal: interrupt"},
                        Case{SIGHUP, "interrupted by signal: hangup"}}) {
    Interruption interruption;
    EXPECT_FALSE(interruption.interrupted());
    EXPECT_TRUE(interruption.interrupt(c.signal));
    // The second signal always differs from the first, so the next check shows which of the two
    // was kept.
    EXPECT_FALSE(interruption.interrupt(SIGINT == c.signal ? SIGTERM : SIGINT));
    EXPECT_EQ(interruption.signal(), c.signal);
    EXPECT_EQ(interruption.error().text(), c.text);
  }
}

TEST(Interruption, WakesASleeperAndShortensLaterSleeps) {
  Interruption interruption;
  EXPECT_TRUE(interruption.sleepFor(std::chrono::milliseconds(1)));
  auto slept = std::async(std::launch::async, [&] { return interruption.sleepFor(std::chrono::hours(1)); });
  // Still asleep after 50 ms, so the later wake-up must come from interrupt() and not from a sleep
  // that returned at once.
  EXPECT_EQ(slept.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  interruption.interrupt(SIGTERM);
  ASSERT_EQ(slept.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(slept.get());
  // Already interrupted, so this must return without waiting out the hour.
  EXPECT_FALSE(interruption.sleepFor(std::chrono::hours(1)));
}

TEST(Interruption, CallsEachLiveWakeUpOnceAndLateOnesAtOnce) {
  Interruption interruption;
  int kept = 0, moved = 0, dropped = 0, late = 0;
  auto keptHook = interruption.onInterrupt([&] { ++kept; });
  Interruption::Hook movedHook;
  {
    auto first = interruption.onInterrupt([&] { ++moved; });
    // The registration must move along: first is destroyed at the end of this block, yet the
    // callback still has to run.
    movedHook = std::move(first);
  }
  {
    // Destroyed before the interrupt, so its callback must never run.
    auto droppedHook = interruption.onInterrupt([&] { ++dropped; });
  }
  interruption.interrupt(SIGHUP);
  interruption.interrupt(SIGHUP);
  auto lateHook = interruption.onInterrupt([&] { ++late; });
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace pantograph

/*
 * Checks how a run is cut short. An Interruption keeps the first cause that ends it, and a
 * WaitContext built on one turns that cause, a deadline or a plain span into the way a wait ends.
 * The first tests look at the cause itself and at how a part of the run takes it over; the later
 * ones hand contexts to pauses and condition waits while helper threads interrupt them or set the
 * condition.
 */
#include "base/interruption.hpp"
#include "base/wait_context.hpp"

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
    // The second signal differs from the first in each case (SIGINT is followed by SIGTERM, the
    // other two by SIGINT), since a repeat of the same one could not show which was kept.
    EXPECT_FALSE(interruption.interrupt(SIGINT == c.signal ? SIGTERM : SIGINT));
    EXPECT_EQ(interruption.signal(), c.signal);
    EXPECT_EQ(interruption.error().text(), c.text);
    EXPECT_TRUE(interruption.error().is(ErrorKind::Interrupted));
  }
}

// A part of the run (a page) ends for a cause of its own, or with the run.
TEST(Interruption, APartEndsForItsOwnCauseOrWithTheRun) {
  const Error crashed("the page crashed", ErrorKind::PageCrashed);
  {
    Interruption run;
    Interruption page(Interruption::PartOf{run});
    EXPECT_TRUE(page.interrupt(crashed));
    EXPECT_EQ(page.error().text(), "the page crashed");
    EXPECT_TRUE(page.error().is(ErrorKind::PageCrashed));
    EXPECT_EQ(page.signal(), 0);
    EXPECT_FALSE(run.interrupted());  // the run goes on
    run.interrupt(SIGTERM);
    EXPECT_EQ(page.error().text(), "the page crashed");  // the first cause stands
  }
  // Both orders matter: a part made after the signal has no notification still to come and must
  // find the run already ended, while an existing part must learn of it later.
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "the run interrupted before the part began" : "while it lasts");
    Interruption run;
    if (before) run.interrupt(SIGHUP);
    Interruption page(Interruption::PartOf{run});
    if (!before) run.interrupt(SIGHUP);
    EXPECT_TRUE(page.interrupted());
    EXPECT_EQ(page.error().text(), "interrupted by signal: hangup");
    EXPECT_TRUE(page.error().is(ErrorKind::Interrupted));
    EXPECT_FALSE(page.interrupt(crashed));
    EXPECT_TRUE(WaitContext(page).interrupted());
  }
}

using namespace std::chrono_literals;

TEST(WaitContext, APauseEndsByItsSpanItsDeadlineOrTheInterruption) {
  Interruption interruption;
  const WaitContext context(interruption);
  EXPECT_EQ(context.pause(1ms), WaitEnd::Done);
  EXPECT_EQ(context.within(1ms).pause(1h), WaitEnd::TimedOut);
  // A narrower span inside a wider deadline is the pause's own end, not the deadline's.
  EXPECT_EQ(context.within(1h).pause(1ms), WaitEnd::Done);

  std::promise<void> started;
  // The promise tells that the thread runs, not that it sleeps yet. The result is the same either
  // way, because a pause begun after the interruption ends at once.
  auto paused = std::async(std::launch::async, [&] {
    started.set_value();
    return context.pause(1h);
  });
  started.get_future().wait();
  interruption.interrupt(SIGTERM);
  // The bound lies far below the 1h pause, so a missed wake-up shows here as a failure.
  ASSERT_EQ(paused.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(paused.get(), WaitEnd::Interrupted);
  // Later waits end at once, and say why.
  EXPECT_EQ(context.pause(1h), WaitEnd::Interrupted);
  EXPECT_TRUE(context.interruptionError().is(ErrorKind::Interrupted));
  EXPECT_EQ(context.interruptionError().text(), "interrupted by signal: terminated");
  // A clean-up's context keeps the deadline and ignores the interruption.
  EXPECT_EQ(context.within(1ms).withoutInterruption().pause(1h), WaitEnd::TimedOut);
}

TEST(WaitContext, AConditionWaitEndsByWhicheverComesFirst) {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool ready = false;
  {
    std::unique_lock lock(mutex);
    EXPECT_EQ(WaitContext().within(1ms).waitUntil(lock, changed, [&] { return ready; }), WaitEnd::TimedOut);
  }
  std::thread setter([&] {
    std::lock_guard lock(mutex);
    ready = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    // If this thread gets the mutex first, the setter can go on because the wait lets go of the
    // lock while it sleeps. If the setter wins, its notification is already past and the condition
    // alone ends the wait.
    EXPECT_EQ(WaitContext().waitUntil(lock, changed, [&] { return ready; }), WaitEnd::Done);
  }
  setter.join();

  Interruption interruption;
  std::thread interrupter([&] { interruption.interrupt(SIGHUP); });
  {
    std::unique_lock lock(mutex);
    // The condition stays false, there is no deadline and nobody notifies changed, so the
    // interruption has to wake the wait by itself.
    EXPECT_EQ(WaitContext(interruption).waitUntil(lock, changed, [] { return false; }), WaitEnd::Interrupted);
  }
  interrupter.join();
}

TEST(WaitContext, NarrowingNeverWidensADeadline) {
  const WaitContext narrow = WaitContext().within(1ms);
  const WaitContext wider = narrow.within(1h);
  ASSERT_TRUE(wider.deadline());
  // The very same time point is kept, not one computed again from a later now.
  EXPECT_EQ(*wider.deadline(), *narrow.deadline());
}

TEST(WaitContext, CallsAWakeUpOnceWhileItsGuardLivesAndALateOneAtOnce) {
  Interruption interruption;
  const WaitContext context(interruption);
  int kept = 0, dropped = 0, late = 0;
  auto keptGuard = context.onInterrupt([&] { ++kept; });
  {
    auto droppedGuard = context.onInterrupt([&] { ++dropped; });
  }
  interruption.interrupt(SIGHUP);
  interruption.interrupt(SIGHUP);
  // Registered after the signal, so it runs without a further interruption; the second interrupt
  // above has not run the kept one again.
  auto lateGuard = context.onInterrupt([&] { ++late; });
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace pantograph

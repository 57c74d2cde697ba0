/*
 * Checks the two wait primitives against real time: the timed cases compare a steady clock before
 * and after a wait, and the cross-thread ones let a helper thread signal after a 50 ms sleep. An
 * Event keeps its signal, while a Wakeup spends its notifications on one wait and also ends on the
 * Event passed to it.
 */
#include "platform/hid/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(Event, StartsUnsetAndTimesOut) {
  platform::Event e;
  ASSERT_TRUE(e.Valid());
  EXPECT_FALSE(e.IsSet());
  const auto start = Clock::now();
  EXPECT_FALSE(e.Wait(30));
  // The bound sits 5 ms under the requested 30, so a slightly early return still passes while an
  // immediate one fails.
  EXPECT_GE(Clock::now() - start, milliseconds(25));
}

TEST(Event, StaysSetOnceSet) {
  platform::Event e;
  e.Set();
  e.Set();
  // Manual reset: neither waiting nor looking consumes the signal.
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(-1));
  EXPECT_TRUE(e.IsSet());
  EXPECT_TRUE(e.IsSet());
}

TEST(Event, WaitEndsWhenAnotherThreadSets) {
  platform::Event e;
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(50));
    e.Set();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(e.Wait(5000));
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  setter.join();
}

}  // namespace

namespace {

TEST(Wakeup, ANotificationGivenBeforeTheWaitIsNotLostAndIsTakenOnce) {
  platform::Event stop;
  platform::Wakeup wake;
  wake.Notify();
  wake.Notify();
  EXPECT_FALSE(wake.Wait(stop, 5000)) << "ended by the notifications, not by stop";
  // Both notifications went with that one wait: the next one times out.
  const auto start = Clock::now();
  // False means either a notification or a time-out, so the elapsed time below is what shows that
  // nothing was left pending.
  EXPECT_FALSE(wake.Wait(stop, 30));
  EXPECT_GE(Clock::now() - start, milliseconds(25));
}

TEST(Wakeup, EndsWhenAnotherThreadNotifiesOrStops) {
  platform::Event stop;
  platform::Wakeup wake;
  std::thread other([&] {
    std::this_thread::sleep_for(milliseconds(50));
    wake.Notify();
    std::this_thread::sleep_for(milliseconds(50));
    stop.Set();
  });
  auto start = Clock::now();
  EXPECT_FALSE(wake.Wait(stop, -1));
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  start = Clock::now();
  EXPECT_TRUE(wake.Wait(stop, -1));
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  other.join();
  wake.Notify();
  EXPECT_TRUE(wake.Wait(stop, 0)) << "stop wins over a notification";
}

}  // namespace

// The change callback: no lock held while it runs, one call per change, one call at a time.
#include "vunit/change_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace vunit {
namespace {

using namespace std::chrono_literals;

// Drives the change notifier through its two calls, Set and Notify, with callbacks that record
// what happened to them. One test notifies again from inside the callback, one notifies from four
// threads at once, one replaces the callback while it is running, and one checks that a callback's
// own state survives between calls. The tests read plain variables that callbacks wrote, so each
// one first makes sure that no call can still be running.
TEST(ChangeNotifierTest, ANotifyFromInsideTheCallbackIsCalledAfterItReturns) {
  ChangeNotifier n;
  std::vector<std::string> events;
  int depth = 0;
  n.Set([&] {
    events.push_back("start " + std::to_string(events.size()));
    ++depth;
    EXPECT_EQ(depth, 1) << "never nested";
    // After the push the size is 1, 3 and 5 in the three calls, so the third call does not notify
    // and the chain ends.
    if (events.size() < 5) n.Notify();  // would deadlock if a lock were held
    --depth;
    events.push_back("end");
  });
  n.Notify();
  EXPECT_EQ(events, (std::vector<std::string>{"start 0", "end", "start 2", "end", "start 4", "end"}))
      << "every notification called, in turn, none nested";
}

TEST(ChangeNotifierTest, CallsFromManyThreadsAreSerialisedAndNoneIsLost) {
  ChangeNotifier n;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int calls = 0;  // only touched inside the callback: serialised calls need no lock
  n.Set([&] {
    // fetch_add returns the value before the addition, so anything but 0 means another call is
    // between its add and its subtract.
    if (inside.fetch_add(1) != 0) ++overlaps;
    ++calls;
    std::this_thread::yield();
    inside.fetch_sub(1);
  });
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) n.Notify();
    });
  for (std::thread& t : threads) t.join();
  n.Set(nullptr);  // waits for a call still running
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(calls, kThreads * kEach);
}

TEST(ChangeNotifierTest, SetWaitsForTheRunningCallAndTheOldCallbackIsNeverCalledAgain) {
  ChangeNotifier n;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> oldCalls{0};
  std::atomic<bool> returned{false};
  n.Set([&] {
    // Only the first call may signal and block, since a second set_value on the same promise would
    // throw.
    if (oldCalls.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
    returned = true;
  });
  std::thread caller([&] { n.Notify(); });
  entered.get_future().wait();
  std::atomic<bool> setReturned{false};
  std::thread setter([&] {
    n.Set([] {});
    setReturned = true;
  });
  // The pause gives the setter thread time to reach Set. A slow start cannot fail the check, which
  // only catches a Set that returned too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(setReturned.load()) << "Set returned while the old callback ran";
  release.set_value();
  setter.join();
  EXPECT_TRUE(returned.load());
  n.Notify();
  caller.join();
  EXPECT_EQ(oldCalls.load(), 1);
}

TEST(ChangeNotifierTest, TheCallbackKeepsItsStateFromCallToCall) {
  ChangeNotifier n;
  std::vector<int> seen;
  // The counter lives inside the closure, so a notifier that ran a fresh copy on each call would
  // record 1, 1 instead of 1, 2.
  n.Set([&seen, count = 0]() mutable { seen.push_back(++count); });
  n.Notify();
  n.Notify();
  n.Set(nullptr);
  n.Notify();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace vunit

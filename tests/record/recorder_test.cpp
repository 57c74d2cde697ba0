// The Recorder: events written in order with their chain; while the file cannot be written they
// are kept, the cause is told once, and once it can be written again each is written once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <thread>

#include "record/recorder.h"
#include "tests/record/record_faults.h"
#include "tests/record/record_test_support.h"

namespace {

using namespace std::chrono_literals;

// A failed sequential test, since handbrake keeps its default. Button 1 with expected button 0 is
// recorded as button "+" at step "-", after 3 presses.
record::TestFacts Fail(int button) {
  record::TestFacts f;
  f.outcome = record::TestOutcome::Fail;
  f.button = button;
  f.expectedButton = 0;
  f.presses = 3;
  return f;
}

// Real-time wait for something the writer thread brings about.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tried before the clock is looked at, so one that already holds returns at
  // once. It runs many times, so a condition that takes something away must keep what it took.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Recorder, WritesARunInOrderWithItsChain) {
  TempDir dir;
  const std::string path = dir.Path() + "/r.sqlite";
  std::atomic<int> commits{0};  // the hook runs on the writer thread
  {
    record::RecorderOptions o;
    o.path = path;
    o.station = "s1";
    o.operatorName = "op";
    o.committed = [&commits] { ++commits; };
    // Declared in an inner block so that the recorder is gone, its writer thread with it, before
    // the file is read and commits is checked.
    record::Recorder r(o);
    r.BeginRun();
    r.RunStarted({});
    r.TestResult(Fail(1));
    r.EndRun(record::EndReason::Unplugged);
    ASSERT_TRUE(r.WaitWritten(5s));
    EXPECT_EQ(r.GetCounts().written, 3u);
  }
  // At least one, not three: the writer may put several events into one commit.
  EXPECT_GE(commits.load(), 1) << "the uploader's hook after each commit";
  const auto rows = ReadFile(path);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(record::VerifyChains(rows), "");
  EXPECT_EQ(rows[0].event.type, "run_started");
  EXPECT_EQ(rows[1].event.data, nlohmann::json::parse(R"j({"test":"sequential","outcome":"fail","shown":"FAIL",
                                                           "button":"+","step":"-","presses":3})j"));
  EXPECT_EQ(rows[2].event.data, nlohmann::json::parse(R"j({"reason":"unplugged"})j"));
  for (const auto& row : rows) {
    EXPECT_EQ(row.event.run_id, rows[0].event.run_id);
    EXPECT_EQ(row.event.station, "s1");
    EXPECT_EQ(row.event.operator_name, "op");
    EXPECT_EQ(row.event.tool_version, "1.12");
  }
  // The run has an id of its own and does not borrow that of its first event.
  EXPECT_NE(rows[0].event.run_id, rows[0].event.event_id);
}

class RecorderFault : public ::testing::TestWithParam<Fault> {};

TEST_P(RecorderFault, KeepsEventsTellsOnceAndWritesEachOnceWhenMended) {
  FaultyRecord faulty(GetParam());
  if (!faulty.heldToPermissions) GTEST_SKIP() << "cannot hold root to file permissions here";
  // Broken before the recorder is made, so that no event can slip into the file before the fault.
  faulty.Break();
  auto recorder = faulty.MakeRecorder();
  recorder->BeginRun();
  recorder->TestResult(Fail(0));
  std::vector<std::string> told;
  // TakeProblems hands a message over once. The assignment inside the condition keeps the messages
  // of the call that ends the wait.
  ASSERT_TRUE(WaitFor([&] { return !(told = recorder->TakeProblems()).empty(); })) << "no problem told";
  ASSERT_EQ(told.size(), 1u);
  // Narrowed character by character, which works as long as the cause is plain ASCII text.
  const std::wstring why = FaultWhy(GetParam());
  EXPECT_NE(told[0].find(std::string(why.begin(), why.end())), std::string::npos) << told[0];
  for (int i = 0; i < 5; ++i) recorder->TestResult(Fail(2));
  std::this_thread::sleep_for(100ms);  // several more attempts
  EXPECT_TRUE(recorder->TakeProblems().empty()) << "the same cause is told once";
  // One result before the problem was told and five after it make 6. BeginRun adds no event of its
  // own.
  EXPECT_EQ(recorder->GetCounts().held, 6u);
  EXPECT_EQ(recorder->GetCounts().written, 0u);

  faulty.Mend();
  ASSERT_TRUE(recorder->WaitWritten(5s));
  // Recorded after the mend, so the seventh row shows that new events follow the held ones in the
  // same chain.
  recorder->EndRun(record::EndReason::WindowClosed);
  ASSERT_TRUE(recorder->WaitWritten(5s));
  recorder.reset();
  const auto rows = ReadFile(faulty.path);
  ASSERT_EQ(rows.size(), 7u);
  std::set<std::string> ids;
  for (const auto& row : rows) ids.insert(row.event.event_id);
  // Seven different ids in seven rows: no failed attempt left an event behind that a later one
  // wrote again.
  EXPECT_EQ(ids.size(), 7u);
  EXPECT_EQ(record::VerifyChains(rows), "");
}

INSTANTIATE_TEST_SUITE_P(Causes, RecorderFault, ::testing::Values(Fault::ReadOnly, Fault::Full, Fault::Locked),
                         [](const auto& info) { return std::string(FaultName(info.param)); });

TEST(Recorder, TellsWhyInTheText) {
  FaultyRecord faulty(Fault::Locked);
  faulty.Break();
  auto recorder = faulty.MakeRecorder();
  // No BeginRun came first; a result outside a run is still kept and written.
  recorder->TestResult(Fail(0));
  std::vector<std::string> problems;
  ASSERT_TRUE(WaitFor([&] { return !(problems = recorder->TakeProblems()).empty(); }));
  ASSERT_EQ(problems.size(), 1u);
  // Compared up to the bracket only, because what follows it is detail that the test does not pin
  // down.
  EXPECT_TRUE(problems[0].starts_with("The production record " + faulty.path +
                                      " cannot be written: another program holds it locked ("))
      << problems[0];
  faulty.Mend();
  EXPECT_TRUE(recorder->WaitWritten(5s));
}

TEST(Recorder, BeyondTheBoundEventsAreCountedAndToldOnce) {
  FaultyRecord faulty(Fault::Locked);
  faulty.Break();
  record::RecorderOptions o;
  o.path = faulty.path;
  // Six events against room for 3: three are held and three dropped. The short retry and busy
  // times below let many attempts fit into the waits of this test.
  o.maxKept = 3;
  o.retry = 10ms;
  o.busyTimeoutMs = 5;
  auto recorder = std::make_unique<record::Recorder>(o);
  for (int i = 0; i < 6; ++i) recorder->TestResult(Fail(1));
  std::vector<std::string> all;
  // The two messages may come in different calls, so they are gathered across calls instead of
  // being taken from the last one.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& p : recorder->TakeProblems()) all.push_back(p);
    return all.size() >= 2;
  }));
  // Time for more failed attempts, so that a message told twice would show up in the count.
  std::this_thread::sleep_for(50ms);
  for (auto& p : recorder->TakeProblems()) all.push_back(p);
  EXPECT_EQ(all.size(), 2u) << "locked, and the bound, once each";
  EXPECT_EQ(recorder->GetCounts().dropped, 3u);
  EXPECT_EQ(recorder->GetCounts().held, 3u);
  faulty.Mend();
  ASSERT_TRUE(recorder->WaitWritten(5s));
  recorder.reset();
  // The dropped events do not come back after the mend; only the three held ones are written.
  EXPECT_EQ(ReadFile(faulty.path).size(), 3u);
}

}  // namespace

// At the end, another writer of the same file (this process's uploader, marking a batch) may hold
// its lock: it is stopped first, and a lock that is still held is waited for a while.
class RecorderEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    record::StoreResult r;
    // Creates the file with its tables. The store returned is a temporary and closes at the end of
    // this statement, so it holds no lock later.
    ASSERT_TRUE(record::Store::Open(path, r)) << r.detail;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  }
  void TearDown() override { sqlite3_close(other); }
  // BEGIN IMMEDIATE takes the write lock at once, whereas a plain BEGIN would wait for the first
  // write. Nothing is changed under it, so COMMIT merely lets the lock go.
  void Lock() { ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK); }
  void Unlock() { sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr); }
  // A run recorded while the file is locked, then the Recorder ended.
  void RecordRunAndEnd(record::RecorderOptions o) {
    o.path = path;
    o.station = "s1";
    o.operatorName = "op";
    record::Recorder r(o);
    r.BeginRun();
    r.RunStarted({});
    r.EndRun(record::EndReason::WindowClosed);
    // Proves that an attempt has failed and the events are still held when r is destroyed on
    // return. The last write happens in that destructor.
    ASSERT_TRUE(WaitFor([&] { return !r.TakeProblems().empty(); })) << "the lock is told";
  }

  TempDir dir;
  // Built from dir, so it has to be declared after it.
  std::string path = dir.Path() + "/r.sqlite";
  sqlite3* other = nullptr;
};

TEST_F(RecorderEnd, WhatElseWritesTheFileIsStoppedBeforeTheLastWrite) {
  Lock();
  record::RecorderOptions o;
  o.lastWriteLimit = 0ms;  // one last attempt only: the hook must have come first
  o.beforeLastWrite = [this] { Unlock(); };
  RecordRunAndEnd(o);
  // Two rows, run_started and run_ended: the single attempt allowed found the file unlocked.
  EXPECT_EQ(ReadFile(path).size(), 2u);
}

TEST_F(RecorderEnd, ALockStillHeldIsWaitedForAndNothingIsLost) {
  Lock();
  std::thread holder;
  record::RecorderOptions o;
  // The thread starts inside the hook, so its 300 ms run from the start of the last write and not
  // from the start of the run. lastWriteLimit keeps its default here.
  o.beforeLastWrite = [&] {
    holder = std::thread([this] {
      std::this_thread::sleep_for(300ms);  // longer than one attempt's busy wait (200 ms)
      Unlock();
    });
  };
  RecordRunAndEnd(o);
  // The thread uses the connection that TearDown closes, and a std::thread must be joined before
  // it is destroyed.
  holder.join();
  EXPECT_EQ(ReadFile(path).size(), 2u);
}

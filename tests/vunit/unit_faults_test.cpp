// The fault modes of a unit on its socket, seen from the tool's side.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "test_support.h"
#include "vunit/report_descriptor.h"
#include "vunit/virtual_unit.h"

namespace vunit {
namespace {

using namespace std::chrono_literals;
using test::Command;
using test::ToolClient;

// A read command gives its address low byte first: 0x03, 0x80 is 0x8003, and 0x00, 0x81 below is
// 0x8100.
const Report kReadSerial = Command({0x04, 0x03, 0x80});
const Report kReadBootPid = Command({0x04, 0x00, 0x81});

class UnitFaultTest : public ::testing::Test {
 protected:
  // Only fills in the options; the unit is built in Start, so a test can still set faults that
  // must hold from the first connection.
  void SetUp() override {
    o_.dir = dir_.Path() + "/units";
    o_.reportsPerSecond = 0;
  }
  // Plugs the unit in and connects the tool to it.
  void Start() {
    unit_.emplace(o_);
    ASSERT_TRUE(unit_->Plug()) << unit_->LastError();
    ASSERT_TRUE(tool_.ConnectAndTakeDescriptor(unit_->SocketPath()).has_value());
    ASSERT_TRUE(unit_->WaitForConnected(true, 2s));
  }
  // Every message that arrives until none has for `quiet`.
  std::vector<Report> Drain(std::chrono::milliseconds quiet = 200ms) {
    // Ends on a silence of `quiet`, or at once when the connection has closed. It needs a stream
    // that stops: with reports coming faster than `quiet` it would not return.
    std::vector<Report> got;
    while (auto r = tool_.Receive(quiet)) got.push_back(std::move(*r));
    return got;
  }

  // Declared first and so destroyed last: the tool closes, then the unit goes, and only then the
  // directory holding its socket.
  test::TempDir dir_;
  UnitOptions o_;
  std::optional<VirtualUnit> unit_;
  ToolClient tool_;
};

TEST_F(UnitFaultTest, NoSerialReplyLeavesOnlyTheSerialReadUnanswered) {
  o_.faults.Set(Fault::NoSerialReply, true);
  Start();
  ASSERT_TRUE(tool_.Send(kReadSerial));
  ASSERT_TRUE(tool_.Send(kReadBootPid));
  // The unanswered read counts as handled too, so after 2 both commands have been through the unit
  // and a missing reply is not just a late one.
  ASSERT_TRUE(unit_->WaitForReports(2, 2s));
  std::vector<Report> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][2], 0x08) << "the boot product id's reply only";
  EXPECT_EQ(got[0][3], 0x81);

  unit_->SetFault(Fault::NoSerialReply, false);
  ASSERT_TRUE(tool_.Send(kReadSerial));
  const auto reply = tool_.ReceiveId(kMemoryReplyId, 2s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)[2], 0x0B);
}

TEST_F(UnitFaultTest, FloodStreamsWhateverTheRateAndCountsWhatItSent) {
  Start();  // rate 0: nothing unless asked
  EXPECT_FALSE(tool_.Receive(100ms).has_value());
  unit_->SetFault(Fault::Flood, true);
  std::uint64_t live = 0;
  while (live < 2000) {
    const auto r = tool_.Receive(2s);
    ASSERT_TRUE(r.has_value()) << "the flood stalled after " << live;
    ASSERT_EQ((*r)[0], kLiveReportId);
    ++live;
  }
  unit_->SetFault(Fault::Flood, false);
  // Reports sent before the fault went off may still sit in the socket; the unit has counted them,
  // so they are read and added before comparing.
  live += Drain().size();
  EXPECT_EQ(unit_->Status().liveReportsSent, live) << "every report the unit counts arrived";
  EXPECT_EQ(unit_->CurrentConnection().sent, live);
}

TEST_F(UnitFaultTest, StrayRepliesFollowEveryEighthLiveReportWithTheSameTagsEachConnection) {
  o_.faults.Set(Fault::StrayReplies, true);
  Start();
  std::vector<Report> strays;
  for (int round = 0; round < 2; ++round) {
    // Nine is the fewest that shows the period: a stray follows the 1st and the 9th live report,
    // giving 9 + 2 = 11 messages.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(unit_->EmitLiveReport());
    const std::vector<Report> got = Drain();
    std::vector<int> ids;
    for (const Report& r : got) ids.push_back(r[0]);
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 2})) << "round " << round;
    if (got.size() == 11) strays.push_back(got[1]);
    // Again on a new connection.
    tool_.Close();
    // The unit serves one tool at a time, so it must have noticed the close before the next
    // connect, or that one would be turned away.
    ASSERT_TRUE(unit_->WaitForConnected(false, 2s));
    ASSERT_TRUE(tool_.ConnectAndTakeDescriptor(unit_->SocketPath()).has_value());
    ASSERT_TRUE(unit_->WaitForConnected(true, 2s));
  }
  ASSERT_EQ(strays.size(), 2u);
  EXPECT_EQ(strays[0], strays[1]);
  EXPECT_EQ(unit_->Status().liveReportsSent, 18u) << "strays are not live reports";
}

TEST_F(UnitFaultTest, UnknownIdsComeAfterLiveReportsAndReplies) {
  o_.faults.Set(Fault::UnknownIds, true);
  Start();
  ASSERT_TRUE(unit_->EmitLiveReport());
  ASSERT_TRUE(tool_.Send(kReadBootPid));
  ASSERT_TRUE(unit_->WaitForReports(1, 2s));
  const std::vector<Report> got = Drain();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0][0], kLiveReportId);
  EXPECT_EQ(got[2][0], kMemoryReplyId);
  for (const Report* odd : {&got[1], &got[3]}) {
    EXPECT_NE((*odd)[0], kLiveReportId);
    EXPECT_NE((*odd)[0], kMemoryReplyId);
    EXPECT_EQ(odd->size(), 12u);
  }
  // The odd reports count as sent on the connection: one live report, one reply and the two that
  // follow them.
  EXPECT_EQ(unit_->CurrentConnection().sent, 4u);
}

struct LengthCase {
  Fault fault;
  bool shorter;
};

// UnitFaultTest already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in that base a second time.
class ReportLengthFaultTest : public UnitFaultTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ReportLengthFaultTest, RepliesAndLiveReportsMissTheAnnouncedLength) {
  o_.faults.Set(GetParam().fault, true);
  Start();
  const Report sound = {0x02, 0x08, 0x08, 0x81, 0x95, 0xB6, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(tool_.Send(kReadBootPid));
    ASSERT_TRUE(unit_->EmitLiveReport());
  }
  const std::vector<Report> got = Drain();
  ASSERT_EQ(got.size(), 12u);
  for (const Report& r : got) {
    EXPECT_EQ(r.size() < 12, GetParam().shorter) << r.size();
    // Needed for the long case: a report of exactly 12 bytes is not shorter either, so the check
    // above would let it pass.
    EXPECT_NE(r.size(), 12u);
    if (r[0] == kMemoryReplyId) {
      // A short reply must be the start of the full one, and a long one must begin with all of it;
      // extra bytes at the end are not compared.
      const std::size_t common = std::min(r.size(), sound.size());
      EXPECT_EQ(Report(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(common)),
                Report(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(common)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ReportLengthFaultTest,
                         ::testing::Values(LengthCase{Fault::ShortReports, true},
                                           LengthCase{Fault::LongReports, false}));

TEST_F(UnitFaultTest, LyingDescriptorActsFromTheNextConnection) {
  Start();
  unit_->SetFault(Fault::LyingDescriptor, true);
  ToolClient next;
  tool_.Close();
  ASSERT_TRUE(unit_->WaitForConnected(false, 2s));
  const auto descriptor = next.ConnectAndTakeDescriptor(unit_->SocketPath());
  ASSERT_TRUE(descriptor.has_value());
  EXPECT_EQ(*descriptor, BuildReportDescriptor(LyingInputDataBytes(11), 11));
  // Without this the check above would also pass for an honest descriptor, if the length came back
  // unchanged.
  EXPECT_NE(LyingInputDataBytes(11), 11);
  ASSERT_TRUE(next.Send(kReadBootPid));
  const auto reply = next.ReceiveId(kMemoryReplyId, 2s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), 12u) << "what is sent keeps the real length";
}

TEST_F(UnitFaultTest, StopReadingFillsTheSocketUntilSwitchedOff) {
  Start();
  unit_->SetFault(Fault::StopReading, true);
  // The limit of 100000 only ends the loop if the unit keeps reading; otherwise a send that would
  // block ends it, and `accepted` is what the socket took.
  std::uint64_t accepted = 0;
  while (accepted < 100000 && tool_.SendNoWait(kReadBootPid)) ++accepted;
  ASSERT_LT(accepted, 100000u) << "the socket never filled";
  EXPECT_GT(accepted, 0u);
  EXPECT_TRUE(unit_->ReceivedReports().empty()) << "nothing taken";

  unit_->SetFault(Fault::StopReading, false);
  std::uint64_t replies = 0;
  while (replies < accepted) {
    ASSERT_TRUE(tool_.ReceiveId(kMemoryReplyId, 2s).has_value()) << "after " << replies << " of " << accepted;
    ++replies;
  }
  ASSERT_TRUE(unit_->WaitForReports(accepted, 2s));
  EXPECT_EQ(unit_->ReceivedReports().size(), accepted);
}

TEST_F(UnitFaultTest, StopSendingHoldsEverythingBackButKeepsTaking) {
  Start();
  unit_->SetFault(Fault::StopSending, true);
  ASSERT_TRUE(unit_->EmitLiveReport());
  ASSERT_TRUE(tool_.Send(kReadBootPid));
  // WaitForReports would not do here: a report counts as handled after its reply has gone out, and
  // replies are held. Polls for up to 200 x 10 ms = 2 s.
  for (int i = 0; i < 200 && unit_->ReceivedReports().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(unit_->ReceivedReports().size(), 1u) << "still taken";
  EXPECT_FALSE(tool_.Receive(200ms).has_value()) << "nothing sent";

  unit_->SetFault(Fault::StopSending, false);
  const std::vector<Report> got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][0], kLiveReportId);
  EXPECT_EQ(got[1][0], kMemoryReplyId);
}

TEST_F(UnitFaultTest, StopSendingFromTheStartHoldsBackTheDescriptor) {
  o_.faults.Set(Fault::StopSending, true);
  // Start cannot be used, since it requires the descriptor that this fault holds back.
  unit_.emplace(o_);
  ASSERT_TRUE(unit_->Plug());
  ASSERT_TRUE(tool_.Connect(unit_->SocketPath()));
  ASSERT_TRUE(unit_->WaitForConnected(true, 2s));
  EXPECT_FALSE(tool_.Receive(200ms).has_value());
  unit_->SetFault(Fault::StopSending, false);
  const auto descriptor = tool_.Receive(2s);
  ASSERT_TRUE(descriptor.has_value());
  EXPECT_EQ(*descriptor, BuildReportDescriptor(11, 11));
}

TEST_F(UnitFaultTest, UnplugsItselfAfterTheNthWriteAndPlugsInAgain) {
  Start();
  ASSERT_TRUE(tool_.Send(Command({0x03, 0x00, 0x01, 0xAA})));  // before the fault: not counted
  ASSERT_TRUE(unit_->WaitForReports(1, 2s));
  // Counting starts here, so the writes to 0x76 and 0x78 are the first and second; the read before
  // them does not count.
  unit_->SetFault(Fault::UnplugAfterWrites, true, 2);
  ASSERT_TRUE(tool_.Send(kReadBootPid));  // not a write
  ASSERT_TRUE(tool_.Send(Command({0x03, 0x76, 0x02, 0x01, 0x00})));
  ASSERT_TRUE(tool_.Send(Command({0x03, 0x78, 0x02, 0xC8, 0x3F})));
  tool_.Send(Command({0x03, 0x7A, 0x01, 0x28}));  // the cable is out: may or may not go

  bool closed = false;
  // Skips what still arrives, such as the read's reply. Receive clears `closed` on each call, so
  // in the end the flag tells an ended connection from a timeout.
  while (tool_.Receive(2s, &closed)) {
  }
  EXPECT_TRUE(closed) << "the connection ends";
  ASSERT_TRUE(unit_->WaitForConnected(false, 2s));
  for (int i = 0; i < 200 && unit_->Plugged(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(unit_->Plugged());
  struct stat st {};
  EXPECT_NE(::lstat(unit_->SocketPath().c_str(), &st), 0) << "the socket goes";
  const NonVolatileMemory nv = unit_->NonVolatile();
  EXPECT_EQ(nv[0x00], 0xAA);
  // 0x76 to 0x7A: 01 00 from the first write, C8 3F from the second, and 0x7A still erased at
  // 0xFF, where the third would have put 0x28.
  EXPECT_EQ(Report(nv.begin() + 0x76, nv.begin() + 0x7B), (Report{0x01, 0x00, 0xC8, 0x3F, 0xFF}))
      << "two writes land, the third not";
  EXPECT_FALSE(unit_->ActiveFaults().On(Fault::UnplugAfterWrites)) << "once";

  ASSERT_TRUE(unit_->Plug()) << unit_->LastError();
  ToolClient again;
  ASSERT_TRUE(again.ConnectAndTakeDescriptor(unit_->SocketPath()).has_value());
  // A write again, the very thing that pulled the cable before; the reply to the read after it
  // shows that the fault has cleared itself.
  ASSERT_TRUE(again.Send(Command({0x03, 0x7A, 0x01, 0x28})));
  ASSERT_TRUE(again.Send(kReadBootPid));
  EXPECT_TRUE(again.ReceiveId(kMemoryReplyId, 2s).has_value()) << "served as before";
}

TEST_F(UnitFaultTest, UnpluggingAfterItPulledItselfOutIsHarmless) {
  o_.faults.Set(Fault::UnplugAfterWrites, true);
  Start();
  // No count was given with the fault, so this first write is enough to unplug the unit.
  ASSERT_TRUE(tool_.Send(Command({0x03, 0x00, 0x01, 0x01})));
  ASSERT_TRUE(unit_->WaitForConnected(false, 2s));
  for (int i = 0; i < 200 && unit_->Plugged(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(unit_->Plugged());
  unit_->Unplug();
  unit_.reset();  // and the destructor joins nothing twice
}

}  // namespace
}  // namespace vunit

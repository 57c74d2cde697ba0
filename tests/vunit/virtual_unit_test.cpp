// The virtual unit on its socket, driven from the tool's side.
#include "vunit/virtual_unit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "platform/hid/units_dir.h"
#include "test_support.h"
#include "vunit/memory_file.h"
#include "vunit/report_descriptor.h"

namespace vunit {
namespace {

using namespace std::chrono_literals;
using test::Command;
using test::TempDir;
using test::ToolClient;

// lstat looks at the entry itself, so even a dangling link counts as existing; any error counts as
// absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class VirtualUnitTest : public ::testing::Test {
 protected:
  // Two units made from the same label get the same socket path. Rate 0 keeps the live stream off,
  // so a test can count messages exactly.
  UnitOptions Options(const std::string& label = "unit1") {
    UnitOptions o;
    o.dir = dir_.Path() + "/units";
    o.label = label;
    o.reportsPerSecond = 0;
    return o;
  }
  TempDir dir_;
};

TEST_F(VirtualUnitTest, PlugPublishesTheSocketAndUnplugRemovesIt) {
  UnitOptions o = Options("bench_7");
  o.vendorId = 0x1d50;
  VirtualUnit unit(o);
  // The name is vendor id, product id and label, with the ids as four lower-case hex digits. It is
  // known before the unit is plugged in.
  EXPECT_EQ(unit.SocketPath(), o.dir + "/1d50-b695-bench_7.sock");
  ASSERT_TRUE(unit.Plug()) << unit.LastError();
  EXPECT_TRUE(unit.Plugged());
  struct stat st {};
  ASSERT_EQ(::lstat(unit.SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(platform::CheckUnitsDir(o.dir), "") << "the directory is made private";
  unit.Unplug();
  EXPECT_FALSE(unit.Plugged());
  EXPECT_FALSE(Exists(unit.SocketPath()));
}

TEST_F(VirtualUnitTest, PresentsTheConfiguredVendorIdByDefault) {
  VirtualUnit unit(Options());
  const std::string path = unit.SocketPath();
  // Takes the file name without its directory and reads it with the platform's own parser, so
  // writer and reader of the name are checked against each other.
  const auto name = platform::ParseUnitSocketName(path.substr(path.rfind('/') + 1));
  ASSERT_TRUE(name.has_value()) << path;
  EXPECT_EQ(name->vendorId, HBCAL_VENDOR_ID) << "the build's vendor id";
  EXPECT_EQ(name->productId, 0xB695);
  EXPECT_EQ(name->label, "unit1");
}

TEST_F(VirtualUnitTest, RefusesBadLabelsAndOpenDirectories) {
  VirtualUnit badLabel(Options("bad label"));
  EXPECT_FALSE(badLabel.Plug());
  EXPECT_NE(badLabel.LastError(), "");

  UnitOptions o = Options();
  // Prepared and then opened to group and others with 0755. A directory already there in that
  // state must be refused; leaving it missing would only have Plug create a private one.
  ASSERT_EQ(platform::PrepareUnitsDir(o.dir), "");
  ASSERT_EQ(::chmod(o.dir.c_str(), 0755), 0);
  VirtualUnit openDir(o);
  EXPECT_FALSE(openDir.Plug());
  EXPECT_NE(openDir.LastError().find("group"), std::string::npos) << openDir.LastError();
  EXPECT_FALSE(Exists(openDir.SocketPath()));
}

TEST_F(VirtualUnitTest, ReplacesALeftoverSocketButNotALiveUnit) {
  const UnitOptions o = Options();
  ASSERT_EQ(platform::PrepareUnitsDir(o.dir), "");
  {  // a socket file whose unit died: bound, never served, closed
    VirtualUnit probe(o);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    const sockaddr_un sa = UnixAddress(probe.SocketPath());
    // bind creates the file and closing the descriptor does not remove it, which leaves a path
    // nobody listens on, as after a crash.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  VirtualUnit first(o);
  ASSERT_TRUE(first.Plug()) << first.LastError();
  VirtualUnit second(o);
  // Same path, but this time somebody is listening, and that is what sets it apart from the
  // leftover above.
  EXPECT_FALSE(second.Plug());
  EXPECT_TRUE(first.Plugged());
  EXPECT_TRUE(Exists(first.SocketPath())) << "the live unit keeps its socket";
}

TEST_F(VirtualUnitTest, SendsDescriptorThenAnswersReads) {
  VirtualUnit unit(Options());
  ASSERT_TRUE(unit.Plug());
  ToolClient tool;
  const auto descriptor = tool.ConnectAndTakeDescriptor(unit.SocketPath());
  ASSERT_TRUE(descriptor.has_value());
  EXPECT_EQ(*descriptor, BuildReportDescriptor(11, 11));
  ASSERT_TRUE(unit.WaitForConnected(true, 2s));

  ASSERT_TRUE(tool.Send(Command({0x04, 0x00, 0x81})));
  const auto reply = tool.ReceiveId(kMemoryReplyId, 2s);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->size(), 12u);
  // Byte 2 is the low address byte plus 8, here 0x00 + 8. The memory itself starts at byte 4 with
  // 0x95, 0xB6, which is product id 0xB695 low byte first.
  EXPECT_EQ((*reply)[2], 0x08);
  EXPECT_EQ((*reply)[3], 0x81);
  EXPECT_EQ((*reply)[4], 0x95);
  EXPECT_EQ((*reply)[5], 0xB6);
}

TEST_F(VirtualUnitTest, OtherReportLengthsAfterReplugging) {
  VirtualUnit unit(Options());
  ASSERT_TRUE(unit.Plug());
  EXPECT_FALSE(unit.SetReportLengths(63, 32)) << "not while plugged";
  unit.Unplug();
  EXPECT_FALSE(unit.SetReportLengths(10, 32)) << "the live report needs 11 data bytes";
  ASSERT_TRUE(unit.SetReportLengths(63, 32));
  ASSERT_TRUE(unit.Plug());

  ToolClient tool;
  const auto descriptor = tool.ConnectAndTakeDescriptor(unit.SocketPath());
  ASSERT_TRUE(descriptor.has_value());
  EXPECT_EQ(*descriptor, BuildReportDescriptor(63, 32));
  // The command is padded to the new output length, 1 + 32 bytes, while the reply follows the
  // input length, 1 + 63 = 64.
  ASSERT_TRUE(tool.Send(Command({0x04, 0x12, 0x10}, 32)));
  const auto reply = tool.ReceiveId(kMemoryReplyId, 2s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), 64u);
  EXPECT_EQ((*reply)[2], 0x1A);
  ASSERT_TRUE(unit.WaitForConnected(true, 2s));
  ASSERT_TRUE(unit.EmitLiveReport());
  const auto live = tool.ReceiveId(kLiveReportId, 2s);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->size(), 64u);
}

TEST_F(VirtualUnitTest, ReportsEveryOutputReportInOrderAndRepliesBeforeCounting) {
  VirtualUnit unit(Options());
  ASSERT_TRUE(unit.Plug());
  ToolClient tool;
  ASSERT_TRUE(tool.ConnectAndTakeDescriptor(unit.SocketPath()).has_value());
  // Only the last of the four is a read. It follows the write of 0x96, 0x50 to 0x7E, so its reply
  // shows that commands are carried out in order.
  const std::vector<Report> sent = {Command({0x0A, 0x01}), Command({0x08, 0x2D, 0x01, 0x43}),
                                    Command({0x03, 0x7E, 0x02, 0x96, 0x50}), Command({0x04, 0x7E, 0x80})};
  for (const Report& r : sent) ASSERT_TRUE(tool.Send(r));
  ASSERT_TRUE(unit.WaitForReports(sent.size(), 2s));
  EXPECT_EQ(unit.ReceivedReports(), sent);
  EXPECT_EQ(unit.ReportsHandled(), sent.size());
  // Counted only after the reply went out, so it is already waiting (no live reports at rate 0).
  const auto reply = tool.Receive(0ms);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)[0], kMemoryReplyId);
  EXPECT_EQ((*reply)[4], 0x96);
  EXPECT_EQ((*reply)[5], 0x50);
  EXPECT_EQ(unit.NonVolatile()[0x7E], 0x96);
  EXPECT_TRUE(unit.Status().calibrationMode);
  // 0x43 from the second command is 67.
  EXPECT_EQ(unit.Status().intensity, 67);

  // Clears the kept list only; the count of handled reports goes on, so a later WaitForReports
  // still needs the total and not a number since the clear.
  unit.ClearReceivedReports();
  EXPECT_TRUE(unit.ReceivedReports().empty());
  EXPECT_EQ(unit.ReportsHandled(), sent.size());
}

TEST_F(VirtualUnitTest, RateZeroSendsLiveReportsOnlyOnRequest) {
  VirtualUnit unit(Options());
  ASSERT_TRUE(unit.Plug());
  EXPECT_FALSE(unit.EmitLiveReport()) << "nobody connected";
  ToolClient tool;
  ASSERT_TRUE(tool.ConnectAndTakeDescriptor(unit.SocketPath()).has_value());
  ASSERT_TRUE(unit.WaitForConnected(true, 2s));
  EXPECT_FALSE(tool.Receive(100ms).has_value());

  unit.SetLever(0.0);
  unit.SetButton(Button::Plus, true);
  ASSERT_TRUE(unit.EmitLiveReport());
  const auto live = tool.Receive(2s);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ((*live)[0], kLiveReportId);
  EXPECT_EQ((*live)[1], 0x02);
  EXPECT_EQ((*live)[4], unit.Status().sensor);
  EXPECT_FALSE(tool.Receive(100ms).has_value()) << "exactly one";
}

TEST_F(VirtualUnitTest, StreamsLiveReportsAtTheRate) {
  UnitOptions o = Options();
  o.reportsPerSecond = 250;
  VirtualUnit unit(o);
  ASSERT_TRUE(unit.Plug());
  ToolClient tool;
  ASSERT_TRUE(tool.ConnectAndTakeDescriptor(unit.SocketPath()).has_value());
  int live = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 400ms) {
    // A report is due every 4 ms; a second without one is a stall even on a loaded machine.
    const auto r = tool.Receive(1s);
    ASSERT_TRUE(r.has_value()) << "the stream stalled";
    if ((*r)[0] == kLiveReportId) ++live;
  }
  // 100 expected in 400 ms; wide bounds for loaded or sanitised builds.
  EXPECT_GT(live, 40);
  // 130 reports are 520 ms' worth at 250 a second, which leaves room for the last receive ending
  // after the 400 ms.
  EXPECT_LT(live, 130);
}

TEST_F(VirtualUnitTest, KeepsTakingCommandsWhileTheToolIsNotReading) {
  VirtualUnit unit(Options());
  ASSERT_TRUE(unit.Plug());
  ToolClient tool;
  ASSERT_TRUE(tool.ConnectAndTakeDescriptor(unit.SocketPath()).has_value());
  ASSERT_TRUE(unit.WaitForConnected(true, 2s));
  constexpr int kLive = 3000;  // far more than the socket holds
  // Each call must succeed although nobody reads: what the socket cannot take waits inside the
  // unit.
  for (int i = 0; i < kLive; ++i) ASSERT_TRUE(unit.EmitLiveReport());
  ASSERT_TRUE(tool.Send(Command({0x04, 0x00, 0x81})));
  // Polls the received list, because WaitForReports would wait for the reply, which is stuck.
  for (int i = 0; i < 200 && unit.ReceivedReports().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(unit.ReceivedReports().size(), 1u) << "taken although the unit cannot send";
  EXPECT_EQ(unit.ReportsHandled(), 0u) << "its reply waits behind the live reports";
  // Proves that the socket did fill; had all 3000 gone out, the checks above would show nothing.
  EXPECT_LT(unit.CurrentConnection().sent, static_cast<std::uint64_t>(kLive));

  int live = 0;
  std::optional<Report> reply;
  while (!reply) {
    const auto r = tool.Receive(2s);
    ASSERT_TRUE(r.has_value()) << "after " << live << " live reports";
    if ((*r)[0] == kLiveReportId) ++live;
    else reply = r;
  }
  EXPECT_EQ(live, kLive) << "every live report, in order before the reply";
  EXPECT_EQ((*reply)[2], 0x08);
  // The reply can reach the tool before the unit counts the report, so the counts are read only
  // after this wait.
  ASSERT_TRUE(unit.WaitForReports(1, 2s));
  const ConnectionCounts counts = unit.CurrentConnection();
  EXPECT_EQ(counts.sent, static_cast<std::uint64_t>(kLive) + 1);
  EXPECT_EQ(counts.received, 1u);
}

TEST_F(VirtualUnitTest, ConnectionCountsStartAfreshWithEachConnection) {
  VirtualUnit unit(Options());
  ASSERT_TRUE(unit.Plug());
  {
    ToolClient tool;
    ASSERT_TRUE(tool.ConnectAndTakeDescriptor(unit.SocketPath()).has_value());
    ASSERT_TRUE(tool.Send(Command({0x04, 0x12, 0x10})));
    // Changes the mode and gets no reply, so two received reports go with one sent.
    ASSERT_TRUE(tool.Send(Command({0x0A, 0x01})));
    ASSERT_TRUE(unit.WaitForReports(2, 2s));
    EXPECT_EQ(unit.CurrentConnection().received, 2u);
    EXPECT_EQ(unit.CurrentConnection().sent, 1u) << "one reply; the descriptor does not count";
  }
  // The inner `tool` closed at the end of its scope; until the unit notices, a new connection
  // would be turned away as a second one.
  ASSERT_TRUE(unit.WaitForConnected(false, 2s));
  ToolClient again;
  ASSERT_TRUE(again.ConnectAndTakeDescriptor(unit.SocketPath()).has_value());
  ASSERT_TRUE(unit.WaitForConnected(true, 2s));
  EXPECT_EQ(unit.CurrentConnection().received, 0u);
  EXPECT_EQ(unit.CurrentConnection().sent, 0u);
  EXPECT_EQ(unit.ReportsHandled(), 2u) << "the unit's own count goes on";
}

TEST_F(VirtualUnitTest, OneToolAtATime) {
  VirtualUnit unit(Options());
  ASSERT_TRUE(unit.Plug());
  ToolClient first, second;
  ASSERT_TRUE(first.ConnectAndTakeDescriptor(unit.SocketPath()).has_value());
  ASSERT_TRUE(unit.WaitForConnected(true, 2s));
  // Connecting succeeds even here, because the kernel completes it from the listen queue before
  // the unit accepts. The refusal shows only as the connection being closed afterwards.
  ASSERT_TRUE(second.Connect(unit.SocketPath()));
  bool closed = false;
  EXPECT_FALSE(second.Receive(2s, &closed).has_value());
  EXPECT_TRUE(closed) << "the second connection is closed at once, without a descriptor";

  ASSERT_TRUE(first.Send(Command({0x04, 0x12, 0x10})));
  EXPECT_TRUE(first.ReceiveId(kMemoryReplyId, 2s).has_value()) << "the first tool is still served";
}

TEST_F(VirtualUnitTest, AcceptsAgainAfterTheToolLeaves) {
  VirtualUnit unit(Options());
  ASSERT_TRUE(unit.Plug());
  for (int round = 0; round < 3; ++round) {
    ToolClient tool;
    ASSERT_TRUE(tool.ConnectAndTakeDescriptor(unit.SocketPath()).has_value()) << "round " << round;
    ASSERT_TRUE(unit.WaitForConnected(true, 2s));
    tool.Close();
    // Without this wait the next round could connect while the unit still holds the old
    // connection.
    ASSERT_TRUE(unit.WaitForConnected(false, 2s));
  }
}

TEST_F(VirtualUnitTest, UnplugEndsTheConnectionAndPlugServesAgain) {
  VirtualUnit unit(Options());
  ASSERT_TRUE(unit.Plug());
  ToolClient tool;
  ASSERT_TRUE(tool.ConnectAndTakeDescriptor(unit.SocketPath()).has_value());
  ASSERT_TRUE(unit.WaitForConnected(true, 2s));
  // Unplug has finished the connection by the time it returns, so Connected and the socket path
  // are checked without waiting.
  unit.Unplug();
  bool closed = false;
  EXPECT_FALSE(tool.Receive(2s, &closed).has_value());
  EXPECT_TRUE(closed);
  EXPECT_FALSE(unit.Connected());
  EXPECT_FALSE(Exists(unit.SocketPath()));

  ASSERT_TRUE(unit.Plug());
  ToolClient again;
  EXPECT_TRUE(again.ConnectAndTakeDescriptor(unit.SocketPath()).has_value());
}

TEST_F(VirtualUnitTest, DestructorUnplugs) {
  std::string path;
  {
    VirtualUnit unit(Options());
    ASSERT_TRUE(unit.Plug());
    path = unit.SocketPath();
    // Declared after the unit and destroyed before it, so the unit goes down just after its tool
    // has left, still plugged in.
    ToolClient tool;
    ASSERT_TRUE(tool.ConnectAndTakeDescriptor(path).has_value());
  }
  EXPECT_FALSE(Exists(path));
}

TEST_F(VirtualUnitTest, MemoryFileSurvivesARestart) {
  UnitOptions o = Options();
  o.memoryFile = dir_.Path() + "/unit1.mem";
  {
    VirtualUnit unit(o);
    // The file is loaded or created in the constructor, so its errors and contents can be checked
    // before plugging in.
    ASSERT_EQ(unit.LastError(), "");
    EXPECT_EQ(unit.NonVolatile(), ErasedNonVolatile());
    ASSERT_TRUE(Exists(o.memoryFile)) << "created erased when missing";
    ASSERT_TRUE(unit.Plug());
    ToolClient tool;
    ASSERT_TRUE(tool.ConnectAndTakeDescriptor(unit.SocketPath()).has_value());
    // Eight bytes from 0x76 on, which puts 0xC8 at 0x78 and 0x28 at 0x7A. With the three bytes
    // before them they fill the 11 data bytes exactly.
    ASSERT_TRUE(tool.Send(Command({0x03, 0x76, 0x08, 0x01, 0x00, 0xC8, 0x3F, 0x28, 0, 0, 0})));
    ASSERT_TRUE(unit.WaitForReports(1, 2s));
    // Written by the time the report counts as handled.
    NonVolatileMemory onDisk{};
    ASSERT_EQ(LoadMemoryFile(o.memoryFile, onDisk), "");
    EXPECT_EQ(onDisk, unit.NonVolatile());
    EXPECT_EQ(onDisk[0x78], 0xC8);
  }
  // Built after the first unit is gone and never plugged in: the values checked here can only have
  // come from the file.
  VirtualUnit restarted(o);
  EXPECT_EQ(restarted.NonVolatile()[0x78], 0xC8);
  EXPECT_EQ(restarted.NonVolatile()[0x7A], 0x28);
}

TEST_F(VirtualUnitTest, BadMemoryFileStopsPlugging) {
  UnitOptions o = Options();
  o.memoryFile = dir_.Path() + "/short.mem";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // unit reads it.
  std::ofstream(o.memoryFile) << "too short";
  VirtualUnit unit(o);
  EXPECT_NE(unit.LastError(), "");
  EXPECT_FALSE(unit.Plug());
  EXPECT_FALSE(Exists(unit.SocketPath()));
}

TEST_F(VirtualUnitTest, SetNonVolatileWritesTheMemoryFile) {
  UnitOptions o = Options();
  o.memoryFile = dir_.Path() + "/unit1.mem";
  VirtualUnit unit(o);
  NonVolatileMemory nv = ErasedNonVolatile();
  nv[0x07] = 0x0B;
  unit.SetNonVolatile(nv);
  NonVolatileMemory onDisk{};
  ASSERT_EQ(LoadMemoryFile(o.memoryFile, onDisk), "");
  EXPECT_EQ(onDisk, nv);
}

TEST_F(VirtualUnitTest, StartsFromAPresetAndPokesAndKeepsThemInTheMemoryFile) {
  UnitOptions o = Options();
  o.variant = Variant::B699;
  o.memoryFile = dir_.Path() + "/unit1.mem";
  o.preset = "calibrated";
  // Poke addresses are the ones a tool uses: 0x8007 is byte 0x07 of the memory. Pokes go on after
  // the preset, so they win where both set a byte, and the file gets the result.
  o.pokes = {{0x8007, {0x5B}}, {0x8078, {0xC0}}};
  VirtualUnit unit(o);
  ASSERT_EQ(unit.LastError(), "");
  NonVolatileMemory expected = *PresetMemory("calibrated", Variant::B699);
  expected[0x07] = 0x5B;
  expected[0x78] = 0xC0;
  EXPECT_EQ(unit.NonVolatile(), expected);
  NonVolatileMemory onDisk{};
  ASSERT_EQ(LoadMemoryFile(o.memoryFile, onDisk), "");
  EXPECT_EQ(onDisk, expected);

  // What the tool reads back over the socket.
  ASSERT_TRUE(unit.Plug());
  ToolClient tool;
  ASSERT_TRUE(tool.ConnectAndTakeDescriptor(unit.SocketPath()).has_value());
  ASSERT_TRUE(tool.Send(Command({0x04, 0x03, 0x80})));
  const auto reply = tool.ReceiveId(kMemoryReplyId, 2s);
  ASSERT_TRUE(reply.has_value());
  // The reply to a read at 0x8003 carries memory from byte 4 on, so the poked 0x8007 is at byte 4
  // + 4 = 8, the last one compared.
  EXPECT_EQ(Report(reply->begin() + 2, reply->begin() + 9), (Report{0x0B, 0x00, 0x09, 0x48, 0xFD, 0x06, 0x5B}));
}

TEST_F(VirtualUnitTest, RefusesAnUnknownPresetAndAPokeOutsideTheWindow) {
  UnitOptions o = Options();
  o.preset = "factory";
  EXPECT_NE(VirtualUnit(o).LastError(), "");
  o.preset.clear();
  // Two bytes at 0x80FF: the first is the last one inside the window, the second would fall on
  // 0x8100. Such a poke is an error and is not quietly cut short.
  o.pokes = {{0x80FF, {0x00, 0x00}}};
  EXPECT_NE(VirtualUnit(o).LastError(), "");

  VirtualUnit unit(Options());
  EXPECT_FALSE(unit.LoadPreset("factory"));
  EXPECT_FALSE(unit.Poke({0x8100, {0x00}}));
  EXPECT_EQ(unit.NonVolatile(), ErasedNonVolatile());
}

TEST_F(VirtualUnitTest, LogShowsDecodedCommands) {
  VirtualUnit unit(Options());
  ASSERT_TRUE(unit.Plug());
  ToolClient tool;
  ASSERT_TRUE(tool.ConnectAndTakeDescriptor(unit.SocketPath()).has_value());
  std::uint64_t next = 0;
  // Reads past the lines from plugging in and connecting; `next` then marks where the commands'
  // lines begin.
  unit.LogSince(0, &next);
  ASSERT_TRUE(tool.Send(Command({0x04, 0x00, 0x81})));
  ASSERT_TRUE(tool.Send(Command({0x0A, 0x01}, 5)));  // too short a report: still handled, noted
  ASSERT_TRUE(unit.WaitForReports(2, 2s));
  const std::vector<std::string> lines = unit.LogSince(next, &next);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ReadMemory 0x8100"), std::string::npos) << lines[0];
  // 6 is the id and 5 data bytes, 12 the id and the 11 that the descriptor announces.
  EXPECT_NE(lines[1].find("SetCalibrationMode on (report of 6 bytes, expected 12)"), std::string::npos) << lines[1];
  EXPECT_TRUE(unit.LogSince(next, &next).empty());
}

TEST_F(VirtualUnitTest, OnChangeIsCalledAndCanBeRemoved) {
  VirtualUnit unit(Options());
  std::atomic<int> calls{0};
  unit.SetOnChange([&] { ++calls; });
  ASSERT_TRUE(unit.Plug());
  ToolClient tool;
  ASSERT_TRUE(tool.ConnectAndTakeDescriptor(unit.SocketPath()).has_value());
  ASSERT_TRUE(tool.Send(Command({0x0B})));
  ASSERT_TRUE(unit.WaitForReports(1, 2s));
  // The call for the command follows its count on the server thread.
  for (int i = 0; i < 200 && calls.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(calls.load(), 3) << "plug, connect, command";
  unit.SetOnChange(nullptr);
  // Taken after the callback is removed: once SetOnChange(nullptr) has returned no further call
  // may come, even for a command handled on the server thread.
  const int before = calls.load();
  ASSERT_TRUE(tool.Send(Command({0x0B})));
  ASSERT_TRUE(unit.WaitForReports(2, 2s));
  EXPECT_EQ(calls.load(), before);
}

// A display that answers a change by changing the unit again: from the operator's thread and
// from the server's, the callback runs with no lock held and every change is called for.
TEST_F(VirtualUnitTest, TheCallbackMayChangeTheUnit) {
  VirtualUnit unit(Options());
  ASSERT_TRUE(unit.Plug());
  std::atomic<int> calls{0};
  std::atomic<int> changesMade{0};
  // Set after plugging in, so the plug itself is not among the calls counted.
  unit.SetOnChange([&] {
    ++calls;
    if (changesMade.load() < 3) {  // each of these calls back in turn
      // Counted before the changes are made, so a callback that they set off sees the new number
      // and the chain ends after three rounds.
      ++changesMade;
      unit.SetLever(0.25 * changesMade.load());
      unit.Poke({0x8010, {static_cast<std::uint8_t>(changesMade.load())}});
      // Flood is already off, yet the call still counts as a change; the total of 12 below
      // includes it three times.
      unit.SetFault(Fault::Flood, false);
    }
  });
  ToolClient tool;  // stays connected until the callback is gone
  // Runs apart from the test thread, so that a deadlock shows as a timeout below and not as a test
  // that hangs.
  auto done = std::async(std::launch::async, [&] {
    unit.SetLever(0.1);  // on this thread, and on the server thread: a command handled
    if (!tool.ConnectAndTakeDescriptor(unit.SocketPath())) return false;
    if (!tool.Send(Command({0x0B}))) return false;
    return unit.WaitForReports(1, 2s);
  });
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "deadlocked: the callback runs with a lock of the unit held";
    std::_Exit(1);  // the stuck threads cannot be joined
  }
  EXPECT_TRUE(done.get());
  // The first SetLever, three callback rounds of three changes each, the connection and the
  // command: one call each. The command's call follows its count on the server thread.
  constexpr int kChanges = 1 + 3 * 3 + 2;
  for (int i = 0; i < 200 && calls.load() < kChanges; ++i) std::this_thread::sleep_for(10ms);
  // Removed before the total is read and before `tool` closes, so that the disconnect cannot add a
  // call.
  unit.SetOnChange(nullptr);
  EXPECT_EQ(calls.load(), kChanges) << "one call for every change, none lost";
  EXPECT_EQ(changesMade.load(), 3);
  EXPECT_EQ(unit.NonVolatile()[0x10], 3);
  // The last round sets 0.25 * 3, replacing the 0.1 of the first SetLever.
  EXPECT_DOUBLE_EQ(unit.Status().lever, 0.75);
}

// Many threads at once, for the sanitiser builds: the tool streams commands while the operator
// moves everything and a display polls.
TEST_F(VirtualUnitTest, ConcurrentUseIsSafe) {
  UnitOptions o = Options();
  o.reportsPerSecond = 1000;
  o.memoryFile = dir_.Path() + "/unit1.mem";
  VirtualUnit unit(o);
  std::atomic<int> changes{0};
  unit.SetOnChange([&] { ++changes; });  // called from the server and the operator thread alike
  ASSERT_TRUE(unit.Plug());
  ToolClient tool;
  ASSERT_TRUE(tool.ConnectAndTakeDescriptor(unit.SocketPath()).has_value());

  std::atomic<bool> done{false};
  std::thread operatorThread([&] {
    for (int i = 0; !done; ++i) {
      unit.SetLever((i % 100) / 100.0);
      // Runs through buttons 0, 1 and 2, pressing on even steps and releasing on odd ones; 3 and 2
      // share no factor, so each button gets both.
      unit.SetButton(static_cast<Button>(i % 3), i % 2 == 0);
      unit.SetHandbrakeMode(i % 7 == 0);
      unit.EmitLiveReport();
      std::this_thread::yield();
    }
  });
  std::thread displayThread([&] {
    std::uint64_t next = 0;
    while (!done) {
      (void)unit.Status();
      (void)unit.NonVolatile();
      (void)unit.LogSince(next, &next);
      std::this_thread::yield();
    }
  });
  constexpr int kCommands = 200;
  std::thread reader([&] {  // keeps the unit's sends flowing
    while (!done) tool.Receive(10ms);
  });
  bool sent = true;
  for (int i = 0; i < kCommands && sent; ++i)
    sent = tool.Send(Command({0x03, static_cast<std::uint8_t>(i), 0x01, static_cast<std::uint8_t>(i)}));
  const bool all = sent && unit.WaitForReports(kCommands, 10s);
  done = true;
  // The threads are joined before the ASSERT below: a failed one returns from the test, and
  // destroying a thread that is still joinable ends the process.
  operatorThread.join();
  displayThread.join();
  reader.join();
  ASSERT_TRUE(all);
  // Command i wrote the value i to address i; 200 commands stay below 256, so both fit in one byte
  // and no write overlaps another.
  for (int i = 0; i < kCommands; ++i) EXPECT_EQ(unit.NonVolatile()[static_cast<std::size_t>(i)], i);
  // `changes` is destroyed before `unit`, so unplugging here ends the connection while the counter
  // that the callback uses still exists.
  unit.Unplug();
}

}  // namespace
}  // namespace vunit

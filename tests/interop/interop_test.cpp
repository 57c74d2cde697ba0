// The dialog on the headless back end against a unit program written separately, in Python, from
// the protocol alone: if the tool only worked with the unit that grew up beside it, this fails.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/zelvane_dlg.h"
#include "platform/headless/headless_host.h"
#include "tests/support/device_test_helpers.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFFu);
  return text;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class InteropTest : public ::testing::Test {
 protected:
  InteropTest()
      : unitsDir(root.Path() + "/units"),
        logPath(root.Path() + "/received.log"),
        socketPath(unitsDir + "/" + Hex4(kVendorId) + "-" + Hex4(kProductId) + "-independent.sock"),
        host(OptionsForUnitsIn(unitsDir)) {
    platform::SetUnitDescriptorWait(std::chrono::milliseconds(1000));  // a Python unit on a busy machine
  }

  ~InteropTest() override {
    dlg.reset();  // its threads end before the unit goes
    StopUnit();
  }

  void SetUp() override {
    // The tool skips a units directory that others can reach.
    ASSERT_EQ(::mkdir(unitsDir.c_str(), 0700), 0);
    const std::vector<std::string> args{
        HBCAL_INTEROP_PYTHON, HBCAL_INTEROP_UNIT,      "--dir",   unitsDir,      "--vendor", "0x" + Hex4(kVendorId),
        "--product",          "0x" + Hex4(kProductId), "--label", "independent", "--log",    logPath};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&unitPid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(socketPath) || UnitExited(); }));
    ASSERT_FALSE(UnitExited()) << "the unit program ended before publishing its socket";
  }

  bool UnitExited() {
    if (unitPid <= 0) return true;
    const pid_t r = ::waitpid(unitPid, &unitStatus, WNOHANG);
    if (r == unitPid) unitPid = -1;
    return r != 0;
  }

  // SIGTERM, then a bounded wait for the exit; false when it had to be killed.
  bool StopUnit() {
    if (unitPid <= 0) return true;
    ::kill(unitPid, SIGTERM);
    if (WaitFor([&] { return UnitExited(); })) return true;
    ::kill(unitPid, SIGKILL);
    ::waitpid(unitPid, &unitStatus, 0);
    unitPid = -1;
    return false;
  }

  // Whole lines only: a read may catch the unit between writing a line and its newline.
  std::vector<Bytes> Logged() const {
    std::ifstream in(logPath);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> reports;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::istringstream fields(text.substr(start, end - start));
      Bytes report;
      std::string byte;
      while (fields >> byte) report.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
      reports.push_back(report);
    }
    return reports;
  }
  bool LoggedAtLeast(std::size_t n) const { return Logged().size() >= n; }

  bool AllEnabled(bool enabled) const { return AllDeviceControlsEnabled(host, enabled); }

  TempDir root;
  std::string unitsDir;
  std::string logPath;
  std::string socketPath;
  pid_t unitPid = -1;
  int unitStatus = 0;
  platform::HeadlessHost host;
  std::unique_ptr<CZelvaneDlg> dlg = std::make_unique<CZelvaneDlg>();
};

TEST_F(InteropTest, TheIndependentUnitIsFoundInitialisedAndLetGo) {
  dlg->Create(host);
  ASSERT_TRUE(dlg->m_bDeviceFound);
  EXPECT_EQ(dlg->m_szDevicePath, std::filesystem::path(socketPath).wstring());
  EXPECT_EQ(host.GetCheck(IDC_STEP_CALIB_SEQUENTIAL), platform::BST_CHECKED);
  EXPECT_TRUE(host.IsWindowEnabled(IDC_STEP_TEST_HANDBRAKE));

  ASSERT_TRUE(WaitFor([&] { return LoggedAtLeast(1); })) << "the boot id read never reached the unit";
  EXPECT_EQ(Logged().front(), Report({1, 0x04, 0x00, 0x81}));

  // The dialog only looks at the input ring from its poll, and its clock is ours to move. Moving
  // it only while a report waits keeps the post-connect initialisation, which must see the boot
  // id, from running first however slowly the unit answers.
  ASSERT_TRUE(WaitFor([&] {
    if (dlg->m_wBootPID == kBootPidB699) return true;
    if (dlg->m_nInWrite.load() != dlg->m_nInRead.load()) host.RunFor(5);
    return false;
  })) << "the boot id reply was not taken in; m_wBootPID = "
      << dlg->m_wBootPID;
  ASSERT_TRUE(host.TimerActive(kTimerPostConnect));

  host.RunFor(1600);
  EXPECT_FALSE(host.TimerActive(kTimerPostConnect));
  // Calibrate Sequential is entered at the connection, before the board is known, and again
  // after the post-connect reads, with the 0xB699 board's intensity command and addresses.
  const std::vector<Bytes> expected{
      Report({1, 0x04, 0x00, 0x81}), Report({1, 0x08, 0x2D, 0x01, 0x43}),
      Report({1, 0x0A, 0x01}),       Report({1, 0x04, 0x74, 0x80}),
      Report({1, 0x04, 0x6A, 0x80}), Report({1, 0x04, 0x76, 0x80}),
      Report({1, 0x04, 0x7E, 0x80}), Report({1, 0x0A, 0x00}),
      Report({1, 0x04, 0x6B, 0x80}), Report({1, 0x04, 0x12, 0x10}),
      Report({1, 0x04, 0x03, 0x80}), Report({1, 0x04, 0x76, 0x80}),
      Report({1, 0x04, 0x7E, 0x80}), Report({1, 0x04, 0x67, 0x80}),
      Report({1, 0x04, 0x68, 0x80}), Report({1, 0x08, 0x2A, 0x01, 0x3F}),
      Report({1, 0x0C, 0xFE, 0xFE}), Report({1, 0x0A, 0x01}),
      Report({1, 0x04, 0x67, 0x80}), Report({1, 0x04, 0x68, 0x80}),
      Report({1, 0x04, 0x76, 0x80}), Report({1, 0x04, 0x7E, 0x80}),
  };
  // The dialog's sleeps are virtual, so its commands are still in flight in real time.
  ASSERT_TRUE(WaitFor([&] { return LoggedAtLeast(expected.size()); })) << Logged().size() << " reports logged";
  const std::vector<Bytes> logged = Logged();
  EXPECT_EQ(std::vector<Bytes>(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);

  // What the tool makes of the unit's replies shows in its trace of every memory reply: the tags
  // must lead back to the addresses read, the non-volatile block without its high byte.
  const std::wstring erased = L" 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF\n";
  const std::vector<std::wstring> expectedReplies{
      L"0x02 0x08 0x08 0x81 0x99 0xB6 0x00 0x00 0x00 0x00 0x00 0x00\n",
      L"0x02 0x08 0x7C 0x00" + erased,
      L"0x02 0x08 0x72 0x00" + erased,
      L"0x02 0x08 0x7E 0x00" + erased,
      L"0x02 0x08 0x86 0x00" + erased,
      L"0x02 0x08 0x73 0x00" + erased,
      L"0x02 0x08 0x1A 0x10 0x03 0x01 0x00 0x00 0x00 0x00 0x00 0x00\n",
      L"0x02 0x08 0x0B 0x00" + erased,
      L"0x02 0x08 0x7E 0x00" + erased,
      L"0x02 0x08 0x86 0x00" + erased,
      L"0x02 0x08 0x6F 0x00" + erased,
      L"0x02 0x08 0x70 0x00" + erased,
      L"0x02 0x08 0x6F 0x00" + erased,
      L"0x02 0x08 0x70 0x00" + erased,
      L"0x02 0x08 0x7E 0x00" + erased,
      L"0x02 0x08 0x86 0x00" + erased,
  };
  const auto replyTraces = [&] {
    std::vector<std::wstring> replies;
    for (const auto& line : host.Traces())
      if (line.starts_with(L"0x02 ")) replies.push_back(line);
    return replies;
  };
  ASSERT_TRUE(WaitFor([&] {
    if (replyTraces().size() >= expectedReplies.size()) return true;
    host.RunFor(5);
    return false;
  })) << replyTraces().size()
      << " replies taken in";
  EXPECT_EQ(replyTraces(), expectedReplies);

  ASSERT_TRUE(StopUnit()) << "the unit ignored SIGTERM";
  EXPECT_TRUE(WIFEXITED(unitStatus) && WEXITSTATUS(unitStatus) == 0) << "unit status " << unitStatus;
  EXPECT_FALSE(std::filesystem::exists(socketPath)) << "the unit left its socket behind";
  host.BroadcastDeviceChange();
  host.RunFor(500);
  EXPECT_FALSE(dlg->m_bDeviceFound);
  EXPECT_TRUE(AllEnabled(false));
}

}  // namespace

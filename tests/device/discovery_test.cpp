// Discovery with units that cannot be opened, and the post-connect timer over a short connection,
// on the headless back end with in-process units.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "tests/support/permissions_bind.h"
#include "tests/support/unit_fixture.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// What sits at a unit's path that cannot be opened.
enum class Bad {
  Stale,      // a socket file left behind by a unit that ended: nobody listens
  HangsUp,    // accepts, then closes before its descriptor
  Malformed,  // sends a descriptor that does not parse
  Short,      // reports too short for the tool, as a device's other interface may have
  Silent,     // listens but never accepts, so never sends a descriptor
  Forbidden,  // a socket this user may not connect to, as a hidraw node without a udev rule
};

const char* Name(Bad bad) {
  switch (bad) {
    case Bad::Stale:
      return "Stale";
    case Bad::HangsUp:
      return "HangsUp";
    case Bad::Malformed:
      return "Malformed";
    case Bad::Short:
      return "Short";
    case Bad::Silent:
      return "Silent";
    case Bad::Forbidden:
      return "Forbidden";
  }
  return "?";
}

// A socket at path that answers every connection the way `bad` says, counting the connections it
// accepted.
class BadUnit {
 public:
  BadUnit(const std::string& path, Bad bad) : path_(path) {
    if (bad == Bad::Stale) {
      made_ = MakeStaleSocket(path);
      return;
    }
    listener_ = BindSocketFile(path, /*listen=*/true);
    made_ = listener_ >= 0;
    if (!made_ || bad == Bad::Silent) return;
    if (bad == Bad::Forbidden) {
      made_ = ::chmod(path.c_str(), 0) == 0;
      return;
    }
    std::vector<std::uint8_t> greeting;
    if (bad == Bad::Malformed) greeting = {0x75, 0x08, 0xB4};
    // Vendor page, report id 1: 63 bytes in, 7 bytes out.
    if (bad == Bad::Short)
      greeting = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75,
                  0x08, 0x95, 0x3F, 0x81, 0x02, 0x95, 0x07, 0x91, 0x02, 0xC0};
    server_ = std::thread([this, greeting] {
      for (;;) {
        const int conn = ::accept(listener_, nullptr, nullptr);
        if (conn < 0) return;  // shut down
        ++accepted_;           // before the tool can see an answer
        if (!greeting.empty()) ::send(conn, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        ::close(conn);
      }
    });
  }
  ~BadUnit() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    if (server_.joinable()) server_.join();
    if (listener_ >= 0) ::close(listener_);
    ::unlink(path_.c_str());
  }
  bool Made() const { return made_; }
  int Accepted() const { return accepted_.load(); }

 private:
  const std::string path_;
  int listener_ = -1;
  bool made_ = false;
  std::atomic<int> accepted_{0};
  std::thread server_;
};

class DiscoveryTest : public UnitFixture {
 protected:
  std::wstring PathOf(const vunit::VirtualUnit& unit) const {
    return std::filesystem::path(unit.SocketPath()).wstring();
  }
  std::string UnitPath(const std::string& label) const {
    char ids[16];
    std::snprintf(ids, sizeof ids, "/%04x-b695-", kVendorId);
    return unitsDir + ids + label + ".sock";
  }
  int TracesAbout(const std::string& path) const {
    const std::wstring prefix = L"Cannot open " + std::filesystem::path(path).wstring() + L":";
    return static_cast<int>(std::count_if(host.Traces().begin(), host.Traces().end(),
                                          [&](const std::wstring& line) { return line.rfind(prefix, 0) == 0; }));
  }
  void RunUntil(std::uint32_t time) {
    if (time > host.timeGetTime()) host.RunFor(time - host.timeGetTime());
  }
};

enum class Order { BadFirst, GoodFirst };
enum class Moment { AtStart, AfterNotification };
using Row = std::tuple<Bad, Order, Moment>;

void PrintTo(Bad bad, std::ostream* out) { *out << Name(bad); }
void PrintTo(Order order, std::ostream* out) { *out << (order == Order::BadFirst ? "bad first" : "good first"); }
void PrintTo(Moment moment, std::ostream* out) {
  *out << (moment == Moment::AtStart ? "at start" : "after a notification");
}

std::string RowName(const Row& row) {
  return std::string(Name(std::get<Bad>(row))) +
         (std::get<Order>(row) == Order::BadFirst ? "_BadFirst" : "_GoodFirst") +
         (std::get<Moment>(row) == Moment::AtStart ? "_AtStart" : "_AfterNotification");
}

class SkipUnopenableTest : public DiscoveryTest, public ::testing::WithParamInterface<Row> {};

// A unit that cannot be opened never keeps the tool from the first listed unit that opens, whether
// both are there at start or the one that cannot be opened is a unit the tool was connected to and
// whose program ended. Each check tries it at most once, and the trace tells it once.
TEST_P(SkipUnopenableTest, TheFirstListedUnitThatOpensIsConnected) {
  const auto [bad, order, moment] = GetParam();
  std::optional<PermissionsBind> bind;
  if (bad == Bad::Forbidden) {
    ASSERT_TRUE(bind.emplace().Holds());
  }
  const std::string badLabel = order == Order::BadFirst ? "aaa" : "zzz";  // "live" sorts between
  const std::string badPath = UnitPath(badLabel);
  std::unique_ptr<BadUnit> badUnit;
  vunit::VirtualUnit* good = nullptr;

  if (moment == Moment::AtStart) {
    std::filesystem::create_directories(unitsDir);
    std::filesystem::permissions(unitsDir, std::filesystem::perms::owner_all);
    badUnit = std::make_unique<BadUnit>(badPath, bad);
    ASSERT_TRUE(badUnit->Made());
    good = &AddUnit("live");
    Start();
  } else {
    // Connected to a unit at the bad path; its program ends and leaves the bad thing there.
    auto& first = AddUnit(badLabel);
    Start();
    host.RunFor(2000);
    ASSERT_EQ(dlg->m_szDevicePath, PathOf(first));
    UnplugUnit(first);
    badUnit = std::make_unique<BadUnit>(badPath, bad);
    ASSERT_TRUE(badUnit->Made());
    host.RunFor(500);
    ASSERT_FALSE(dlg->m_bDeviceFound);
    EXPECT_EQ(TracesAbout(badPath), 1);
    const int attempts = badUnit->Accepted();
    host.RunFor(3000);
    EXPECT_EQ(badUnit->Accepted(), attempts) << "no check, no new attempt";

    good = &AddUnit("live");
    host.BroadcastDeviceChange();
    host.RunFor(500);
  }

  EXPECT_TRUE(dlg->m_bDeviceFound);
  EXPECT_EQ(dlg->m_szDevicePath, PathOf(*good));
  EXPECT_TRUE(good->WaitForConnected(true, 3s));
  EXPECT_TRUE(ConnectedControlsEnabled(host));
  EXPECT_EQ(InputDevice::LiveCount(), 1);
  const bool tried = order == Order::BadFirst || moment == Moment::AfterNotification;
  EXPECT_EQ(TracesAbout(badPath), tried ? 1 : 0);

  // Later checks keep the connection and try nothing.
  const int attempts = badUnit->Accepted();
  host.BroadcastDeviceChange();
  host.RunFor(500);
  EXPECT_EQ(dlg->m_szDevicePath, PathOf(*good));
  EXPECT_TRUE(good->Connected());
  EXPECT_EQ(badUnit->Accepted(), attempts);
  EXPECT_EQ(TracesAbout(badPath), tried ? 1 : 0);
  EXPECT_EQ(InputDevice::LiveCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Listings, SkipUnopenableTest,
                         ::testing::Combine(::testing::Values(Bad::Stale, Bad::HangsUp, Bad::Malformed, Bad::Short,
                                                              Bad::Silent, Bad::Forbidden),
                                            ::testing::Values(Order::BadFirst, Order::GoodFirst),
                                            ::testing::Values(Moment::AtStart, Moment::AfterNotification)),
                         [](const ::testing::TestParamInfo<Row>& info) { return RowName(info.param); });

// The unit is pulled 0.3 s after the connection has entered its step and put back 0.9 s later,
// both before timer 7 is due: the post-connect initialisation of the first connection never
// runs, and the second connection's runs 1600 ms after it.
TEST_F(DiscoveryTest, PullingAUnitEndsItsPostConnectTimer) {
  auto& unit = AddUnit();
  Start();
  const std::uint32_t start = host.timeGetTime();
  ASSERT_TRUE(dlg->m_bDeviceFound);
  ASSERT_GT(host.TimerDue(kTimerPostConnect), start + 800) << "still pending when the unit goes";
  RunUntil(start + 300);
  UnplugUnit(unit);
  RunUntil(start + 1200);
  ASSERT_FALSE(dlg->m_bDeviceFound);
  EXPECT_FALSE(host.TimerActive(kTimerPostConnect));
  const std::int32_t queued = dlg->m_nOutWrite.load();

  unit.ClearReceivedReports();
  ASSERT_TRUE(unit.Plug());
  host.BroadcastDeviceChange();
  const std::uint32_t check = host.TimerDue(kTimerConnectionCheck);
  RunUntil(check - 1);
  EXPECT_EQ(dlg->m_nOutWrite.load(), queued) << "nothing queued with no unit to take it";
  RunUntil(check);
  ASSERT_TRUE(dlg->m_bDeviceFound);
  EXPECT_EQ(unit.ReceivedReports().front(), Report({1, 0x04, 0x00, 0x81})) << "the boot id read comes first";

  const std::uint32_t due = host.TimerDue(kTimerPostConnect);
  EXPECT_EQ(host.TimerPeriod(kTimerPostConnect), 1600u);
  const Bytes firmwareRead = Report({1, 0x04, 0x12, 0x10});  // the post-connect initialisation's
  auto sent = [&] {
    const auto received = unit.ReceivedReports();
    return std::find(received.begin(), received.end(), firmwareRead) != received.end();
  };
  RunUntil(due - 1);
  EXPECT_FALSE(sent());
  RunUntil(due);
  EXPECT_TRUE(sent());
}

}  // namespace

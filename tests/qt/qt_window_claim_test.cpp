// One window per user and display: a second start finds the first's claim, brings its window to the
// front (here: out of its minimised state) and opens none of its own. The claim's lock is per open
// file, so a second claim in this process meets it as a second process would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QtTest/QTest>
#include <QtWidgets/QWidget>
#include <memory>
#include <string>

#include "platform/qt/qt_dialog_host.h"
#include "platform/window_backend.h"
#include "stand_in_dialog.h"

namespace {

using platform::QtDialogHost;
using platform::QtHostOptions;

TEST(QtWindowClaim, ASecondStartRaisesTheFirstWindowAndOpensNone) {
  QtDialogHost first(QtHostOptions{"", false, false, false});
  std::string refusal;
  const auto claim = platform::ClaimWindow(first, refusal);
  ASSERT_NE(claim, nullptr) << refusal;
  EXPECT_TRUE(refusal.empty());
  StandInDialog dialog;
  dialog.Create(first);
  first.Show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(first.Window()));
  first.Window()->showMinimized();
  ASSERT_TRUE(first.Window()->isMinimized());

  QtDialogHost second(QtHostOptions{"", false, false, false});
  std::string secondRefusal;
  EXPECT_EQ(platform::ClaimWindow(second, secondRefusal), nullptr);
  EXPECT_EQ(secondRefusal, "already running on this display (pid " + std::to_string(::getpid()) +
                               "); its window has been brought to the front");
  EXPECT_EQ(secondRefusal.find('\n'), std::string::npos);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !first.Window()->isMinimized(); }, 3000));
  EXPECT_TRUE(first.Window()->isVisible());
  EXPECT_EQ(second.Window(), nullptr) << "the second start made no window";
}

// Once the first has ended, the next start is the first again.
TEST(QtWindowClaim, TheClaimEndsWithItsHolder) {
  QtDialogHost host(QtHostOptions{"", false, false, false});
  std::string refusal;
  auto claim = platform::ClaimWindow(host, refusal);
  ASSERT_NE(claim, nullptr);
  claim.reset();
  claim = platform::ClaimWindow(host, refusal);
  EXPECT_NE(claim, nullptr) << refusal;
}

}  // namespace

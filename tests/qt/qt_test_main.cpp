// Shared main of the Qt tests: no display needed, and a runtime directory of the test's own so that
// no unit of a real session is seen and nothing is left behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QtCore/QtGlobal>
#include <QtWidgets/QApplication>
#include <filesystem>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

  std::string runtimeDir = (std::filesystem::temp_directory_path() / "hbcal-qt-test-XXXXXX").string();
  if (::mkdtemp(runtimeDir.data()) == nullptr) return 2;
  qputenv("XDG_RUNTIME_DIR", runtimeDir.c_str());

  int result = 0;
  {
#if HBCAL_QT_TEST_MAKES_APP
    QApplication app(argc, argv);
    result = RUN_ALL_TESTS();
#else
    // The test makes its application the way the program does, through CreateWindowHost.
    result = RUN_ALL_TESTS();
#endif
  }
  std::error_code ignored;
  std::filesystem::remove_all(runtimeDir, ignored);
  return result;
}

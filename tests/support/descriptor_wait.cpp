// Linked into the test programs that open units: the units run on threads of the test process, and
// under a sanitizer or beside other builds a unit's thread may not be scheduled within the
// window's 100 ms. What these tests check does not depend on that wait; the test of the bound
// itself sets it back.
#include <gtest/gtest.h>

#include "platform/hid/hid_device.h"

namespace {
class DescriptorWait : public ::testing::Environment {
 public:
  void SetUp() override { platform::SetUnitDescriptorWait(std::chrono::milliseconds(1000)); }
};
const ::testing::Environment* const kDescriptorWait = ::testing::AddGlobalTestEnvironment(new DescriptorWait);
}  // namespace

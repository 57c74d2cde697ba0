#pragma once
// The numbered steps as the operator sees them: which step radios are shown, which enabled, and
// how they are numbered. One layout is built into the tool (HBCAL_STEP_LAYOUT at configure time).
#include <array>
#include <cstdint>

struct StepRow {
  int radio;
  std::uint8_t visible;
  std::uint8_t enabled;
  const wchar_t* label;
};
using StepLayout = std::array<StepRow, 5>;  // in step order

enum class StepLayoutId { Full, CheckAndTest, Calibration };

const StepLayout& StepLayoutFor(StepLayoutId id);
// The name the build chooses it by: "calibration", "check-and-test" or "full".
const char* StepLayoutName(StepLayoutId id);

#ifndef HBCAL_STEP_LAYOUT
#define HBCAL_STEP_LAYOUT Calibration
#endif
inline constexpr StepLayoutId kStepLayoutInForce = StepLayoutId::HBCAL_STEP_LAYOUT;

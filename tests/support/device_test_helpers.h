#pragma once
// What tests of the dialog against units share: temporary units directories, the reports as the
// unit receives them, and the controls a connection enables.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/headless/headless_host.h"
#include "tests/support/scratch_files.h"

using Bytes = std::vector<std::uint8_t>;

// An output report as a unit with 12-byte reports receives it: the given head, then zeros.
inline Bytes Report(std::initializer_list<std::uint8_t> head) {
  Bytes r(12, 0);
  std::copy(head.begin(), head.end(), r.begin());
  return r;
}

// Enabled while a unit is connected, disabled otherwise.
inline const std::vector<int> kDeviceControls{1006, 1007, 1008, 1009, 1010, 1003, 1004, 1005, 1011, 1012, 1013,
                                              1014, 1015, 1016, 1017, 1018, 1019, 1020, 1000, 1021, 1022, 1023};

inline bool AllDeviceControlsEnabled(const platform::HeadlessHost& host, bool enabled) {
  return std::all_of(kDeviceControls.begin(), kDeviceControls.end(),
                     [&](int id) { return host.IsWindowEnabled(id) == enabled; });
}

// Connected: every device control enabled but the serial number box, which only the serial number
// step enables; NEXT / SAVE waits for the unit to report the mode its step needs, so it is left out.
inline bool ConnectedControlsEnabled(const platform::HeadlessHost& host) {
  return std::all_of(kDeviceControls.begin(), kDeviceControls.end(),
                     [&](int id) { return id == 1021 || host.IsWindowEnabled(id) == (id != 1000); });
}

// A headless window that finds units in unitsDir only.
inline platform::HeadlessOptions OptionsForUnitsIn(const std::string& unitsDir) {
  platform::HeadlessOptions options;
  options.directory.useHidraw = false;
  options.directory.useUnitsDir = true;
  options.directory.unitsDir = unitsDir;
  return options;
}

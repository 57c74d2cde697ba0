// The virtual unit takes whatever output reports a tool sends it, of any length and content, and
// answers with reports of its own length; its live report after them stays well-formed.
//
// Input: board (bit 0: the 0xB699 board), input data bytes above the least, lever travel in
// 255ths, buttons and mode switch (bits 0-2 pressed, bit 3 forced "(!)", bit 4 handbrake mode);
// then output reports, each a length byte and that many bytes.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "vunit/firmware_model.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

void CheckInputReport(const vunit::Report& r, const vunit::FirmwareModel& unit, std::uint8_t id) {
  Require(r.size() == static_cast<std::size_t>(unit.InputDataBytes()) + 1 && r[0] == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const auto variant = in.Byte() & 1 ? vunit::Variant::B699 : vunit::Variant::Standard;
  vunit::FirmwareModel unit(variant, vunit::kMinDataBytes + in.Byte());
  unit.SetLever(in.Byte() / 255.0);
  const std::uint8_t physical = in.Byte();
  for (int i = 0; i < vunit::kButtonCount; ++i) unit.SetButton(static_cast<vunit::Button>(i), physical >> i & 1);
  unit.ForceButton(vunit::Button::Alarm, physical & 0x08);
  unit.SetHandbrakeMode(physical & 0x10);

  while (!in.Empty()) {
    const std::span<const std::uint8_t> taken = in.Take(in.Byte());
    const std::vector<std::uint8_t> report(taken.begin(), taken.end());  // exact: reading past it is caught
    std::string log;
    const std::optional<vunit::Report> reply = unit.HandleOutputReport(report, &log);
    Require(!log.empty());
    if (reply) CheckInputReport(*reply, unit, vunit::kMemoryReplyId);
  }
  const vunit::Report live = unit.LiveReport();
  CheckInputReport(live, unit, vunit::kLiveReportId);
  Require(live[11] == unit.IntensityInForce() && (live[1] & 0xF8) == 0);
  return 0;
}

#pragma once
// An opened HID device, hidraw node or virtual unit alike: its report lengths and one transfer at
// a time per direction. The transport's read thread and write thread each use one direction.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/hid/event.h"

namespace platform {

// Report lengths as the transport uses them: each counts the report id byte.
struct HIDP_CAPS {
  std::uint16_t InputReportByteLength = 0;
  std::uint16_t OutputReportByteLength = 0;
};

enum class IoStatus {
  Completed,   // one whole report moved (a shorter one is zero-padded by the caller's buffer)
  Stopped,     // the stop event was set before the transfer completed; nothing was moved
  Failed,      // the transfer failed; the device may still be there
  DeviceGone,  // the device has been unplugged or closed
};

// What one ReadBatch did: reports 0 .. taken - 1 completed. status is Completed when the batch
// ended because no further report was waiting or the buffers ran out; otherwise it says what ended
// it: Failed or DeviceGone was the transfer into buffer taken (which holds nothing), Stopped
// means stop was set while waiting for the first report.
struct BatchRead {
  std::size_t taken = 0;
  IoStatus status = IoStatus::Completed;
};

class HidDevice {
 public:
  virtual ~HidDevice() = default;

  const HIDP_CAPS& Caps() const { return caps_; }

  // Waits for one input report and copies at most len bytes of it into buf; a completed read
  // stores in *received how many bytes of buf the report filled. Returns Stopped as soon as stop is
  // set while waiting; a transfer that returns has nothing left pending.
  virtual IoStatus Read(std::uint8_t* buf, std::size_t len, const Event& stop, std::size_t* received = nullptr) = 0;
  // Waits as Read does for one input report, then takes every further one already waiting without
  // waiting again, one per buffer, in the order the device gave them, until none is left or the
  // buffers run out; received[i] is how many bytes of bufs[i] report i filled. A device that can
  // only take one report at a time takes one.
  virtual BatchRead ReadBatch(std::span<std::uint8_t* const> bufs, std::size_t len, const Event& stop,
                              std::span<std::size_t> received);
  // Waits up to ms without taking input: returns early when stop is set, the device is closed or,
  // where the device can tell without waking for each report, it has gone. Reports that arrive
  // meanwhile wait in the system for the next read. A device that cannot wait like that returns
  // at once.
  virtual void Pause(int ms, const Event& stop);
  // Sends one output report of len bytes, byte 0 the report id; Stopped as for Read.
  virtual IoStatus Write(const std::uint8_t* buf, std::size_t len, const Event& stop) = 0;
  // Any thread: every transfer in progress and every later one fails at once (DeviceGone). The
  // descriptor itself is released by the destructor, once no thread uses the device.
  virtual void Close() = 0;

 protected:
  HIDP_CAPS caps_;
};

struct HidOpenResult {
  std::unique_ptr<HidDevice> device;  // null on failure
  std::wstring error;                 // why, for the trace
  int errorNumber = 0;                // errno when opening or connecting failed, else 0
};

// How long opening a virtual unit's socket waits for its report descriptor: 100 ms, since the wait
// holds the window. Tests that run units in-process on a busy machine (a sanitizer build, other
// builds beside) allow more; their clock is not the window's.
void SetUnitDescriptorWait(std::chrono::milliseconds wait);

// Opens a device path as discovery reports it: a hidraw node or a virtual unit's socket. Report
// lengths come from the device's report descriptor; whether they suit the caller is its own test.
HidOpenResult OpenHidDevice(const std::wstring& path);

}  // namespace platform

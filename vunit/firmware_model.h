#pragma once
// The accessory's firmware as the virtual unit models it: memory, commands, lever sensor, buttons
// and the live report. Pure state and arithmetic, no I/O and no locking: VirtualUnit serialises
// access and moves the bytes. README.md describes the model in prose.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vunit {

enum class Variant {
  Standard,  // boot product id 0xB695: intensity codes from the table, register 0x2D
  B699,      // boot product id 0xB699: raw intensity 0..254, command 0x0C
};
const char* VariantName(Variant variant);  // "standard" / "b699"
std::uint16_t BootProductId(Variant variant);

// The buttons in the order of their bits in live report byte 1.
enum class Button { Minus = 0, Plus = 1, Alarm = 2 };
inline constexpr int kButtonCount = 3;
const char* ButtonName(Button button);  // "-", "+", "(!)"

using Report = std::vector<std::uint8_t>;

// The non-volatile window 0x8000-0x80FF; an erased byte reads 0xFF.
inline constexpr std::uint16_t kNonVolatileBase = 0x8000;
inline constexpr std::size_t kNonVolatileSize = 256;
using NonVolatileMemory = std::array<std::uint8_t, kNonVolatileSize>;
NonVolatileMemory ErasedNonVolatile();

// Addresses the model gives a meaning to (the rest of the window is plain storage).
namespace addr {
inline constexpr std::uint16_t kBootProductId = 0x8100;  // 2 bytes, little-endian
inline constexpr std::uint16_t kFirmwareMinor = 0x1012;
inline constexpr std::uint16_t kFirmwareMajor = 0x1013;
inline constexpr std::uint16_t kSequentialIntensity = 0x806A;      // standard board
inline constexpr std::uint16_t kHandbrakeIntensity = 0x8074;       // standard board
inline constexpr std::uint16_t kSequentialIntensityB699 = 0x8068;  // 0xB699 board
inline constexpr std::uint16_t kHandbrakeIntensityB699 = 0x8067;   // 0xB699 board
inline constexpr std::uint16_t kHandbrakeRecord = 0x8076;          // 8 bytes
inline constexpr std::uint16_t kUpThreshold = 0x807E;
inline constexpr std::uint16_t kDownThreshold = 0x807F;
// Stored by the tool, plain storage to the firmware; named for displays.
inline constexpr std::uint16_t kSerialNumber = 0x8003;  // 4 bytes
inline constexpr std::uint16_t kProductionFlags = 0x8007;
inline constexpr std::uint16_t kSequentialMarker = 0x8069;
inline constexpr std::uint16_t kHandbrakeMarker = 0x8071;
}  // namespace addr

// What the bytes of the window hold, for displays: a field of `length` bytes from `address`.
struct MemoryField {
  std::uint16_t address;
  std::uint8_t length;
  const char* name;
};
// The fields, a part before the whole where they overlap (the handbrake record's bytes).
std::span<const MemoryField> MemoryFields();
// The name of the first field holding the byte at address; nullptr when none does.
const char* MemoryFieldName(std::uint16_t address);

inline constexpr std::uint8_t kFirmwareMajor = 2;
inline constexpr std::uint8_t kFirmwareMinor = 12;

// Report ids and command codes of the report protocol.
inline constexpr std::uint8_t kLiveReportId = 0x01;
inline constexpr std::uint8_t kMemoryReplyId = 0x02;
inline constexpr std::uint8_t kCommandReportId = 0x01;
namespace cmd {
inline constexpr std::uint8_t kWriteMemory = 0x03;
inline constexpr std::uint8_t kReadMemory = 0x04;
inline constexpr std::uint8_t kSetSensorRegister = 0x08;
inline constexpr std::uint8_t kSetCalibrationMode = 0x0A;
inline constexpr std::uint8_t kFinishCalibration = 0x0B;
inline constexpr std::uint8_t kSetIntensityDirect = 0x0C;
}  // namespace cmd
inline constexpr std::uint8_t kIntensityRegister = 0x2D;

// The data bytes of the reports; the live report and the memory reply use bytes 0..11.
inline constexpr int kMinDataBytes = 11;
inline constexpr int kMaxDataBytes = 1024;

class FirmwareModel {
 public:
  explicit FirmwareModel(Variant variant = Variant::Standard, int inputDataBytes = kMinDataBytes);

  // --- The board -----------------------------------------------------------------------------
  Variant GetVariant() const { return variant_; }
  // Another board: its own boot product id and intensity scale; the intensity set by command
  // returns to that board's power-up value. Memory and lever stay.
  void SetVariant(Variant variant);
  // Input reports (live reports and memory replies) are 1 + n bytes, zero-padded. n is clamped
  // to kMinDataBytes..kMaxDataBytes.
  void SetInputDataBytes(int n);
  int InputDataBytes() const { return inputDataBytes_; }

  // --- Memory ---------------------------------------------------------------------------------
  // One byte of the 16-bit address space: the non-volatile window, the boot product id, the
  // firmware version; every other address reads 0x00.
  std::uint8_t ReadByte(std::uint16_t address) const;
  const NonVolatileMemory& NonVolatile() const { return nv_; }
  void SetNonVolatile(const NonVolatileMemory& nv) { nv_ = nv; }

  // --- Commands -------------------------------------------------------------------------------
  // Acts on one output report (byte 0 the report id, missing bytes count as 0x00) and returns the
  // input report that answers it, if any: only ReadMemory is answered. Reports that are not
  // understood change nothing. A one-line description of what happened goes to *log.
  std::optional<Report> HandleOutputReport(std::span<const std::uint8_t> report, std::string* log = nullptr);
  bool CalibrationMode() const { return calibrationMode_; }
  std::uint8_t SensorRegister(std::uint8_t reg) const { return registers_[reg]; }

  // --- Physical side --------------------------------------------------------------------------
  // Lever travel 0.0 (top: handbrake released / shifter pushed) .. 1.0 (bottom: handbrake fully
  // pulled / shifter pulled); clamped. The sequential shifter rests at 0.5.
  void SetLever(double travel);
  double Lever() const { return travel_; }
  static double RestTravel(bool handbrakeMode) { return handbrakeMode ? 0.0 : 0.5; }
  void SetButton(Button button, bool pressed);
  bool ButtonPressed(Button button) const { return pressed_[Index(button)]; }
  // A forced button reads pressed whatever happens (a stuck switch, a short on the board).
  void ForceButton(Button button, bool on);
  bool ButtonForced(Button button) const { return forced_[Index(button)]; }
  void SetHandbrakeMode(bool handbrake) { handbrakeMode_ = handbrake; }
  bool HandbrakeMode() const { return handbrakeMode_; }

  // --- What the unit reports -------------------------------------------------------------------
  // The intensity in force: the one set by command, or outside calibration mode the one stored
  // for the current mode when a valid one is stored. Standard board: a table code; 0xB699: raw.
  std::uint8_t IntensityInForce() const;
  double GainPercent() const;  // of the intensity in force
  // The sensor's value 0..255 for the lever where it is now, at the intensity in force.
  std::uint8_t Sensor() const { return SensorAt(travel_); }
  // The travel at which the sensor reads value at the intensity in force (clamped to the
  // travel; at gain 0 every travel reads the same and 0.5 is returned).
  double TravelForSensor(int value) const;
  // The lever byte as the next live report would carry it (raw, or the handbrake axis).
  std::uint8_t ReportedLever() const { return ReportedSample(Sensor()); }
  // Button bits as the next live report would carry them.
  std::uint8_t ButtonBits() const;
  // The next live report: four lever samples taken across the report period, the lever taken to
  // have moved in a straight line from where it was at the previous live report.
  Report LiveReport();

 private:
  static std::size_t Index(Button b) { return static_cast<std::size_t>(b); }
  std::uint8_t SensorAt(double travel) const;
  std::uint8_t Nv(std::uint16_t address) const { return nv_[address - kNonVolatileBase]; }
  std::uint16_t SequentialIntensityAddress() const;
  std::uint16_t HandbrakeIntensityAddress() const;
  std::optional<double> GainOf(std::uint8_t intensity) const;
  bool SequentialCalibrated() const;
  struct HandbrakeCalibration {
    int rest, end, trigger;  // absolute sensor values, rest > end
  };
  std::optional<HandbrakeCalibration> StoredHandbrake() const;
  std::uint8_t ReportedSample(std::uint8_t sensor) const;
  Report Blank(std::uint8_t reportId) const;
  std::optional<Report> ReadMemory(std::uint16_t address, std::string* log) const;
  void WriteMemory(std::span<const std::uint8_t> r, std::string* log);
  void SetSensorRegisterCmd(std::span<const std::uint8_t> r, std::string* log);
  void SetIntensityDirectCmd(std::span<const std::uint8_t> r, std::string* log);

  Variant variant_;
  int inputDataBytes_;
  NonVolatileMemory nv_ = ErasedNonVolatile();
  std::array<std::uint8_t, 256> registers_{};
  std::uint8_t setIntensity_;  // intensity set by command (or the power-up value)
  bool calibrationMode_ = false;
  bool handbrakeMode_ = false;
  double travel_ = 0.5;
  double travelAtLastReport_ = 0.5;
  std::array<bool, kButtonCount> pressed_{};
  std::array<bool, kButtonCount> forced_{};
};

// Bytes as two-digit hex separated by spaces: "01 04 00 81".
std::string HexBytes(std::span<const std::uint8_t> bytes);

}  // namespace vunit

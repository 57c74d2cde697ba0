#pragma once
// Where the unit keeps what the tool reads and writes, and the production status flags stored at
// 0x8007. Addresses in the non-volatile window 0x8000-0x80FF are sent with their low byte only.
#include <cstdint>

namespace memmap {
inline constexpr int kBootProductId = 0x8100;
inline constexpr int kFirmwareVersion = 0x1012;
inline constexpr int kUnusedAtConnect = 0x806B;  // read at every connection; the answer is not used
inline constexpr int kSerialNumber = 0x8003;     // 4 bytes, little-endian
inline constexpr int kProductionFlags = 0x8007;
inline constexpr int kHandbrakeCodeB699 = 0x8067;
inline constexpr int kSequentialCodeB699 = 0x8068;
inline constexpr int kSequentialSaved = 0x8069;  // 0x3F once a sequential calibration is saved
inline constexpr int kSequentialCodeStandard = 0x806A;
inline constexpr int kHandbrakeSaved = 0x8071;  // 0x3F once a handbrake calibration is saved
inline constexpr int kHandbrakeCodeStandard = 0x8074;
inline constexpr int kHandbrakeRecord = 0x8076;       // 8 bytes
inline constexpr int kSequentialThresholds = 0x807E;  // up, then down
inline constexpr std::uint8_t kSavedMarker = 0x3F;

constexpr int HandbrakeCodeAddress(bool b699) { return b699 ? kHandbrakeCodeB699 : kHandbrakeCodeStandard; }
constexpr int SequentialCodeAddress(bool b699) { return b699 ? kSequentialCodeB699 : kSequentialCodeStandard; }
}  // namespace memmap

// Production status flags: which steps a unit has been through.
namespace flags {
inline constexpr std::uint8_t kSerialWritten = 0x01;
inline constexpr std::uint8_t kSequentialUntested = 0x02;  // "CA": saved, test not passed since
inline constexpr std::uint8_t kSequentialOk = 0x04;
inline constexpr std::uint8_t kSequentialSaved = 0x08;  // "TW"
inline constexpr std::uint8_t kHandbrakeUntested = 0x10;
inline constexpr std::uint8_t kHandbrakeOk = 0x20;
inline constexpr std::uint8_t kHandbrakeSaved = 0x40;
inline constexpr std::uint8_t kErased = 0x80;  // never written by the tool: erased memory reads 0xFF
inline constexpr std::uint8_t kSequentialSave = kSequentialSaved | kSequentialUntested;
inline constexpr std::uint8_t kHandbrakeSave = kHandbrakeSaved | kHandbrakeUntested;
inline constexpr std::uint8_t kAnyUntested = kSequentialUntested | kHandbrakeUntested;
}  // namespace flags

/*
 * Models the accessory as state plus arithmetic: a non-volatile window, sensor registers, mode
 * flags and a lever position. HandleOutputReport pads an incoming report, dispatches on its
 * command byte, and changes that state or answers a memory read. What the unit reports is then
 * derived on demand: the intensity in force gives the gain, gain and travel give a sensor value,
 * and stored calibration turns that value into a handbrake axis and button bits. LiveReport
 * combines these and also remembers the lever position, so it is meant to run once per report
 * period.
 */
#include "vunit/firmware_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "vunit/intensity.h"

namespace vunit {

namespace {

constexpr std::uint16_t kRecord = addr::kHandbrakeRecord;
constexpr MemoryField kMemoryFields[] = {
    {addr::kSerialNumber, 4, "Serial number word"},
    {addr::kProductionFlags, 1, "Production flags"},
    {addr::kHandbrakeIntensityB699, 1, "Handbrake intensity (0xB699 board)"},
    {addr::kSequentialIntensityB699, 1, "Sequential intensity (0xB699 board)"},
    {addr::kSequentialMarker, 1, "Sequential calibration marker"},
    {addr::kSequentialIntensity, 1, "Sequential intensity code"},
    {addr::kHandbrakeMarker, 1, "Handbrake calibration marker"},
    {addr::kHandbrakeIntensity, 1, "Handbrake intensity code"},
    {kRecord + 0, 1, "Handbrake record: format"},
    {kRecord + 2, 1, "Handbrake record: rest"},
    {kRecord + 3, 1, "Handbrake record: trigger (0 end .. 255 rest)"},
    {kRecord + 4, 1, "Handbrake record: end"},
    {kRecord, 8, "Handbrake record"},
    {addr::kUpThreshold, 1, "Sequential up threshold (\"-\")"},
    {addr::kDownThreshold, 1, "Sequential down threshold (\"+\")"},
};

}  // namespace

std::span<const MemoryField> MemoryFields() { return kMemoryFields; }

// The first match wins, so 0x8079 gets the name of the trigger byte, while 0x8077, which has no
// entry of its own, falls through to the whole record.
const char* MemoryFieldName(std::uint16_t address) {
  for (const MemoryField& f : kMemoryFields)
    if (address >= f.address && address < f.address + f.length) return f.name;
  return nullptr;
}

namespace {

// The lever sensor. At 100 % gain a full stroke of the lever spans kSpan counts around the centre
// of the scale (about 40..215); the gain stretches that span, and the sensor saturates at 0 and
// 255, so at the highest intensity (571.5 %) a good part of the stroke sits at either end.
constexpr double kCentre = 127.5;
constexpr double kSpan = 175.0;

constexpr std::uint8_t kPowerUpCodeStandard = 9;  // 100.0 %
constexpr std::uint8_t kPowerUpRawB699 = 44;      // 99.0 %

constexpr std::uint8_t kHandbrakeRecordFormat = 0x01;
constexpr std::uint8_t kStatusSequential = 0x04;  // live report byte 2, bit 2
constexpr std::uint8_t kReplyCount = 0x08;        // memory reply byte 1: bytes returned

// Bytes 0..11 of a report; what is not there reads 0x00.
using Command = std::array<std::uint8_t, 12>;
// The fixed size lets the command handlers index up to c[11] without length checks. A write of 8
// data bytes from c[4] ends exactly there; longer reports are cut off.
Command Normalise(std::span<const std::uint8_t> report) {
  Command c{};
  std::copy_n(report.begin(), std::min(report.size(), c.size()), c.begin());
  return c;
}

// Lines longer than 159 characters are truncated by snprintf, not overrun. The arguments must
// match the conversions in fmt, since they pass through C varargs.
std::string Format(const char* fmt, auto... args) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

void Put(std::string* log, std::string line) {
  if (log != nullptr) *log = std::move(line);
}

}  // namespace

const char* VariantName(Variant variant) { return variant == Variant::B699 ? "b699" : "standard"; }

std::uint16_t BootProductId(Variant variant) { return variant == Variant::B699 ? 0xB699 : 0xB695; }

const char* ButtonName(Button button) {
  switch (button) {
    case Button::Minus:
      return "-";
    case Button::Plus:
      return "+";
    case Button::Alarm:
      return "(!)";
  }
  return "?";
}

// All 0xFF also means uncalibrated: 0xFF is no valid intensity on either board, it is not the
// handbrake record's format byte, and two 0xFF thresholds count as unset.
NonVolatileMemory ErasedNonVolatile() {
  NonVolatileMemory nv;
  nv.fill(0xFF);
  return nv;
}

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += Format("%02X", b);
  }
  return out;
}

FirmwareModel::FirmwareModel(Variant variant, int inputDataBytes)
    : variant_(variant),
      inputDataBytes_(std::clamp(inputDataBytes, kMinDataBytes, kMaxDataBytes)),
      setIntensity_(variant == Variant::B699 ? kPowerUpRawB699 : kPowerUpCodeStandard) {}

void FirmwareModel::SetVariant(Variant variant) {
  variant_ = variant;
  // The old value belongs to the other board's scale: raw 44 is 99.0 %, but 44 is no code in the
  // standard table.
  setIntensity_ = variant == Variant::B699 ? kPowerUpRawB699 : kPowerUpCodeStandard;
}

void FirmwareModel::SetInputDataBytes(int n) { inputDataBytes_ = std::clamp(n, kMinDataBytes, kMaxDataBytes); }

// --- Memory ----------------------------------------------------------------------------------

std::uint8_t FirmwareModel::ReadByte(std::uint16_t address) const {
  // The product id sits directly after the window, so an 8-byte read at 0x80FE returns two stored
  // bytes and then the id, low byte first.
  if (address >= kNonVolatileBase && address < kNonVolatileBase + kNonVolatileSize) return Nv(address);
  const std::uint16_t pid = BootProductId(variant_);
  switch (address) {
    case addr::kBootProductId:
      return static_cast<std::uint8_t>(pid & 0xFF);
    case addr::kBootProductId + 1:
      return static_cast<std::uint8_t>(pid >> 8);
    case addr::kFirmwareMinor:
      return kFirmwareMinor;
    case addr::kFirmwareMajor:
      return kFirmwareMajor;
    default:
      return 0x00;
  }
}

std::uint16_t FirmwareModel::SequentialIntensityAddress() const {
  return variant_ == Variant::B699 ? addr::kSequentialIntensityB699 : addr::kSequentialIntensity;
}

std::uint16_t FirmwareModel::HandbrakeIntensityAddress() const {
  return variant_ == Variant::B699 ? addr::kHandbrakeIntensityB699 : addr::kHandbrakeIntensity;
}

// --- Commands --------------------------------------------------------------------------------

Report FirmwareModel::Blank(std::uint8_t reportId) const {
  // One byte more than the data for the report id. With at least 11 data bytes, index 11, the
  // highest that LiveReport and ReadMemory write, always exists.
  Report r(static_cast<std::size_t>(inputDataBytes_) + 1, 0x00);
  r[0] = reportId;
  return r;
}

std::optional<Report> FirmwareModel::HandleOutputReport(std::span<const std::uint8_t> report, std::string* log) {
  if (report.empty()) {
    Put(log, "empty report, ignored");
    return std::nullopt;
  }
  if (report[0] != kCommandReportId) {
    Put(log, Format("report id 0x%02X, ignored", report[0]));
    return std::nullopt;
  }
  const Command c = Normalise(report);
  switch (c[1]) {
    case cmd::kReadMemory:
      // The address arrives low byte first: 76 80 reads from 0x8076.
      return ReadMemory(static_cast<std::uint16_t>(c[2] | c[3] << 8), log);
    case cmd::kWriteMemory:
      WriteMemory(c, log);
      return std::nullopt;
    case cmd::kSetSensorRegister:
      SetSensorRegisterCmd(c, log);
      return std::nullopt;
    case cmd::kSetIntensityDirect:
      SetIntensityDirectCmd(c, log);
      return std::nullopt;
    case cmd::kSetCalibrationMode:
      if (c[2] > 1) {
        Put(log, Format("SetCalibrationMode 0x%02X: neither 0 nor 1, ignored", c[2]));
      } else {
        // Leaving calibration mode can change the gain at once, because a valid stored intensity
        // then takes precedence over the commanded one.
        calibrationMode_ = c[2] == 1;
        Put(log, calibrationMode_ ? "SetCalibrationMode on" : "SetCalibrationMode off");
      }
      return std::nullopt;
    case cmd::kFinishCalibration:
      calibrationMode_ = false;
      Put(log, "FinishCalibration");
      return std::nullopt;
    default:
      Put(log, Format("unknown command 0x%02X, ignored", c[1]));
      return std::nullopt;
  }
}

std::optional<Report> FirmwareModel::ReadMemory(std::uint16_t address, std::string* log) const {
  Report r = Blank(kMemoryReplyId);
  r[1] = kReplyCount;
  // The tag is the address after the 8 bytes returned; inside the non-volatile window the unit
  // counts from the window's base, so the tag's high byte drops the 0x80.
  std::uint16_t tag = static_cast<std::uint16_t>(address + 8);
  if (address >= kNonVolatileBase && address < kNonVolatileBase + kNonVolatileSize)
    tag = static_cast<std::uint16_t>(tag - kNonVolatileBase);
  // A read at 0x8076 is tagged 0x007E and sent as 7E 00; a read at 0x8100 lies outside the window
  // and keeps the tag 0x8108.
  r[2] = static_cast<std::uint8_t>(tag & 0xFF);
  r[3] = static_cast<std::uint8_t>(tag >> 8);
  // The cast wraps a read that runs past 0xFFFF round to address 0.
  for (int i = 0; i < 8; ++i) r[4 + static_cast<std::size_t>(i)] = ReadByte(static_cast<std::uint16_t>(address + i));
  Put(log, Format("ReadMemory 0x%04X", address));
  return r;
}

// Expects the padded 12-byte command: window offset in byte 2, count in byte 3, data from byte 4.
// Only the window can be addressed, as the offset is a single byte.
void FirmwareModel::WriteMemory(std::span<const std::uint8_t> c, std::string* log) {
  const unsigned offset = c[2];
  const unsigned count = c[3];
  if (count < 1 || count > 8) {
    Put(log, Format("WriteMemory 0x%04X: count %u, ignored", kNonVolatileBase + offset, count));
    return;
  }
  // Keeps the write inside nv_ instead of wrapping to its start: offset 0xFC with count 8 stores 4
  // bytes and drops 4. The offset is at most 255, so the subtraction cannot underflow.
  const unsigned fits = std::min<unsigned>(count, static_cast<unsigned>(kNonVolatileSize) - offset);
  for (unsigned i = 0; i < fits; ++i) nv_[offset + i] = c[4 + i];
  std::string line = Format("WriteMemory 0x%04X: ", kNonVolatileBase + offset) + HexBytes(c.subspan(4, count));
  if (fits < count) line += Format(" (%u past the window dropped)", count - fits);
  Put(log, std::move(line));
}

void FirmwareModel::SetSensorRegisterCmd(std::span<const std::uint8_t> c, std::string* log) {
  const std::uint8_t reg = c[2];
  const std::uint8_t value = c[4];
  if (c[3] != 0x01) {
    Put(log, Format("SetSensorRegister 0x%02X: byte 3 is 0x%02X, not 0x01, ignored", reg, c[3]));
    return;
  }
  // Other registers are only stored for SensorRegister to return; they have no influence on the
  // gain.
  if (reg != kIntensityRegister) {
    registers_[reg] = value;
    Put(log, Format("SetSensorRegister 0x%02X = 0x%02X", reg, value));
    return;
  }
  if (variant_ == Variant::B699) {
    registers_[reg] = value;
    Put(log, Format("SetSensorRegister 0x2D = 0x%02X (no effect on the 0xB699 board)", value));
    return;
  }
  // The check comes before either assignment, so a rejected code leaves both the register and the
  // intensity as they were.
  const std::optional<double> gain = StandardGainPercent(value);
  if (!gain) {
    Put(log, Format("SetSensorRegister 0x2D = 0x%02X: not an intensity code, ignored", value));
    return;
  }
  registers_[reg] = value;
  setIntensity_ = value;
  Put(log, Format("SetSensorRegister 0x2D = 0x%02X (intensity %.1f %%)", value, *gain));
}

void FirmwareModel::SetIntensityDirectCmd(std::span<const std::uint8_t> c, std::string* log) {
  const std::uint8_t value = c[2];
  if (variant_ != Variant::B699) {
    Put(log, Format("SetIntensityDirect %u: not a command of the standard board, ignored", value));
    return;
  }
  const std::optional<double> gain = RawGainPercent(value);
  // The value must be sent twice, in bytes 2 and 3. 255 fails the gain lookup; 0 is accepted and
  // gives gain 0.
  if (c[3] != value || !gain) {
    Put(log, Format("SetIntensityDirect %u/%u: malformed, ignored", value, c[3]));
    return;
  }
  setIntensity_ = value;
  Put(log, Format("SetIntensityDirect %u (%.1f %%)", value, *gain));
}

// --- Physical side ---------------------------------------------------------------------------

void FirmwareModel::SetLever(double travel) { travel_ = std::isnan(travel) ? travel_ : std::clamp(travel, 0.0, 1.0); }

void FirmwareModel::SetButton(Button button, bool pressed) { pressed_[Index(button)] = pressed; }

// Kept apart from pressed_, so releasing a button does not clear its forced state, and ending the
// force reveals the real one.
void FirmwareModel::ForceButton(Button button, bool on) { forced_[Index(button)] = on; }

// --- What the unit reports -------------------------------------------------------------------

std::optional<double> FirmwareModel::GainOf(std::uint8_t intensity) const {
  return variant_ == Variant::B699 ? RawGainPercent(intensity) : StandardGainPercent(intensity);
}

// A commanded intensity is remembered even while a valid stored one hides it, and shows again in
// calibration mode. The stored byte is looked up by board and mode, so changing either can change
// the gain without any command.
std::uint8_t FirmwareModel::IntensityInForce() const {
  if (!calibrationMode_) {
    const std::uint8_t stored = Nv(handbrakeMode_ ? HandbrakeIntensityAddress() : SequentialIntensityAddress());
    if (GainOf(stored)) return stored;
  }
  return setIntensity_;
}

// The fallback is a backstop: setIntensity_ takes only power-up values and checked commands, and
// stored bytes are checked before use.
double FirmwareModel::GainPercent() const { return GainOf(IntensityInForce()).value_or(100.0); }

std::uint8_t FirmwareModel::SensorAt(double travel) const {
  // The sensor value falls as travel grows. At 100 % travel 0 reads 215, 0.5 reads 128 and 1 reads
  // 40; at 250 % travel 0.25 reads 237, while travel 0 comes to about 346 and saturates at 255.
  const double value = kCentre + (0.5 - travel) * kSpan * GainPercent() / 100.0;
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

double FirmwareModel::TravelForSensor(int value) const {
  const double gain = GainPercent() / 100.0;
  // Gain 0 is reachable through raw intensity 0 and would make the division below divide by zero.
  if (gain <= 0.0) return 0.5;
  // The inverse of SensorAt, before rounding and saturation: at 100 %, 40 gives travel 1.0 and 215
  // gives 0.0. Where the sensor saturates, many travels share a reading and this returns just one
  // of them.
  return std::clamp(0.5 - (value - kCentre) / (kSpan * gain), 0.0, 1.0);
}

bool FirmwareModel::SequentialCalibrated() const {
  return Nv(addr::kUpThreshold) != 0xFF || Nv(addr::kDownThreshold) != 0xFF;
}

std::optional<FirmwareModel::HandbrakeCalibration> FirmwareModel::StoredHandbrake() const {
  const std::uint16_t a = addr::kHandbrakeRecord;
  if (Nv(a) != kHandbrakeRecordFormat) return std::nullopt;
  const int rest = Nv(a + 2);
  const int relative = Nv(a + 3);
  const int end = Nv(a + 4);
  // Guarantees rest > end for the callers; ReportedSample divides by the difference.
  if (rest <= end) return std::nullopt;
  // The stored trigger is relative to the stroke and becomes an absolute sensor value here: rest
  // 200, end 80 and relative 128 give 80 + 120 * 128 / 255 = 140.
  return HandbrakeCalibration{rest, end, end + (rest - end) * relative / 255};
}

// Raw in calibration mode, in sequential mode and without a valid record. Otherwise rest 200 and
// end 80 turn sensor 140 into axis 127; readings beyond either stored position are clamped.
std::uint8_t FirmwareModel::ReportedSample(std::uint8_t sensor) const {
  if (calibrationMode_ || !handbrakeMode_) return sensor;
  const auto hb = StoredHandbrake();
  if (!hb) return sensor;
  // The handbrake axis: 0 at the stored rest position, 255 at the stored end position.
  const int axis = (hb->rest - sensor) * 255 / (hb->rest - hb->end);
  return static_cast<std::uint8_t>(std::clamp(axis, 0, 255));
}

std::uint8_t FirmwareModel::ButtonBits() const {
  std::uint8_t bits = 0;
  for (std::size_t i = 0; i < kButtonCount; ++i)
    if (pressed_[i] || forced_[i]) bits = static_cast<std::uint8_t>(bits | 1u << i);
  // In calibration mode only the switches count; the lever raises no button bits.
  if (calibrationMode_) return bits;
  const int s = Sensor();
  if (handbrakeMode_) {
    const auto hb = StoredHandbrake();
    // Pulling the lever lowers the reading, so the trigger is reached from above. The result
    // shares its bit with the alarm switch.
    if (hb && s <= hb->trigger) bits |= 1u << Index(Button::Alarm);
  } else if (SequentialCalibrated()) {
    // With thresholds 180 and 75 at 100 % gain, the pushed lever (215) sets "-", the pulled one
    // (40) sets "+", and the centre (128) sets neither.
    if (s >= Nv(addr::kUpThreshold)) bits |= 1u << Index(Button::Minus);
    if (s <= Nv(addr::kDownThreshold)) bits |= 1u << Index(Button::Plus);
  }
  return bits;
}

Report FirmwareModel::LiveReport() {
  Report r = Blank(kLiveReportId);
  r[1] = ButtonBits();
  r[2] = handbrakeMode_ ? 0x00 : kStatusSequential;
  // Samples newest first in bytes 4, 6, 8, 10, taken at the end of each quarter of the period.
  for (int k = 0; k < 4; ++k) {
    // A move from 0.2 to 0.6 is sampled at 0.6, 0.5, 0.4 and 0.3. The start point is left out, as
    // the previous report already carried it as its newest sample.
    const double t = travelAtLastReport_ + (travel_ - travelAtLastReport_) * (4 - k) / 4.0;
    r[4 + 2 * static_cast<std::size_t>(k)] = ReportedSample(SensorAt(t));
  }
  r[11] = IntensityInForce();
  // Must follow the sampling loop, which still needs the old position. An extra call would
  // therefore flatten the movement seen by the next report.
  travelAtLastReport_ = travel_;
  return r;
}

}  // namespace vunit

#pragma once
// What the dialog knows at each event, as plain values, and the event data made of them. The
// dialog fills these from its fields; the record turns them into JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace record {

struct HandbrakePositions {
  int rest = 0;
  int trigger = 0;
  int end = 0;
  friend bool operator==(const HandbrakePositions&, const HandbrakePositions&) = default;
};

// The unit as read after the connection.
struct UnitFacts {
  int vendorId = 0;
  int productId = 0;
  int bootProductId = 0;
  int firmwareVersion = 0;            // high byte major, low byte minor
  std::optional<std::string> serial;  // none when never written
  int productionFlags = 0;
  int intensitySequential = 0;
  int intensityHandbrake = 0;
  int sequentialUp = 0;
  int sequentialDown = 0;
  HandbrakePositions handbrake;
  std::optional<HandbrakePositions> olderRecord;  // as read, when it was converted
};

struct MemoryWrite {
  int address = 0;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const MemoryWrite&, const MemoryWrite&) = default;
};

struct CalibrationFacts {
  bool handbrake = false;
  int intensityCode = 0;
  int sequentialUp = 0;
  int sequentialDown = 0;
  HandbrakePositions positions;
  int flagsBefore = 0;
  int flagsAfter = 0;
  std::vector<MemoryWrite> writes;  // exactly as sent, in order
};

enum class TestOutcome { Pass, Incomplete, Fail };

struct TestFacts {
  bool handbrake = false;
  TestOutcome outcome = TestOutcome::Pass;
  bool shown = true;        // a picture or "Incomplete!" ended the run (a passed sequential test moves on)
  int button = -1;          // on fail: the button pressed out of turn, 0 "-", 1 "+", 2 "(!)"
  int expectedButton = -1;  // on fail: the button the test waited for
  int presses = 0;          // on fail: presses of it counted so far
};

enum class EndReason { Unplugged, WindowClosed };

struct SerialNumberFacts {
  std::string serial;
  std::vector<std::uint8_t> bytes;  // as written into the unit
};

// One event's facts as the dialog hands them over; which one it holds is the event's type.
using EventFacts = std::variant<UnitFacts, CalibrationFacts, SerialNumberFacts, TestFacts, EndReason>;
std::string_view EventType(const EventFacts& facts);
nlohmann::json EventData(const EventFacts& facts);

nlohmann::json RunStartedData(const UnitFacts& f);
nlohmann::json CalibrationSavedData(const CalibrationFacts& f);
nlohmann::json SerialNumberWrittenData(const std::string& serial, const std::vector<std::uint8_t>& bytes);
nlohmann::json TestResultData(const TestFacts& f);
nlohmann::json RunEndedData(EndReason reason);

// "-", "+", "(!)" for buttons 0, 1, 2; "" for any other.
const char* ButtonName(int button);

}  // namespace record

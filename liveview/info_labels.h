#pragma once
// The seven calibration lines: what the tool captures now beside what the unit stores, the
// latter in brackets.
#include <array>
#include <cstdint>
#include <string>
#include <utility>

// An intensity code as the operator reads it: the raw number on the 0xB699 board, the table's
// percentage on the standard board ("n/a" for a code the table does not have).
std::wstring GainText(int code, bool b699);
std::wstring GainBracket(int code, bool b699);

struct LabelValues {
  bool handbrakeActive, sequentialActive;  // the group shows live values
  bool b699;
  int rest, trigger, end, up, down, seqGain, hbGain;                       // captured
  int devRest, devTrigger, devEnd, devUp, devDown, devSeqGain, devHbGain;  // stored in the unit
};

// One calibration line's inputs: its text follows from these alone.
struct InfoLine {
  int id = 0;
  bool active = false;  // the line's group shows live values
  int live = 0;
  int stored = 0;
  bool b699 = false;  // for the gains: how a code reads
  bool operator==(const InfoLine&) const = default;
};

// Each label's inputs, in the order the labels are refreshed, and the text they make.
std::array<InfoLine, 7> InfoLines(const LabelValues& v);
std::wstring InfoLineText(const InfoLine& line);
// (control id, text) in the order the labels are refreshed.
std::array<std::pair<int, std::wstring>, 7> InfoLabelTexts(const LabelValues& v);

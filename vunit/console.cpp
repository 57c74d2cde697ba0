/*
 * Runs the text commands of the virtual unit. Execute splits a line into words, looks the first
 * one up in kCommands and calls the function of that row with the unit, the remaining words and
 * the row's form, which the function quotes in its usage error. The command functions keep no
 * state of their own: what lasts from one command to the next is in the VirtualUnit, which the
 * Console holds by reference and which must outlive it. StatusLine and HexDump only format what
 * they are given.
 */
#include "vunit/console.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>

namespace vunit {

namespace {

// Extraction skips runs of white space, so no word is ever empty. Execute relies on this when it
// looks at the first character of the first word.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The whole text must be the number; an empty text fails in from_chars itself. For "3x" value is
// already 3 when false comes back.
template <typename T>
bool ParseNumber(const std::string& text, T& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

// Buttons are numbered as the operator knows them: 1 "-", 2 "+", 3 "(!)".
bool ParseButton(const std::string& text, Button& button) {
  int n = 0;
  if (!ParseNumber(text, n) || n < 1 || n > kButtonCount) return false;
  // The operator's 1, 2, 3 become the enum values 0, 1, 2, so Button must keep its buttons in that
  // order, starting from 0.
  button = static_cast<Button>(n - 1);
  return true;
}

Console::Reply Ok() { return {{"ok"}, false}; }
Console::Reply Error(std::string why) { return {{"error " + std::move(why)}, false}; }

}  // namespace

namespace {

using Args = std::vector<std::string>;  // the words after the command's name
using Reply = Console::Reply;

// The text in more follows the form directly, so it must bring its own leading comma or space.
Reply Usage(std::string_view form, std::string_view more = {}) {
  return Error("usage: " + std::string(form) + std::string(more));
}

// Adds the closing "ok", so callers pass just the content. An empty list gives a lone "ok".
Reply Lines(std::vector<std::string> lines) {
  lines.push_back("ok");
  return {std::move(lines), false};
}

Reply Lever(VirtualUnit& unit, const Args& a, std::string_view form) {
  double travel = 0;
  if (a.size() != 1 || !ParseNumber(a[0], travel) || travel < 0.0 || travel > 1.0) return Usage(form);
  unit.SetLever(travel);
  return Ok();
}

Reply Sensor(VirtualUnit& unit, const Args& a, std::string_view form) {
  int value = 0;
  if (a.size() != 1 || !ParseNumber(a[0], value) || value < 0 || value > 255) return Usage(form);
  // The value is turned into a lever travel, then the sensor is read back to see whether that
  // position really gives it. On a mismatch the lever stays where it was put, and the error names
  // the value that is read there.
  unit.SetLever(unit.TravelForSensor(value));
  const int reads = unit.Status().sensor;
  if (reads != value) return Error("the sensor reads " + std::to_string(reads) + " at the nearest lever position");
  return Ok();
}

// Shared body of the two commands below. The table stores plain function pointers with one
// signature, so the pressed flag needs the two small wrappers.
Reply PressOrRelease(VirtualUnit& unit, const Args& a, std::string_view form, bool pressed) {
  Button b{};
  if (a.size() != 1 || !ParseButton(a[0], b)) return Usage(form);
  unit.SetButton(b, pressed);
  return Ok();
}
Reply Press(VirtualUnit& unit, const Args& a, std::string_view form) { return PressOrRelease(unit, a, form, true); }
Reply Release(VirtualUnit& unit, const Args& a, std::string_view form) { return PressOrRelease(unit, a, form, false); }

Reply Force(VirtualUnit& unit, const Args& a, std::string_view form) {
  Button b{};
  if (a.size() != 2 || !ParseButton(a[0], b) || (a[1] != "on" && a[1] != "off")) return Usage(form);
  unit.ForceButton(b, a[1] == "on");
  return Ok();
}

Reply Mode(VirtualUnit& unit, const Args& a, std::string_view form) {
  if (a.size() != 1 || (a[0] != "handbrake" && a[0] != "sequential")) return Usage(form);
  unit.SetHandbrakeMode(a[0] == "handbrake");
  return Ok();
}

Reply SetVariant(VirtualUnit& unit, const Args& a, std::string_view form) {
  if (a.size() != 1 || (a[0] != "standard" && a[0] != "b699")) return Usage(form);
  unit.SetVariant(a[0] == "b699" ? Variant::B699 : Variant::Standard);
  return Ok();
}

Reply Plug(VirtualUnit& unit, const Args& a, std::string_view form) {
  if (!a.empty()) return Usage(form);
  // Plug() tells only that it failed; the reason is fetched from LastError() afterwards.
  return unit.Plug() ? Ok() : Error(unit.LastError());
}

Reply Unplug(VirtualUnit& unit, const Args& a, std::string_view form) {
  if (!a.empty()) return Usage(form);
  unit.Unplug();
  return Ok();
}

Reply Emit(VirtualUnit& unit, const Args& a, std::string_view form) {
  if (!a.empty()) return Usage(form);
  return unit.EmitLiveReport() ? Ok() : Error("no tool connected");
}

Reply Preset(VirtualUnit& unit, const Args& a, std::string_view form) {
  // Without a name the presets are listed and the memory is left as it is.
  if (a.empty()) {
    std::vector<std::string> lines;
    for (const MemoryPreset& p : MemoryPresets()) lines.push_back(std::string(p.name) + ": " + p.description);
    return Lines(std::move(lines));
  }
  // The load itself happens inside this condition, and only when there is exactly one word. A
  // refused name and surplus words get the same answer.
  if (a.size() != 1 || !unit.LoadPreset(a[0])) return Usage(form, ", name one of " + PresetNameList());
  return Ok();
}

Reply Poke(VirtualUnit& unit, const Args& a, std::string_view form) {
  MemoryPoke poke;
  // The reason ends up in brackets after the form. The unit's memory is written only once the
  // whole list has parsed.
  if (std::string why = ParsePoke(a, poke); !why.empty()) return Usage(form, " (" + why + ")");
  unit.Poke(poke);
  return Ok();
}

Reply SetFault(VirtualUnit& unit, const Args& a, std::string_view form) {
  if (a.empty()) {
    const Faults on = unit.ActiveFaults();
    std::vector<std::string> lines;
    for (int i = 0; i < kFaultCount; ++i) {
      const auto f = static_cast<Fault>(i);
      lines.push_back(std::string(FaultName(f)) + (on.On(f) ? " on: " : " off: ") + FaultDescription(f));
    }
    return Lines(std::move(lines));
  }
  const std::optional<Fault> fault = FaultByName(a[0]);
  int n = 1;
  // The size is tested before a[1] is read. For "on" and "off" n keeps its 1, since from_chars
  // leaves it alone when it finds no number. "unplug-after-writes 3" switches the fault on with N
  // = 3, while "unplug-after-writes 0" and "flood 3" get the usage error.
  const bool counted = fault == Fault::UnplugAfterWrites && a.size() == 2 && ParseNumber(a[1], n) && n >= 1;
  if (!fault || a.size() != 2 || (a[1] != "on" && a[1] != "off" && !counted))
    return Usage(form, ", fault unplug-after-writes <N>|on|off");
  // By now the second word is "on", "off" or a count, so whatever is not "off" means on.
  unit.SetFault(*fault, a[1] != "off", n);
  return Ok();
}

Reply Dump(VirtualUnit& unit, const Args& a, std::string_view form) {
  if (!a.empty()) return Usage(form);
  return Lines(HexDump(unit.NonVolatile()));
}

Reply Status(VirtualUnit& unit, const Args& a, std::string_view form) {
  if (!a.empty()) return Usage(form);
  // The status goes on the "ok" line itself, so the whole answer is a single line.
  return {{"ok " + StatusLine(unit.Status())}, false};
}

Reply ShowLog(VirtualUnit& unit, const Args& a, std::string_view form) {
  constexpr int kDefaultLines = 20;
  int n = kDefaultLines;
  if (a.size() > 1 || (a.size() == 1 && (!ParseNumber(a[0], n) || n < 1))) return Usage(form);
  const std::vector<std::string> log = unit.RecentLog();
  // Index of the first line to show: 50 lines and n = 20 give 30, and 5 lines give 0. Comparing
  // before subtracting keeps the unsigned difference from wrapping.
  const std::size_t from = log.size() > static_cast<std::size_t>(n) ? log.size() - static_cast<std::size_t>(n) : 0;
  return Lines({log.begin() + static_cast<std::ptrdiff_t>(from), log.end()});
}

Reply Help(VirtualUnit&, const Args&, std::string_view) { return Lines(Console::HelpLines()); }

Reply Quit(VirtualUnit&, const Args& a, std::string_view form) {
  if (!a.empty()) return Usage(form);
  // Only raises the quit flag and leaves the unit alone; the caller of Execute has to look at the
  // flag and end the session.
  return {{"ok"}, true};
}

// Every command: its form (the name first), what "help" says of it, and what runs it. The help
// text and the usage errors both come from here.
struct Command {
  const char* form;
  const char* help;
  Reply (*run)(VirtualUnit& unit, const Args& args, std::string_view form);
  bool listed = true;  // in the help text
};

// A form must start with the command's name, followed by a space or nothing, because NameOf cuts
// it there. The order of the rows is the order of the help text.
const Command kCommands[] = {
    {"lever <0..1>", "lever travel: 0 top (handbrake released), 1 bottom (fully pulled)", Lever},
    {"sensor <0..255>", "put the lever where the sensor reads that value", Sensor},
    {"press <1|2|3>", "hold button 1 \"-\", 2 \"+\" or 3 \"(!)\"", Press},
    {"release <1|2|3>", "let it go", Release},
    {"force <1|2|3> on|off", "a button stuck pressed (a faulty unit)", Force},
    {"mode handbrake|sequential", "the mode switch", Mode},
    {"variant standard|b699", "the board behind the USB ids", SetVariant},
    {"plug", "plug the unit in (its socket appears)", Plug},
    {"unplug", "pull it out (the connection ends, the socket goes)", Unplug},
    {"emit", "send one live report now", Emit},
    {"preset [name]", "load a stored state into the non-volatile memory; alone: list them", Preset},
    {"poke <addr> <byte>...", "write bytes into it from addr on, all hex: poke 8007 49", Poke},
    {"fault <name> on|off", "a fault mode (\"fault\" lists them); unplug-after-writes takes N for on", SetFault},
    {"dump", "hex dump of the non-volatile memory 0x8000-0x80FF", Dump},
    {"status", "one line of key=value words", Status},
    {"log [n]", "the last n lines of the unit's log (default 20)", ShowLog},
    {"help", "", Help, false},
    {"quit", "unplug and exit (so does the end of input)", Quit},
};

std::string_view NameOf(const Command& c) {
  const std::string_view form = c.form;
  // For a form without a space, such as "dump", find returns npos and substr gives the whole form.
  return form.substr(0, form.find(' '));
}

}  // namespace

const std::vector<std::string>& Console::HelpLines() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The language makes this initialisation safe when several threads call at once.
  static const std::vector<std::string> kLines = [] {
    constexpr std::size_t kFormColumn = 26;  // where the explanations start
    std::vector<std::string> lines;
    for (const Command& c : kCommands) {
      if (!c.listed) continue;
      const std::string form = c.form;
      // "lever <0..1>" has 12 characters and gets 14 spaces, so its explanation starts after
      // column 26.
      lines.push_back(form + std::string(std::max<std::size_t>(1, kFormColumn - form.size()), ' ') + c.help);
    }
    return lines;
  }();
  return kLines;
}

Console::Reply Console::Execute(std::string_view line) {
  const std::vector<std::string> w = Words(line);
  // Such a line gets no answer at all, not even "ok", so a client must not wait for one. "#"
  // counts as a comment with or without a space after it.
  if (w.empty() || w[0][0] == '#') return {};
  // Names must match in full and in case: "lev" and "Lever" are unknown commands.
  for (const Command& c : kCommands)
    if (NameOf(c) == w[0]) return c.run(unit_, {w.begin() + 1, w.end()}, c.form);
  return Error("unknown command \"" + w[0] + "\" (try help)");
}

std::string StatusLine(const UnitStatus& s) {
  char buf[512];
  // snprintf cuts the line at 511 characters rather than run past buf. The string made by Names()
  // is a temporary that lives until the call is over, so its c_str() may be passed.
  std::snprintf(buf, sizeof buf,
                "plugged=%s connected=%s calibration=%s mode=%s variant=%s intensity=%u gain=%.1f "
                "lever=%.3f sensor=%u buttons=0x%02X faults=%s",
                s.plugged ? "yes" : "no", s.connected ? "yes" : "no", s.calibrationMode ? "on" : "off",
                s.handbrakeMode ? "handbrake" : "sequential", VariantName(s.variant),
                static_cast<unsigned>(s.intensity), s.gainPercent, s.lever, static_cast<unsigned>(s.sensor),
                static_cast<unsigned>(s.buttonBits), s.faults.Names().c_str());
  return buf;
}

std::vector<std::string> HexDump(const NonVolatileMemory& nv) {
  std::vector<std::string> lines;
  // subspan(row, 16) needs 16 bytes from row on, so the size of the memory must be a multiple of
  // 16. With the base 0x8000 the second row, at offset 16, is headed "8010: ".
  for (std::size_t row = 0; row < nv.size(); row += 16) {
    char head[8];
    std::snprintf(head, sizeof head, "%04X: ", static_cast<unsigned>(kNonVolatileBase + row));
    lines.push_back(head + HexBytes(std::span(nv).subspan(row, 16)));
  }
  return lines;
}

}  // namespace vunit

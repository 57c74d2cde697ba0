#include "vunit/console.h"

#include <charconv>
#include <cstdio>
#include <sstream>

namespace vunit {

namespace {

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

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
  button = static_cast<Button>(n - 1);
  return true;
}

Console::Reply Ok() { return {{"ok"}, false}; }
Console::Reply Error(std::string why) { return {{"error " + std::move(why)}, false}; }

}  // namespace

const std::vector<std::string>& Console::HelpLines() {
  static const std::vector<std::string> kLines = {
      "lever <0..1>              lever travel: 0 top (handbrake released), 1 bottom (fully pulled)",
      "sensor <0..255>           put the lever where the sensor reads that value",
      "press <1|2|3>             hold button 1 \"-\", 2 \"+\" or 3 \"(!)\"",
      "release <1|2|3>           let it go",
      "force <1|2|3> on|off      a button stuck pressed (a faulty unit)",
      "mode handbrake|sequential the mode switch",
      "variant standard|b699     the board behind the USB ids",
      "plug                      plug the unit in (its socket appears)",
      "unplug                    pull it out (the connection ends, the socket goes)",
      "emit                      send one live report now",
      "preset [name]             load a stored state into the non-volatile memory; alone: list them",
      "poke <addr> <byte>...     write bytes into it from addr on, all hex: poke 8007 49",
      "fault <name> on|off       a fault mode (\"fault\" lists them); unplug-after-writes takes N for on",
      "dump                      hex dump of the non-volatile memory 0x8000-0x80FF",
      "status                    one line of key=value words",
      "log [n]                   the last n lines of the unit's log (default 20)",
      "quit                      unplug and exit (so does the end of input)",
  };
  return kLines;
}

Console::Reply Console::Execute(std::string_view line) {
  const std::vector<std::string> w = Words(line);
  if (w.empty() || w[0][0] == '#') return {};
  const std::string& cmd = w[0];
  const std::size_t args = w.size() - 1;
  auto usage = [&](const char* form) { return Error(std::string("usage: ") + form); };

  if (cmd == "lever") {
    double travel = 0;
    if (args != 1 || !ParseNumber(w[1], travel) || travel < 0.0 || travel > 1.0) return usage("lever <0..1>");
    unit_.SetLever(travel);
    return Ok();
  }
  if (cmd == "sensor") {
    int value = 0;
    if (args != 1 || !ParseNumber(w[1], value) || value < 0 || value > 255) return usage("sensor <0..255>");
    unit_.SetLever(unit_.TravelForSensor(value));
    const int reads = unit_.Status().sensor;
    if (reads != value) return Error("the sensor reads " + std::to_string(reads) + " at the nearest lever position");
    return Ok();
  }
  if (cmd == "press" || cmd == "release") {
    Button b{};
    if (args != 1 || !ParseButton(w[1], b)) return usage(cmd == "press" ? "press <1|2|3>" : "release <1|2|3>");
    unit_.SetButton(b, cmd == "press");
    return Ok();
  }
  if (cmd == "force") {
    Button b{};
    if (args != 2 || !ParseButton(w[1], b) || (w[2] != "on" && w[2] != "off")) return usage("force <1|2|3> on|off");
    unit_.ForceButton(b, w[2] == "on");
    return Ok();
  }
  if (cmd == "mode") {
    if (args != 1 || (w[1] != "handbrake" && w[1] != "sequential")) return usage("mode handbrake|sequential");
    unit_.SetHandbrakeMode(w[1] == "handbrake");
    return Ok();
  }
  if (cmd == "variant") {
    if (args != 1 || (w[1] != "standard" && w[1] != "b699")) return usage("variant standard|b699");
    unit_.SetVariant(w[1] == "b699" ? Variant::B699 : Variant::Standard);
    return Ok();
  }
  if (cmd == "plug") {
    if (args != 0) return usage("plug");
    if (!unit_.Plug()) return Error(unit_.LastError());
    return Ok();
  }
  if (cmd == "unplug") {
    if (args != 0) return usage("unplug");
    unit_.Unplug();
    return Ok();
  }
  if (cmd == "emit") {
    if (args != 0) return usage("emit");
    if (!unit_.EmitLiveReport()) return Error("no tool connected");
    return Ok();
  }
  if (cmd == "preset") {
    if (args == 0) {
      Reply r{{}, false};
      for (const MemoryPreset& p : MemoryPresets()) r.lines.push_back(std::string(p.name) + ": " + p.description);
      r.lines.push_back("ok");
      return r;
    }
    if (args != 1 || !unit_.LoadPreset(w[1])) return usage(("preset [name], name one of " + PresetNameList()).c_str());
    return Ok();
  }
  if (cmd == "poke") {
    MemoryPoke poke;
    if (std::string why = ParsePoke({w.begin() + 1, w.end()}, poke); !why.empty())
      return Error("usage: poke <addr> <byte>... (" + why + ")");
    unit_.Poke(poke);
    return Ok();
  }
  if (cmd == "fault") {
    if (args == 0) {
      const Faults on = unit_.ActiveFaults();
      Reply r{{}, false};
      for (int i = 0; i < kFaultCount; ++i) {
        const auto f = static_cast<Fault>(i);
        r.lines.push_back(std::string(FaultName(f)) + (on.On(f) ? " on: " : " off: ") + FaultDescription(f));
      }
      r.lines.push_back("ok");
      return r;
    }
    const std::optional<Fault> fault = FaultByName(w[1]);
    int n = 1;
    const bool counted = fault == Fault::UnplugAfterWrites && args == 2 && ParseNumber(w[2], n) && n >= 1;
    if (!fault || args != 2 || (w[2] != "on" && w[2] != "off" && !counted))
      return usage("fault <name> on|off, fault unplug-after-writes <N>|on|off");
    unit_.SetFault(*fault, w[2] != "off", n);
    return Ok();
  }
  if (cmd == "dump") {
    if (args != 0) return usage("dump");
    Reply r{HexDump(unit_.NonVolatile()), false};
    r.lines.push_back("ok");
    return r;
  }
  if (cmd == "status") {
    if (args != 0) return usage("status");
    return {{"ok " + StatusLine(unit_.Status())}, false};
  }
  if (cmd == "log") {
    int n = 20;
    if (args > 1 || (args == 1 && (!ParseNumber(w[1], n) || n < 1))) return usage("log [n]");
    const std::vector<std::string> log = unit_.RecentLog();
    const std::size_t from = log.size() > static_cast<std::size_t>(n) ? log.size() - static_cast<std::size_t>(n) : 0;
    Reply r{{log.begin() + static_cast<std::ptrdiff_t>(from), log.end()}, false};
    r.lines.push_back("ok");
    return r;
  }
  if (cmd == "help") {
    Reply r{HelpLines(), false};
    r.lines.push_back("ok");
    return r;
  }
  if (cmd == "quit") {
    if (args != 0) return usage("quit");
    return {{"ok"}, true};
  }
  return Error("unknown command \"" + cmd + "\" (try help)");
}

std::string StatusLine(const UnitStatus& s) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "plugged=%s connected=%s calibration=%s mode=%s variant=%s intensity=%u gain=%.1f "
                "lever=%.3f sensor=%u buttons=0x%02X faults=%s",
                s.plugged ? "yes" : "no", s.connected ? "yes" : "no", s.calibrationMode ? "on" : "off",
                s.handbrakeMode ? "handbrake" : "sequential", VariantName(s.variant), static_cast<unsigned>(s.intensity), s.gainPercent,
                s.lever, static_cast<unsigned>(s.sensor), static_cast<unsigned>(s.buttonBits), s.faults.Names().c_str());
  return buf;
}

std::vector<std::string> HexDump(const NonVolatileMemory& nv) {
  std::vector<std::string> lines;
  for (std::size_t row = 0; row < nv.size(); row += 16) {
    char head[8];
    std::snprintf(head, sizeof head, "%04X: ", static_cast<unsigned>(kNonVolatileBase + row));
    lines.push_back(head + HexBytes(std::span(nv).subspan(row, 16)));
  }
  return lines;
}

}  // namespace vunit

#include "vunit/command_line.h"

#include <charconv>
#include <cstdio>

#include "platform/hid/units_dir.h"

namespace vunit {

namespace {

bool ParseInt(const std::string& text, int& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// "0x1209" or "1209" (hex either way, as USB ids are written).
bool ParseUsbId(std::string text, std::uint16_t& value) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
  const auto id = platform::ParseHexId(text);
  if (!id) return false;
  value = *id;
  return true;
}

// "8007,49 00" -> {"8007", "49", "00"}: commas or spaces between the words.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + ',') {
    if (c == ',' || c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

}  // namespace

std::string Usage(const std::string& program) {
  char vid[8];
  std::snprintf(vid, sizeof vid, "0x%04x", DefaultVendorId());
  return "Usage: " + program + " [options]\n"
         "A virtual handbrake / sequential shifter unit for the calibration tool.\n"
         "\n"
         "  --label NAME        unit label, 1 to 32 of A-Z a-z 0-9 _ - (default unit1)\n"
         "  --variant standard|b699\n"
         "                      the board: boot product id 0xB695 or 0xB699 (default standard)\n"
         "  --vendor-id 0xNNNN  USB vendor id presented (default " + vid + ")\n"
         "  --rate N            live reports per second, 0 = only on request (default 250)\n"
         "  --input-bytes N     input report data bytes after the report id (default 11)\n"
         "  --output-bytes N    output report data bytes after the report id (default 11)\n"
         "  --memory FILE       keep the non-volatile memory in FILE (256 bytes; created erased)\n"
         "  --preset NAME       load a stored state into the memory at start: " + PresetNameList() + "\n"
         "  --poke ADDR,BYTE... write bytes into the memory at start, all hex: --poke 8007,49\n"
         "  --fault NAME        a fault mode on from the start (repeatable): no-serial-reply, flood,\n"
         "                      stray-replies, unknown-ids, short-reports, long-reports,\n"
         "                      lying-descriptor, stop-reading, stop-sending, unplug-after-writes[=N]\n"
         "  --dir DIR           units directory (default $XDG_RUNTIME_DIR/hbcal/units\n"
         "                      or /tmp/hbcal-<uid>/units)\n"
         "  --unplugged         start unplugged\n"
         "  --no-window         no window: read commands from standard input (\"help\" lists them)\n"
         "  --log               copy the unit's log (commands received, connections) to stderr\n"
         "  --help              this text\n";
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine result;
  ProgramOptions& o = result.options;
  auto fail = [&](std::string why) {
    result.error = std::move(why);
    return result;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inlineValue = false;
    if (const std::size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    auto takeValue = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    auto flag = [&](bool& field, bool setTo) {
      if (inlineValue) return false;
      field = setTo;
      return true;
    };

    if (name == "--help" || name == "-h") {
      if (!flag(o.help, true)) return fail(name + " takes no value");
    } else if (name == "--no-window") {
      if (!flag(o.window, false)) return fail(name + " takes no value");
    } else if (name == "--unplugged") {
      if (!flag(o.startPlugged, false)) return fail(name + " takes no value");
    } else if (name == "--log") {
      if (!flag(o.logToStderr, true)) return fail(name + " takes no value");
    } else if (name == "--label") {
      if (!takeValue()) return fail("--label needs a name");
      o.unit.label = value;
    } else if (name == "--variant") {
      if (!takeValue() || (value != "standard" && value != "b699")) return fail("--variant: standard or b699");
      o.unit.variant = value == "b699" ? Variant::B699 : Variant::Standard;
    } else if (name == "--vendor-id") {
      if (!takeValue() || !ParseUsbId(value, o.unit.vendorId)) return fail("--vendor-id: four hex digits, e.g. 0x1209");
    } else if (name == "--rate") {
      if (!takeValue() || !ParseInt(value, o.unit.reportsPerSecond)) return fail("--rate needs a number");
    } else if (name == "--input-bytes") {
      if (!takeValue() || !ParseInt(value, o.unit.inputDataBytes)) return fail("--input-bytes needs a number");
    } else if (name == "--output-bytes") {
      if (!takeValue() || !ParseInt(value, o.unit.outputDataBytes)) return fail("--output-bytes needs a number");
    } else if (name == "--memory") {
      if (!takeValue() || value.empty()) return fail("--memory needs a file name");
      o.unit.memoryFile = value;
    } else if (name == "--preset") {
      if (!takeValue() || !PresetMemory(value, Variant::Standard)) return fail("--preset: one of " + PresetNameList());
      o.unit.preset = value;
    } else if (name == "--poke") {
      MemoryPoke poke;
      std::string why = takeValue() ? ParsePoke(SplitList(value), poke) : "an address and bytes";
      if (!why.empty()) return fail("--poke ADDR,BYTE...: " + why);
      o.unit.pokes.push_back(std::move(poke));
    } else if (name == "--fault") {
      if (!takeValue()) return fail("--fault needs a name");
      if (std::string why = ParseFaultOption(value, o.unit.faults); !why.empty()) return fail("--fault: " + why);
    } else if (name == "--dir") {
      if (!takeValue() || value.empty()) return fail("--dir needs a directory");
      o.unit.dir = value;
    } else {
      return fail("unknown argument \"" + args[i] + "\"");
    }
  }
  if (!o.help) {
    if (std::string why = CheckOptions(o.unit); !why.empty()) return fail(why);
  }
  return result;
}

}  // namespace vunit

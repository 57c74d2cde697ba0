/*
 * Turns the program's arguments into a ProgramOptions, and prints the list of options as help text
 * and as roff for the manual page. One table, kOptions, feeds all of this: the parser finds the
 * row for an argument and calls its apply function, which writes into the options or hands back an
 * error message. An empty string means success throughout. Parsing stops at the first error; if
 * there was none and help was not asked for, CheckOptions judges the finished unit options.
 */
#include "vunit/command_line.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>
#include <utility>

#include "platform/hid/units_dir.h"

namespace vunit {

namespace {

// The whole text must be one decimal number: "250" passes, while "250x", "" and a number too large
// for int fail. With "250x" value has already become 250 when false comes back, so a caller must
// not use it after a failure.
bool ParseInt(const std::string& text, int& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// "0x1209" or "1209" (hex either way, as USB ids are written).
bool ParseUsbId(std::string text, std::uint16_t& value) {
  // The size test leaves a bare "0x" as it is, so ParseHexId gets to judge it.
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
  // The added comma closes the last word, so nothing is left to push after the loop. Runs of
  // separators make no empty words: "8007,,49" gives {"8007", "49"}.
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

// Every option the program takes: its name, the value it takes (nullptr: none), what --help and
// the manual page say of it (lines after the first indented by the caller; @VENDOR_ID@ and
// @PRESETS@ stand for the build's values) and what it does. The parser, --help and the manual
// page all read this table.
struct Option {
  const char* name;
  const char* value;
  const char* help;
  // Applies a value (or the flag); "" on success, else the whole error message.
  std::string (*apply)(ProgramOptions& o, const std::string& value);
  const char* missing = nullptr;  // the message when the value is missing; nullptr: what apply says of ""
  const char* alias = nullptr;
  const char* manHelp = nullptr;  // what the manual page says instead of help
};

std::string SetVariant(ProgramOptions& o, const std::string& v) {
  if (v != "standard" && v != "b699") return "--variant: standard or b699";
  o.unit.variant = v == "b699" ? Variant::B699 : Variant::Standard;
  return {};
}

std::string SetVendorId(ProgramOptions& o, const std::string& v) {
  return ParseUsbId(v, o.unit.vendorId) ? "" : "--vendor-id: four hex digits, e.g. 0x1209";
}

// Checks the form only: "-5" is a number and is stored. The finished options still go through
// CheckOptions.
std::string Number(const std::string& v, int& field, const char* name) {
  return ParseInt(v, field) ? "" : std::string(name) + " needs a number";
}

std::string AddPoke(ProgramOptions& o, const std::string& v) {
  MemoryPoke poke;
  // The poke joins the list only once it has parsed, so repeated --poke options add up in the
  // order given.
  if (std::string why = ParsePoke(SplitList(v), poke); !why.empty()) return "--poke ADDR,BYTE...: " + why;
  o.unit.pokes.push_back(std::move(poke));
  return {};
}

// Works on the unit's faults in place, so several --fault options add up. ParseCommandLine splits
// at the first '=' only, so --fault=unplug-after-writes=3 arrives here as "unplug-after-writes=3".
std::string AddFault(ProgramOptions& o, const std::string& v) {
  const std::string why = ParseFaultOption(v, o.unit.faults);
  return why.empty() ? "" : "--fault: " + why;
}

// The field and the value it gets are template arguments, so that each instance is a plain
// function that fits the table's apply column. The text argument is ignored.
template <bool ProgramOptions::*Flag, bool Value>
std::string SetFlag(ProgramOptions& o, const std::string&) {
  o.*Flag = Value;
  return {};
}

// The order of the rows is the order in the help text and the manual page. A new option needs a
// row here and no change to the parser, but its name must be unique, since FindOption returns the
// first match.
const Option kOptions[] = {
    {"--label", "NAME", "unit label, 1 to 32 of A-Z a-z 0-9 _ - (default unit1)",
     [](ProgramOptions& o, const std::string& v) {
       // Accepts an empty text too, which is why this row carries its own message for a missing
       // value.
       o.unit.label = v;
       return std::string();
     },
     "--label needs a name"},
    {"--variant", "standard|b699", "the board: boot product id 0xB695 or 0xB699 (default standard)", SetVariant},
    {"--vendor-id", "0xNNNN", "USB vendor id presented (default @VENDOR_ID@)", SetVendorId},
    {"--rate", "N", "live reports per second, 0 = only on request (default 250)",
     [](ProgramOptions& o, const std::string& v) { return Number(v, o.unit.reportsPerSecond, "--rate"); }},
    {"--input-bytes", "N", "input report data bytes after the report id (default 11)",
     [](ProgramOptions& o, const std::string& v) { return Number(v, o.unit.inputDataBytes, "--input-bytes"); }},
    {"--output-bytes", "N", "output report data bytes after the report id (default 11)",
     [](ProgramOptions& o, const std::string& v) { return Number(v, o.unit.outputDataBytes, "--output-bytes"); }},
    {"--memory", "FILE", "keep the non-volatile memory in FILE (256 bytes; created erased)",
     [](ProgramOptions& o, const std::string& v) {
       if (v.empty()) return std::string("--memory needs a file name");
       o.unit.memoryFile = v;
       return std::string();
     }},
    {"--preset", "NAME", "load a stored state into the memory at start: @PRESETS@",
     [](ProgramOptions& o, const std::string& v) {
       // The name is only looked up here, with a fixed variant, since a --variant may still follow
       // among the arguments. What is kept is the name.
       if (!PresetMemory(v, Variant::Standard)) return "--preset: one of " + PresetNameList();
       o.unit.preset = v;
       return std::string();
     }},
    {"--poke", "ADDR,BYTE...", "write bytes into the memory at start, all hex: --poke 8007,49", AddPoke,
     "--poke ADDR,BYTE...: an address and bytes"},
    {"--fault", "NAME",
     "a fault mode on from the start (repeatable): no-serial-reply, flood,\n"
     "stray-replies, unknown-ids, short-reports, long-reports,\n"
     "lying-descriptor, stop-reading, stop-sending, unplug-after-writes[=N]",
     AddFault, "--fault needs a name"},
    {"--dir", "DIR", "units directory (default $XDG_RUNTIME_DIR/hbcal/units\nor /tmp/hbcal-<uid>/units)",
     [](ProgramOptions& o, const std::string& v) {
       if (v.empty()) return std::string("--dir needs a directory");
       o.unit.dir = v;
       return std::string();
     }},
    {"--unplugged", nullptr, "start unplugged", SetFlag<&ProgramOptions::startPlugged, false>},
    {"--no-window", nullptr, "no window: read commands from standard input (\"help\" lists them)",
     SetFlag<&ProgramOptions::window, false>},
    {"--log", nullptr, "copy the unit's log (commands received, connections) to stderr",
     SetFlag<&ProgramOptions::logToStderr, true>},
    {"--help", nullptr, "this text", SetFlag<&ProgramOptions::help, true>, nullptr, "-h",
     "print all options, with their defaults, and exit"},
};

// Without a message of its own, the option's apply function is run with an empty value on
// throwaway options, just for its error text: --rate gives "--rate needs a number". A row whose
// apply accepts "" must therefore set missing, or the parser would see an empty error and carry
// on.
std::string MissingValue(const Option& option) {
  if (option.missing != nullptr) return option.missing;
  ProgramOptions scratch;
  return option.apply(scratch, "");
}

std::string HelpText(const Option& option) {
  std::string text = option.help;
  // "0x", four digits and the terminator take 7 of the 8 bytes.
  char vid[8];
  std::snprintf(vid, sizeof vid, "0x%04x", DefaultVendorId());
  for (const auto& [marker, value] : {std::pair<std::string, std::string>{"@VENDOR_ID@", vid},
                                      std::pair<std::string, std::string>{"@PRESETS@", PresetNameList()}})
    if (const std::size_t at = text.find(marker); at != std::string::npos) text.replace(at, marker.size(), value);
  return text;
}

const Option* FindOption(const std::string& name) {
  for (const Option& option : kOptions)
    if (name == option.name || (option.alias != nullptr && name == option.alias)) return &option;
  return nullptr;
}

}  // namespace

std::string Usage(const std::string& program) {
  constexpr std::size_t kHelpColumn = 22;
  std::string usage = "Usage: " + program +
                      " [options]\n"
                      "A virtual handbrake / sequential shifter unit for the calibration tool.\n"
                      "\n";
  for (const Option& option : kOptions) {
    std::string head = std::string("  ") + option.name + (option.value ? std::string(" ") + option.value : "");
    // "  --label NAME" has 14 characters and gets 8 spaces to reach the column. "  --variant
    // standard|b699" has 25, so its help starts on the next line, indented to the same column.
    head +=
        head.size() < kHelpColumn ? std::string(kHelpColumn - head.size(), ' ') : "\n" + std::string(kHelpColumn, ' ');
    std::string help = HelpText(option);
    // Each pass prints one line of the help and cuts it off. From the second line on, head is only
    // padding, which keeps the text in its column.
    for (std::size_t nl; (nl = help.find('\n')) != std::string::npos;) {
      usage += head + help.substr(0, nl) + "\n";
      help.erase(0, nl + 1);
      head = std::string(kHelpColumn, ' ');
    }
    usage += head + help + "\n";
  }
  return usage;
}

std::string ManPageOptions() {
  // To roff a backslash starts an escape, so a literal one is written \e. A hyphen becomes \-,
  // which prints as a minus sign, as option names need.
  auto roff = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '-' ? std::string("\\-") : c == '\\' ? std::string("\\e") : std::string(1, c);
    return out;
  };
  std::string man;
  for (const Option& option : kOptions) {
    std::string help = option.manHelp != nullptr ? option.manHelp : HelpText(option);
    // The line breaks suit the column of the help text only; roff fills the paragraph itself.
    std::replace(help.begin(), help.end(), '\n', ' ');
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    if (!help.empty()) help[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(help[0])));
    man += ".TP\n";
    const std::string names = roff(option.name) + (option.alias != nullptr ? ", " + roff(option.alias) : "");
    // .BI sets its arguments in bold and italic by turns, without a space between them. The value
    // is therefore quoted with its leading space inside, as in .BI \-\-rate " N".
    man += option.value ? ".BI " + names + " \" " + roff(option.value) + "\"\n" : ".B " + names + "\n";
    man += roff(help) + ".\n";
  }
  return man;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine result;
  for (std::size_t i = 0; i < args.size() && result.error.empty(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Splits at the first '=' only, so --memory=a=b has the value "a=b". The optional tells --dir=
    // (an empty value) from --dir (its value is the next argument).
    if (const std::size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Option* option = FindOption(name);
    if (option == nullptr) {
      result.error = "unknown argument \"" + args[i] + "\"";
    } else if (option->value == nullptr && value) {
      result.error = name + " takes no value";
    } else if (option->value != nullptr && !value && i + 1 >= args.size()) {
      result.error = MissingValue(*option);
    } else {
      // The branch before this one has made sure that a next argument exists. It is taken whatever
      // it looks like: --label --log makes "--log" the label.
      if (option->value != nullptr && !value) value = args[++i];
      result.error = option->apply(result.options, value.value_or(""));
    }
  }
  // With --help the final check is skipped, so help can be had along with options that do not fit
  // together. An error found while parsing stands, even when --help came first.
  if (result.error.empty() && !result.options.help) result.error = CheckOptions(result.options.unit);
  return result;
}

}  // namespace vunit

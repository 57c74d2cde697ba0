/*
 * Reports in plain text which calibration units a user can open, both hidraw nodes and the sockets
 * of virtual units, and ends with one piece of advice. SystemCheckInputs supplies the real
 * directories, user name and open test; RunBenchCheck works from whatever CheckInputs it is given.
 * Going through the devices, it sorts their paths into lists of usable, refused and unsuitable
 * ones. The closing advice is chosen from those lists, and the result is true when the usable list
 * has an entry.
 */
#include "app/bench_check.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "app/zelvane_dlg.h"
#include "device/access_denied.h"
#include "device/udev_rule.h"
#include "platform/hid/report_descriptor.h"
#include "platform/hid/unix_address.h"
#include "platform/hid/units_dir.h"
#include "platform/hid/utf8.h"

namespace fs = std::filesystem;
using platform::hid_internal::ToUtf8;

namespace {

std::string Hex4(unsigned id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", id & 0xFFFFu);
  return text;
}

// An id without a name in the user or group database is shown as its number. The mask 07777 drops
// the file type bits: st_mode 020660, a character device, gives "0660".
std::string OwnerAndMode(const struct stat& st) {
  const passwd* user = ::getpwuid(st.st_uid);
  const group* grp = ::getgrgid(st.st_gid);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "owner " + (user ? std::string(user->pw_name) : std::to_string(st.st_uid)) + ":" +
         (grp ? std::string(grp->gr_name) : std::to_string(st.st_gid)) + ", mode " + mode;
}

// The entries beyond owner, group and other, which is where uaccess puts the user at the seat.
std::string AclText(const std::string& path) {
  acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return errno == ENOTSUP ? "not supported here" : std::string("unreadable: ") + std::strerror(errno);
  std::string text = "none";
  // acl_equiv_mode gives 0 when the mode bits already say all that the ACL says, and the text
  // stays "none". The ACL and its text are separate allocations, so each needs its own acl_free.
  if (::acl_equiv_mode(acl, nullptr) != 0) {
    if (char* t = ::acl_to_any_text(acl, nullptr, ',', 0)) {
      text = t;
      ::acl_free(t);
    }
  }
  ::acl_free(acl);
  return text;
}

std::string OpenVerdict(int err) { return err == 0 ? "yes" : std::string("no (") + std::strerror(err) + ")"; }

struct HidrawUnit {
  std::string name;  // hidraw3
  std::string hidName;
};

// Gives the value of the first line that begins with key and "=". A file that cannot be opened
// yields no lines and so gives nullopt, just as a missing key does.
std::optional<std::string> UeventValue(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return std::nullopt;
}

// Our units among the hidraw entries, in node number order, and how many other devices there are.
std::vector<HidrawUnit> ListHidrawUnits(const std::string& classDir, int& others) {
  std::vector<std::pair<long, HidrawUnit>> found;
  others = 0;
  std::error_code ec;
  // With ec given, a class directory that cannot be opened makes an empty range instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(classDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("hidraw")) continue;
    const std::string uevent = classDir + "/" + name + "/device/uevent";
    const auto hidId = UeventValue(uevent, "HID_ID");  // bus:vendor:product, 4 + 8 + 8 hex digits
    std::uint16_t vendor = 0, product = 0;
    // "0003:00001234:0000ABCD" has 4 + 1 + 8 + 1 + 8 = 22 characters. The vendor field begins at 5
    // and the product field at 14, so their low four digits begin at 9 and 18. With another length
    // both ids stay 0.
    if (hidId && hidId->size() == 22) {
      vendor = platform::ParseHexId(hidId->substr(9, 4)).value_or(0);
      product = platform::ParseHexId(hidId->substr(18, 4)).value_or(0);
    }
    if (vendor != kVendorId || product != kProductId) {
      ++others;
      continue;
    }
    found.push_back({std::strtol(name.c_str() + 6, nullptr, 10), {name, UeventValue(uevent, "HID_NAME").value_or("")}});
  }
  // Sorted by number, since text order would put hidraw10 before hidraw2.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<HidrawUnit> units;
  for (auto& f : found) units.push_back(std::move(f.second));
  return units;
}

std::string ReportsLine(const std::string& descriptorFile, bool& longEnough) {
  std::ifstream in(descriptorFile, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  longEnough = false;
  // Streambuf iterators do not set the stream's state at the end of the file, so !in means here
  // that the open failed. An empty file that opens goes on to the parser.
  if (!in && bytes.empty()) return "report descriptor unreadable";
  const auto lengths = platform::ParseReportLengths(bytes.data(), bytes.size());
  if (!lengths) return "report descriptor malformed (" + std::to_string(bytes.size()) + " bytes)";
  longEnough = lengths->input >= kMinReportLength && lengths->output >= kMinReportLength;
  return "reports: input " + std::to_string(lengths->input) + ", output " + std::to_string(lengths->output) +
         " bytes (" + std::to_string(kMinReportLength) + " needed)" + (longEnough ? "" : ": too short, not used");
}

// Asks the kernel by a real open or connect that is closed at once, so that ACLs count as well as
// the mode bits.
int OpenErrorOnSystem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISSOCK(st.st_mode)) {
    // Non-blocking, so that a listener with a full queue gives an error instead of holding up the
    // check.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    const std::optional<sockaddr_un> addr = platform::UnixSocketAddress(path);
    if (!addr) {
      ::close(fd);
      return ENAMETOOLONG;
    }
    // errno is copied before close, which may overwrite it.
    const int err = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 ? 0 : errno;
    ::close(fd);
    return err;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

}  // namespace

// Names the effective user, the one that opens are checked against. The values follow the order of
// the fields in CheckInputs; two swapped strings would still compile.
CheckInputs SystemCheckInputs() {
  const passwd* user = ::getpwuid(::geteuid());
  return {"/sys/class/hidraw", "/dev",       DefaultUdevRuleDirs(), platform::DefaultUnitsDir(),
          user ? user->pw_name : std::to_string(::geteuid()), OpenErrorOnSystem};
}

bool RunBenchCheck(const CheckInputs& in, std::ostream& out) {
  out << "hbcal " << HBCAL_VERSION << " check for units with vendor id 0x" << Hex4(kVendorId) << ", product id 0x"
      << Hex4(kProductId) << ", as user " << in.userName << "\n\n";

  // A hidraw node that exists goes into one of the first three lists. The open error is looked at
  // first, so a node that is refused and also too short counts as denied.
  std::vector<std::string> usable, denied, tooShort, deniedVirtual;
  int others = 0;
  const auto hidraw = ListHidrawUnits(in.sysClassHidraw, others);
  out << "Units on hidraw (" << others << " other hidraw devices):\n";
  if (hidraw.empty()) out << "  none\n";
  for (const HidrawUnit& unit : hidraw) {
    const std::string node = in.devDir + "/" + unit.name;
    out << "  " << node << (unit.hidName.empty() ? "" : " \"" + unit.hidName + "\"") << "\n";
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) {
      out << "    no node: " << std::strerror(errno) << " (udev has not made it yet?)\n";
      continue;
    }
    const int err = in.openError(node);
    // ReportsLine sets this while the lines below are written, so the node can be sorted into a
    // list only after that statement.
    bool longEnough = false;
    out << "    " << OwnerAndMode(st) << ", ACL " << AclText(node) << "\n"
        << "    can open: " << OpenVerdict(err) << "\n"
        << "    " << ReportsLine(in.sysClassHidraw + "/" + unit.name + "/device/report_descriptor", longEnough) << "\n";
    (err != 0 ? denied : longEnough ? usable : tooShort).push_back(node);
  }

  // The order of the result matters: the first rule is taken as the one udev reads, and later ones
  // are shown as hidden by it.
  const auto rules = FindUdevRule(in.ruleDirs);
  out << "\nudev rule " << kUdevRuleFileName << ":\n";
  if (rules.empty()) {
    out << "  not installed (looked in";
    for (const std::string& dir : in.ruleDirs) out << " " << dir;
    out << ")\n";
  }
  for (std::size_t i = 0; i < rules.size(); ++i) {
    out << "  " << rules[i].path << (rules[i].ours ? "" : ": not for these units")
        << (i > 0 ? ": hidden by the first, udev does not read it" : "") << "\n";
  }

  out << "\nVirtual units in " << in.unitsDir << ":\n";
  struct stat dirSt {};
  if (::stat(in.unitsDir.c_str(), &dirSt) != 0) {
    out << "  the directory does not exist (no virtual unit has run as " << in.userName << ")\n";
  } else {
    // With a problem text the sockets are still listed with their open results, but none of them
    // can become usable or denied.
    const std::string problem = platform::CheckUnitsDir(in.unitsDir);
    out << "  " << OwnerAndMode(dirSt) << (problem.empty() ? "" : ": ignored, " + problem) << "\n";
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(in.unitsDir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    int listed = 0;
    for (const std::string& name : names) {
      const auto unit = platform::ParseUnitSocketName(name);
      if (!unit) continue;
      ++listed;
      const std::string path = in.unitsDir + "/" + name;
      const bool ours = unit->vendorId == kVendorId && unit->productId == kProductId;
      const int err = in.openError(path);
      out << "  " << name << ": " << (ours ? "" : "another vendor or product id, ") << "can open: " << OpenVerdict(err)
          << "\n";
      if (ours && problem.empty() && err == 0) usable.push_back(path);
      // A socket that fails for a reason other than permission shows its error in the line above
      // and enters neither list.
      if (ours && problem.empty() && IsPermissionError(err)) deniedVirtual.push_back(path);
    }
    if (listed == 0) out << "  none\n";
  }

  out << "\n";
  // The first list with an entry decides. With hidraw3 denied and a virtual unit that opens, the
  // advice is to start hbcal and the result is true. Hidraw nodes were added first, so front()
  // prefers them to virtual units.
  if (!usable.empty()) {
    out << "hbcal can use the unit at " << usable.front() << ": start hbcal.\n";
  } else if (!denied.empty()) {
    out << "The unit at " << denied.front() << " is there but " << in.userName
        << " may not open it; run: " << ToUtf8(AdviceForRule(rules, in.ruleDirs).command) << "\n";
  } else if (!deniedVirtual.empty()) {
    out << "The virtual unit at " << deniedVirtual.front() << " is there but " << in.userName
        << " may not open it: start hbcal-virtual-unit as " << in.userName << ".\n";
  } else if (!tooShort.empty()) {
    out << "The unit at " << tooShort.front()
        << " does not describe the reports of a calibration unit: try another unit, and report its firmware.\n";
  } else {
    out << "No unit is plugged in: plug one in (or start hbcal-virtual-unit) and run hbcal --check again.\n";
  }
  return !usable.empty();
}

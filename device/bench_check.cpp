/*
 * Writes the --check report and decides whether a unit can be used. RunBenchCheck passes one
 * CheckFindings through the collectors, which print their sections as they go and add what they
 * find; JudgeBench then turns the findings into the closing lines without looking at the system
 * again. The hidraw collector has to run before the one for virtual units, because the verdict
 * takes the first unit in a given state. Listing, trial opens and lock holders come through
 * CheckInputs, while owner, mode and ACL are read straight from the paths.
 */
#include "device/bench_check.h"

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

#include "app/zelvane_dlg.h"
#include "device/access_denied.h"
#include "platform/hid/report_descriptor.h"
#include "platform/hid/unix_address.h"
#include "platform/hid/utf8.h"

namespace fs = std::filesystem;
using platform::HexId;
using platform::hid_internal::ToUtf8;

namespace {

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: a
// character device with st_mode 020660 prints as 0660. An id without a name is printed as its
// number.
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
  // A file system without ACLs is an ordinary answer here, so it is worded apart from real read
  // errors.
  if (acl == nullptr)
    return errno == ENOTSUP ? "not supported here" : std::string("unreadable: ") + std::strerror(errno);
  std::string text = "none";
  // Zero means the ACL says no more than the mode bits do, and the text stays "none". Otherwise
  // the whole ACL is printed, base entries included, joined by commas to stay on one line.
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

std::string ReportsLine(const std::string& descriptorFile, bool& longEnough) {
  std::ifstream in(descriptorFile, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Set before the early returns, so that a descriptor that cannot be read or parsed counts as too
  // short.
  longEnough = false;
  // The iterators read the buffer directly and leave the stream's state alone, so a failed stream
  // here means the file did not open. A file that opens but is empty goes on to the parser.
  if (!in && bytes.empty()) return "report descriptor unreadable";
  const auto lengths = platform::ParseReportLengths(bytes.data(), bytes.size());
  if (!lengths) return "report descriptor malformed (" + std::to_string(bytes.size()) + " bytes)";
  // Both directions must reach the minimum; one short report is enough to rule the unit out.
  longEnough = lengths->input >= kMinReportLength && lengths->output >= kMinReportLength;
  return "reports: input " + std::to_string(lengths->input) + ", output " + std::to_string(lengths->output) +
         " bytes (" + std::to_string(kMinReportLength) + " needed)" + (longEnough ? "" : ": too short, not used");
}

// A node whose ids are unknown counts as another device.
bool IsOurs(const std::optional<platform::UsbIds>& ids) {
  return ids && ids->vendorId == kVendorId && ids->productId == kProductId;
}

// One of our nodes: its lines, and what became of it.
std::optional<UnitFinding> CheckHidrawNode(const CheckInputs& in, const platform::HidrawNode& node, std::ostream& out) {
  out << "  " << node.devNode << (node.name.empty() ? "" : " \"" + node.name + "\"")
      << (node.interfaceNumber < 0 ? "" : ", USB interface " + std::to_string(node.interfaceNumber)) << "\n";
  struct stat st {};
  // Without a node there is nothing to open, so the unit is reported here but left out of the
  // findings and the verdict.
  if (::stat(node.devNode.c_str(), &st) != 0) {
    out << "    no node: " << std::strerror(errno) << " (udev has not made it yet?)\n";
    return std::nullopt;
  }
  const int err = in.openError(node.devNode);
  bool longEnough = false;
  // ReportsLine sets longEnough as a side effect, so this has to run before the state is chosen
  // below.
  out << "    " << OwnerAndMode(st) << ", ACL " << AclText(node.devNode) << "\n"
      << "    can open: " << OpenVerdict(err) << "\n"
      << "    " << ReportsLine(node.reportDescriptorFile, longEnough) << "\n";
  // Starts as usable and is then marked down. A lock holder comes before an open error, and an
  // open error before short reports, so only the first obstacle that applies is recorded.
  UnitFinding found{node.devNode, false, UnitState::Usable, {}};
  if (const auto holder = in.holder(node.devNode)) {
    found = {node.devNode, false, UnitState::InUse, platform::InUseText(holder)};
    out << "    " << found.inUse << "\n";
  } else if (err != 0) {
    found.state = UnitState::Denied;
  } else if (!longEnough) {
    found.state = UnitState::ReportsTooShort;
  }
  return found;
}

// Collector: the units on hidraw, from the lister discovery walks.
void CollectHidrawUnits(const CheckInputs& in, std::ostream& out, CheckFindings& found) {
  const platform::HidrawListing listing = in.listHidraw();
  const auto others = std::count_if(listing.nodes.begin(), listing.nodes.end(),
                                    [](const platform::HidrawNode& n) { return !IsOurs(n.ids); });
  out << "Units on hidraw (" << others << " other hidraw devices):\n";
  if (!listing.listed) {
    out << "  cannot tell: udev cannot list the hidraw devices (is /sys mounted and readable?)\n";
    return;
  }
  // Also true for an empty listing, where both sides are 0.
  if (others == static_cast<long>(listing.nodes.size())) out << "  none\n";
  for (const platform::HidrawNode& node : listing.nodes) {
    if (!IsOurs(node.ids)) continue;
    if (auto unit = CheckHidrawNode(in, node, out)) found.units.push_back(std::move(*unit));
  }
}

// Collector: the copies of our udev rule, the one udev reads first.
void CollectRules(const CheckInputs& in, std::ostream& out, CheckFindings& found) {
  found.rules = FindUdevRule(in.ruleDirs);
  const auto& rules = found.rules;
  out << "\nudev rule " << kUdevRuleFileName << ":\n";
  if (rules.empty()) {
    out << "  not installed (looked in";
    for (const std::string& dir : in.ruleDirs) out << " " << dir;
    out << ")\n";
  }
  // Only the first copy is judged by its content; for later ones, being hidden is all that
  // matters.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    out << "  " << rules[i].path;
    if (i > 0) {
      out << ": hidden by the first, udev does not read it";
    } else if (!rules[i].ours) {
      out << ": not for these units";
    } else {
      out << (rules[i].group.empty() ? ": gives access to the user at this machine's screen (uaccess)"
                                     : ": gives access to the members of group " + rules[i].group);
    }
    out << "\n";
  }
}

// Collector: the virtual units in the runtime directory the tool itself uses.
void CollectVirtualUnits(const CheckInputs& in, std::ostream& out, CheckFindings& found) {
  const std::string& dir = in.unitsDir.dir;
  out << "\nVirtual units in " << dir << ":\n  looked there because " << in.unitsDir.reason << "\n";
  struct stat dirSt {};
  if (::stat(dir.c_str(), &dirSt) != 0) {
    out << "  the directory does not exist (no virtual unit has run as " << in.userName << ")\n";
    return;
  }
  // A problem with the directory does not end the section: its sockets are still listed for the
  // reader, but the check further down keeps them out of the findings.
  const std::string problem = platform::CheckUnitsDir(dir);
  out << "  " << OwnerAndMode(dirSt) << (problem.empty() ? "" : ": ignored, " + problem) << "\n";
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty range instead of an
  // exception. Directory order is unspecified, hence the sort that follows.
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  int listed = 0;
  for (const std::string& name : names) {
    const auto unit = platform::ParseUnitSocketName(name);
    if (!unit) continue;
    ++listed;
    const std::string path = dir + "/" + name;
    const bool ours = unit->vendorId == kVendorId && unit->productId == kProductId;
    const int err = in.openError(path);
    const auto holder = in.holder(path);
    out << "  " << name << ": " << (ours ? "" : "another vendor or product id, ") << "can open: " << OpenVerdict(err)
        << (holder ? ", " + platform::InUseText(holder) : "") << "\n";
    if (!ours || !problem.empty()) continue;
    if (holder) {
      // Other errors leave only the printed line. A socket file whose process has gone, for
      // example, refuses the connection with ECONNREFUSED and is not counted as a unit.
      found.units.push_back({path, true, UnitState::InUse, platform::InUseText(holder)});
    } else if (err == 0 || IsPermissionError(err)) {
      found.units.push_back({path, true, err == 0 ? UnitState::Usable : UnitState::Denied, {}});
    }
  }
  if (listed == 0) out << "  none\n";
}

// Finds out by really opening or connecting and closing again at once, so that the mode, the ACL
// and the user's groups are all weighed by the kernel.
int OpenErrorOnSystem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  // A socket file cannot be opened with open(), so access is tried by connecting. Non-blocking
  // mode keeps a full backlog from stalling the check.
  if (S_ISSOCK(st.st_mode)) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    const std::optional<sockaddr_un> addr = platform::UnixSocketAddress(path);
    if (!addr) {
      ::close(fd);
      return ENAMETOOLONG;
    }
    // errno is saved before close, which may change it.
    const int err = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 ? 0 : errno;
    ::close(fd);
    return err;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// The first unit in discovery's order (hidraw nodes before virtual units) in state.
const UnitFinding* First(const CheckFindings& found, UnitState state) {
  // The pointer leads into found.units and holds only as long as that vector is left unchanged.
  for (const UnitFinding& unit : found.units)
    if (unit.state == state) return &unit;
  return nullptr;
}

}  // namespace

CheckInputs SystemCheckInputs() {
  // The values follow the order of the fields in CheckInputs; a field moved there has to move here
  // too.
  return {platform::ListHidrawNodes, DefaultUdevRuleDirs(), platform::DefaultUnitsPlace(),
          CurrentUserName(),         OpenErrorOnSystem,     platform::UnitLockHolder};
}

CheckVerdict JudgeBench(const CheckFindings& found, const std::vector<std::string>& ruleDirs,
                        const std::string& userName) {
  CheckVerdict verdict;
  // States are tried from best to worst over the whole list, not unit by unit: with a denied
  // hidraw node and a usable virtual unit, the verdict is usable and names the virtual one.
  if (const UnitFinding* unit = First(found, UnitState::Usable)) {
    verdict.usable = true;
    if (found.units.size() > 1)
      verdict.lines.push_back(std::to_string(found.units.size()) + " units: hbcal takes the first it can open, " +
                              unit->path + ".");
    verdict.lines.push_back("hbcal can use the unit at " + unit->path + ": start hbcal.");
  } else if (const UnitFinding* held = First(found, UnitState::InUse)) {
    verdict.lines.push_back("The unit at " + held->path + " is " + held->inUse +
                            ": use that window, or close it and start hbcal again.");
  } else if (const UnitFinding* denied = First(found, UnitState::Denied); denied != nullptr && !denied->isVirtual) {
    verdict.lines.push_back("The unit at " + denied->path + " is there but " + userName +
                            " may not open it; run: " + ToUtf8(AdviceForRule(found.rules, ruleDirs, userName).command));
  } else if (denied != nullptr) {
    // denied is still in scope from the condition above. That it is virtual means no hidraw node
    // was denied, since those stand first in the list.
    verdict.lines.push_back("The virtual unit at " + denied->path + " is there but " + userName +
                            " may not open it: start hbcal-virtual-unit as " + userName + ".");
  } else if (const UnitFinding* tooShort = First(found, UnitState::ReportsTooShort)) {
    verdict.lines.push_back(
        "The unit at " + tooShort->path +
        " does not describe the reports of a calibration unit: try another unit, and report its firmware.");
  } else {
    verdict.lines.push_back(
        "No unit is plugged in: plug one in (or start hbcal-virtual-unit) and run hbcal --check again.");
  }
  return verdict;
}

bool RunBenchCheck(const CheckInputs& in, std::ostream& out) {
  out << "hbcal " << HBCAL_VERSION << " check for units with vendor id 0x" << HexId(kVendorId) << ", product id 0x"
      << HexId(kProductId) << ", as user " << in.userName << "\n\n";
  CheckFindings found;
  CollectHidrawUnits(in, out, found);
  CollectRules(in, out, found);
  CollectVirtualUnits(in, out, found);
  const CheckVerdict verdict = JudgeBench(found, in.ruleDirs, in.userName);
  out << "\n";
  for (const std::string& line : verdict.lines) out << line << "\n";
  return verdict.usable;
}

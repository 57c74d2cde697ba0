/*
 * Turns the copies of the udev rule that were found into a finding and a shell command, then wraps
 * both in the text shown for a unit that may not be opened. AccessDeniedMessage answers for
 * sockets by itself and passes other paths to AdviceForRule, which picks the first case that fits.
 * Nothing is kept between calls: rules, directories and user name come in as arguments, and the
 * commands are only put into words, not run.
 */
#include "device/access_denied.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/hid/utf8.h"

using platform::hid_internal::FromUtf8;

namespace {

// Joins the items for use in a sentence: {a, b, c} gives "a, b and c", one item stands alone, and
// an empty list gives an empty string.
std::wstring ListOf(const std::vector<std::string>& items) {
  std::wstring list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) list += i + 1 == items.size() ? L" and " : L", ";
    list += FromUtf8(items[i]);
  }
  return list;
}

// tee runs under sudo because a plain redirection would be opened by the user's own shell, without
// root's rights. Its copy to standard output is dropped, and the reload runs only when tee has
// succeeded.
std::wstring InstallCommand(const std::string& ruleDir) {
  return L"hbcal --print-udev-rule | sudo tee " + FromUtf8(ruleDir + "/" + kUdevRuleFileName) + L" >/dev/null && " +
         FromUtf8(kUdevReloadCommand);
}

}  // namespace

std::string CurrentUserName() {
  const passwd* user = ::getpwuid(::geteuid());
  return user != nullptr ? user->pw_name : std::to_string(::geteuid());
}

AccessAdvice AdviceForRule(const std::vector<UdevRulePlace>& rules, const std::vector<std::string>& ruleDirs,
                           const std::string& userName) {
  // The fallback keeps front() off an empty vector.
  const std::string localDir = ruleDirs.empty() ? std::string("/etc/udev/rules.d") : ruleDirs.front();
  if (rules.empty())
    return {L"The hbcal udev rule is not installed (looked in " + ListOf(ruleDirs) + L").", InstallCommand(localDir)};
  if (rules.size() > 1 && !rules.front().ours) {
    // udev reads only the first copy, and this one hides what the installed package brings.
    std::vector<std::string> paths;
    for (const auto& r : rules) paths.push_back(r.path);
    const std::wstring where = L"The hbcal udev rule is installed in " + std::to_wstring(rules.size()) + L" places (" +
                               ListOf(paths) + L"); udev reads only the first.";
    std::wstring remove = L"sudo rm";
    // The last copy is left out of this loop because it may be the one to keep. With copies A, B
    // and C where only C is ours, the command removes A and B and reloads; if C is not ours
    // either, it goes too and a new copy is installed.
    for (std::size_t i = 0; i + 1 < rules.size(); ++i) remove += L" " + FromUtf8(rules[i].path);
    if (!rules.back().ours) remove += L" " + FromUtf8(rules.back().path);
    const std::wstring then = rules.back().ours ? FromUtf8(kUdevReloadCommand) : InstallCommand(localDir);
    return {where, remove + L" && " + then};
  }
  const std::wstring path = FromUtf8(rules.front().path);
  if (!rules.front().group.empty()) {
    // The kiosk copy the operator guide describes: access through a group, wherever one logs in.
    const std::wstring group = FromUtf8(rules.front().group);
    // -a makes usermod add the group; -G alone would replace the user's other supplementary
    // groups.
    return {L"The hbcal udev rule " + path + L" gives access to the members of group " + group + L", and " +
                FromUtf8(userName) + L" is not one of them yet (after joining it, log out and in again).",
            L"sudo usermod -aG " + group + L" " + FromUtf8(userName)};
  }
  if (!rules.front().ours)
    return {L"The udev rule " + path + L" is not for the units this hbcal looks for (another vendor id?).",
            InstallCommand(localDir)};
  return {L"The hbcal udev rule is installed (" + path +
              L"), but it gives access only to the user logged in at this machine's own screen and "
              L"keyboard, once udev has applied it. Logged in remotely or as a kiosk user, see the "
              L"operator guide for the plugdev alternative.",
          FromUtf8(kUdevReloadCommand)};
}

bool IsPermissionError(int errorNumber) { return errorNumber == EACCES || errorNumber == EPERM; }

std::wstring AccessDeniedMessage(const std::wstring& path, const std::vector<UdevRulePlace>& rules,
                                 const std::vector<std::string>& ruleDirs, const std::string& userName) {
  // udev rules do not govern these sockets, so the rules, directories and user name play no part
  // in this answer.
  if (path.ends_with(L".sock")) {
    return L"hbcal may not open the virtual unit at " + path +
           L".\n\nIts socket belongs to another user: start hbcal-virtual-unit as the user who runs hbcal.";
  }
  const auto [finding, command] = AdviceForRule(rules, ruleDirs, userName);
  return L"hbcal may not open the unit at " + path + L" (permission denied).\n\n" + finding +
         L"\n\nTo fix it, run:\n\n    " + command +
         L"\n\nhbcal then connects to the unit by itself; if it does not, unplug the unit and plug it in again.";
}

#pragma once
// What the operator is told when a unit is there but this user may not open it.
#include <string>
#include <vector>

#include "device/udev_rule.h"

// A permission error that lasts this long after it was first met is no longer udev still
// applying the rule to a node that has just appeared.
inline constexpr unsigned kAccessGraceMs = 2000;

bool IsPermissionError(int errorNumber);

// The name of the user this process runs as (the number when it has none).
std::string CurrentUserName();

// What the copies of our udev rule found in ruleDirs say about a hidraw node that userName may not
// open, and the one command that puts it right. udev reads only the first copy: when that one is
// ours, copies after it (the packaged rule behind a kiosk copy in /etc) are no fault.
struct AccessAdvice {
  std::wstring finding;
  std::wstring command;
};
AccessAdvice AdviceForRule(const std::vector<UdevRulePlace>& rules, const std::vector<std::string>& ruleDirs,
                           const std::string& userName);

// The message for the unit at path (a hidraw node, or a virtual unit's socket when it ends in
// ".sock"), given the copies of our udev rule found in ruleDirs and who may not open it: what is wrong and the one
// command that puts it right.
std::wstring AccessDeniedMessage(const std::wstring& path, const std::vector<UdevRulePlace>& rules,
                                 const std::vector<std::string>& ruleDirs, const std::string& userName);

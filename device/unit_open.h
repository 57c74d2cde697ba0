#pragma once
// Opening a unit for the transport: what discovery and the transport share.
#include <string>

#include "platform/hid/hid_device.h"

// Opens the unit at path; a unit whose reports are too short for the commands and the decoder is
// refused, with the reason.
platform::HidOpenResult OpenUnit(const std::wstring& path);

// The trace line for a unit that could not be opened.
std::wstring CannotOpenTrace(const std::wstring& path, const std::wstring& why);

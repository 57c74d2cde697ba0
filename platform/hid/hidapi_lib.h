#pragma once
// hidapi's process-wide state: initialised once, and guarded, since its calls that take no device
// (enumeration, opening, the global error text) share one error string.
#include <mutex>

namespace platform::hid_internal {

std::mutex& HidapiMutex();
// hid_init's outcome; the first call makes it. Call with HidapiMutex held.
bool HidapiReady();

}  // namespace platform::hid_internal

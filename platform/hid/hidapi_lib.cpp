/*
 * Initialises hidapi on the first HidapiReady call, keeps the outcome for later calls and shuts it
 * down at static destruction.
 */
#include "platform/hid/hidapi_lib.h"

#include <hidapi/hidapi.h>

namespace platform::hid_internal {

namespace {
struct Library {
  Library() : ready(hid_init() == 0) {}
  ~Library() { hid_exit(); }
  bool ready;
};
}  // namespace

std::mutex& HidapiMutex() {
  static std::mutex mutex;
  return mutex;
}

bool HidapiReady() {
  static const Library library;
  return library.ready;
}

}  // namespace platform::hid_internal

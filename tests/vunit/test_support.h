#pragma once
// Helpers for the virtual unit's tests: a private directory and the tool's side of a unit socket.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scratch_files.h"
#include "vunit/firmware_model.h"

namespace vunit::test {

using namespace std::chrono_literals;

using ::TempDir;

// Output report id 1 with the given bytes from byte 1 on, zero-padded to 1 + dataBytes.
Report Command(std::initializer_list<std::uint8_t> bytes, int dataBytes = kMinDataBytes);

// The tool's end of a unit connection.
class ToolClient {
 public:
  ToolClient() = default;
  ~ToolClient();
  ToolClient(const ToolClient&) = delete;
  ToolClient& operator=(const ToolClient&) = delete;

  bool Connect(const std::string& socketPath);
  void Close();
  bool Send(const Report& report);
  // False at once when the socket has no room for it.
  bool SendNoWait(const Report& report);
  // The next message, or nullopt when none arrives in time. *closed is set when the unit ended
  // the connection instead.
  std::optional<Report> Receive(std::chrono::milliseconds timeout, bool* closed = nullptr);
  // The next message with report id `id`, skipping others (live reports).
  std::optional<Report> ReceiveId(std::uint8_t id, std::chrono::milliseconds timeout);
  // Connects and takes the descriptor that comes first.
  std::optional<Report> ConnectAndTakeDescriptor(const std::string& socketPath);

 private:
  int fd_ = -1;
};

}  // namespace vunit::test

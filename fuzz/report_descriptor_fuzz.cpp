// Any bytes at all may arrive as a report descriptor, from a unit or from a broken device.
// Besides staying inside the buffer, the parser must keep the property checked below; a
// violation aborts, which libFuzzer and the corpus test both report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/hid/report_descriptor.h"

namespace {

bool Same(const std::optional<platform::ReportLengths>& a, const std::optional<platform::ReportLengths>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->input == b->input && a->output == b->output && a->feature == b->feature &&
         a->reportIds == b->reportIds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact copy, so that reading one byte too far is caught even when the caller's buffer is
  // larger than size.
  const std::vector<std::uint8_t> exact(data, data + size);
  const auto lengths = platform::ParseReportLengths(exact.data(), exact.size());

  if (lengths) {
    // Items that declare no report data change no length: an empty long item and an End
    // Collection after a well-formed descriptor.
    std::vector<std::uint8_t> longer(exact);
    longer.insert(longer.end(), {0xFE, 0x00, 0x00, 0xC0});
    if (!Same(lengths, platform::ParseReportLengths(longer.data(), longer.size()))) std::abort();
  }
  return 0;
}

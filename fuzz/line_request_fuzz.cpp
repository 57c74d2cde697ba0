// A request to the line view may be anything. Whatever its method and target, the parser ends;
// a refusal is a 4xx with a short one-line reason; what it accepts is a GET or HEAD of a page whose
// serial, station, file and value are within their bounds, and the target written for it
// (RequestTarget) is read back as the same request.
//
// Input: the method up to the first space, the target after it (all of it as a GET's target when
// there is no space), so that a seed reads as a request line: "GET /yield?since=2026-12-15".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "lineview/request.h"

namespace {

constexpr std::size_t kMaxReasonBytes = 200;

void Require(bool ok) {
  if (!ok) std::abort();
}

bool Plain(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool SameTime(const std::optional<records::TimeArg>& a, const std::optional<records::TimeArg>& b) {
  return a.has_value() == b.has_value() && (!a || (a->ms == b->ms && a->wall_clock == b->wall_clock));
}

bool Same(const lineview::PageRequest& a, const lineview::PageRequest& b) {
  return a.page == b.page && a.api == b.api && SameTime(a.window.since, b.window.since) &&
         SameTime(a.window.until, b.window.until) && a.station == b.station && a.firmware == b.firmware &&
         a.value == b.value && a.serial == b.serial && a.file == b.file;
}

void CheckAccepted(std::string_view method, std::string_view target, const lineview::PageRequest& request) {
  Require(method == "GET" || method == "HEAD");
  Require(target.size() <= lineview::kMaxTargetBytes);
  if (request.page == lineview::Page::kUnit) {
    Require(!request.serial.empty() && request.serial.size() <= lineview::kMaxSerialBytes && Plain(request.serial));
  } else {
    Require(request.serial.empty());
  }
  Require((request.page == lineview::Page::kStatic) != request.file.empty());
  Require(request.file.find("..") == std::string::npos && request.file.find('/') == std::string::npos);
  if (request.station) Require(request.station->size() <= lineview::kMaxStationBytes && Plain(*request.station));
  if (request.value) Require(request.value->size() <= lineview::kMaxValueNameBytes);

  const std::string written = lineview::RequestTarget(request);
  const auto again = lineview::ParseRequest("GET", written);
  const auto* back = std::get_if<lineview::PageRequest>(&again);
  Require(back != nullptr && Same(*back, request) && lineview::RequestTarget(*back) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t space = input.find(' ');
  const std::string_view method = space == std::string_view::npos ? "GET" : input.substr(0, space);
  const std::string_view target = space == std::string_view::npos ? input : input.substr(space + 1);

  const auto parsed = lineview::ParseRequest(method, target);
  if (const auto* error = std::get_if<lineview::RequestError>(&parsed)) {
    Require(error->status == 400 || error->status == 404 || error->status == 405 || error->status == 414);
    Require(!error->reason.empty() && error->reason.size() <= kMaxReasonBytes && Plain(error->reason));
  } else {
    CheckAccepted(method, target, std::get<lineview::PageRequest>(parsed));
  }
  return 0;
}

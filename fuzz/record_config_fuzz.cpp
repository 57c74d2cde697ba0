// A configuration file may hold anything. Whatever it holds, the parser ends, every value it
// takes passes the value check, a password never gets into records-server, and each problem
// names the file and a line that exists.
#include <cstdlib>
#include <string>
#include <string_view>

#include "record/config.h"

namespace {
void Require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  record::ConfigValues values;
  std::vector<std::string> problems;
  record::ParseConfig(text, "f", values, problems);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  for (const auto& [key, value] : {std::pair{"station", &values.station}, {"operator", &values.operatorName},
                                   {"records", &values.records}, {"records-server", &values.recordsServer}}) {
    if (value->has_value()) Require(record::CheckValue(key, **value).empty());
  }
  if (values.recordsServer) Require(!record::UrlHasPassword(*values.recordsServer));
  for (const std::string& p : problems) {
    Require(p.starts_with("f:"));
    const std::size_t line = std::strtoul(p.c_str() + 2, nullptr, 10);
    Require(line >= 1 && line <= lines);
  }
  return 0;
}

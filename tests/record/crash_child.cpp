// Appends events to a record file, one commit each, for ever, and writes each event's id to
// standard output once its commit has returned. The crash test kills it at random points.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "record/store.h"
#include "tests/record/record_test_support.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  record::StoreResult result;
  auto store = record::Store::Open(argv[1], result, 5000);
  if (!store) {
    std::fprintf(stderr, "%s\n", result.detail.c_str());
    return 1;
  }
  for (int n = 0;; ++n) {
    std::vector<record::Event> batch{TestEvent("crash", n)};
    result = store->Append(batch);
    if (!result.Ok()) {
      std::fprintf(stderr, "%s\n", result.detail.c_str());
      return 1;
    }
    const std::string line = batch[0].event_id + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
}

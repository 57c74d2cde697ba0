// A process writing events is killed with SIGKILL at random points, again and again on the same
// file: every event whose commit had returned is there, the file opens clean and the chain
// verifies.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "tests/record/record_test_support.h"
#include "tests/support/scratch_files.h"

namespace {

constexpr int kKills = 40;

// Starts the child with its output on a pipe; returns its pid and the pipe's read end.
std::pair<pid_t, int> Spawn(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(HBCAL_CRASH_CHILD, HBCAL_CRASH_CHILD, path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// What the child has written once it has written something (bounded wait), or "".
std::string FirstOutput(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return {};
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Every line the child wrote; the last line may be cut by the kill.
std::vector<std::string> Lines(int fd, std::string all) {
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  std::vector<std::string> lines;
  for (std::size_t start = 0, eol; (eol = all.find('\n', start)) != std::string::npos; start = eol + 1) {
    lines.push_back(all.substr(start, eol - start));
  }
  return lines;
}

std::string Pragma(record::Store& store, const std::string& name) {
  sqlite3_stmt* s = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(store.Handle(), ("PRAGMA " + name).c_str(), -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  sqlite3_finalize(s);
  return value;
}

TEST(CrashSafety, EveryCommittedEventSurvivesSigkill) {
  TempDir dir;
  const std::string path = dir.Path() + "/records.sqlite";
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> delayUs(0, 40000);
  std::set<std::string> committed;
  {
    // What makes a commit survive the kill: the child's connection is made as this one is.
    record::StoreResult result;
    const auto store = record::Store::Open(path, result);
    ASSERT_TRUE(store) << result.detail;
    EXPECT_EQ(Pragma(*store, "journal_mode"), "wal");
    EXPECT_EQ(Pragma(*store, "synchronous"), "2") << "FULL";
  }
  for (int round = 0; round < kKills; ++round) {
    auto [pid, fd] = Spawn(path);
    ASSERT_GT(pid, 0);
    // Every other round the kill may come before the first commit (opening, making the schema);
    // the others wait for the child to be writing first, whatever the build's start-up costs.
    const std::string first = round % 2 == 1 ? FirstOutput(fd) : std::string();
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (const std::string& id : Lines(fd, first)) committed.insert(id);
    ::close(fd);
    ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << "the child failed on its own";

    const auto rows = ReadFile(path, /*mayBeUnmade=*/true);
    std::set<std::string> stored;
    for (const auto& row : rows) stored.insert(row.event.event_id);
    for (const std::string& id : committed) ASSERT_TRUE(stored.contains(id)) << "round " << round << ": lost " << id;
    ASSERT_EQ(record::VerifyChains(rows), "") << "round " << round;
  }
  EXPECT_EQ(IntegrityCheck(path), "ok");
  EXPECT_GT(committed.size(), 0u);
}

}  // namespace

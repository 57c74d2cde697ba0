// hbcal-virtual-unit as a process: commands on standard input, the socket, a clean exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vunit/firmware_model.h"

#ifndef HBCAL_VUNIT_PROGRAM
#error "HBCAL_VUNIT_PROGRAM: path of hbcal-virtual-unit"
#endif

namespace vunit {
namespace {

using namespace std::chrono_literals;

// lstat looks at the entry itself, so even a symbolic link with a missing target counts as
// existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The program with pipes on its standard input and output.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the dup2 copies on
    // descriptors 0 and 1 do not inherit the flag. Otherwise the child would hold a write end of
    // its own input and never see it end. On failure pid_ stays -1 and Started() is false.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      args.insert(args.begin(), HBCAL_VUNIT_PROGRAM);
      // The pointers refer into the strings of args, so the program path has to be inserted before
      // this loop.
      for (std::string& a : args) argv.push_back(a.data());
      // execv needs the closing null. It returns only on failure, and _exit then ends the child
      // with 127 without running the test process's exit handlers.
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // Kills a program that a failed assertion left running, then reaps it so that no zombie stays
  // behind.
  ~Program() {
    CloseInput();
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }
  bool Write(const std::string& text) {
    return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Gives the program end of input. The -1 makes a second call, such as the destructor's,
  // harmless.
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The next line of output, without its newline; empty when none comes in time.
  std::string ReadLine(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // One read may bring several lines, so what is already buffered is served before polling
      // again.
      if (const std::size_t nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      // The remaining time is recomputed each round, so output arriving in pieces cannot stretch
      // the timeout. An unfinished line stays in buffered_ for the next call.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{stdout_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[512];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return {};
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The exit status, or -1 when the program is still running after the timeout.
  int Wait(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 10 ms without blocking. Death by a signal gives 128 plus its number, for example
    // 143 for SIGTERM, which cannot pass for a clean 0. The status can be collected only once; a
    // later call runs into the timeout and returns -1.
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  // Set once the status is collected; the process id may then belong to another process and must
  // not be signalled.
  bool reaped_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffered_;
};

class ProgramTest : public ::testing::Test {
 protected:
  std::vector<std::string> Args(const std::string& label) {
    // Each test gets its own directory. Rate 0 turns periodic live reports off, so they cannot mix
    // with the replies a test waits for.
    return {"--no-window", "--dir", dir_.Path() + "/units", "--label", label, "--rate", "0"};
  }
  std::string SocketPath(const std::string& label) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x-b695-", static_cast<unsigned>(HBCAL_VENDOR_ID));
    return dir_.Path() + "/units/" + ids + label + ".sock";
  }
  test::TempDir dir_;
};

TEST_F(ProgramTest, ServesAToolAndQuitsCleanly) {
  Program p(Args("prog"));
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(p.Write("status\n"));
  // The answer also shows that the program is up, so the socket can be looked for without
  // sleeping.
  EXPECT_EQ(p.ReadLine().rfind("ok plugged=yes connected=no", 0), 0u);
  ASSERT_TRUE(Exists(SocketPath("prog")));

  test::ToolClient tool;
  ASSERT_TRUE(tool.ConnectAndTakeDescriptor(SocketPath("prog")).has_value());
  ASSERT_TRUE(tool.Send(test::Command({0x03, 0x07, 0x01, 0x0B})));
  ASSERT_TRUE(tool.Send(test::Command({0x04, 0x03, 0x80})));
  // The write to 0x8007 and the read share the socket, but dump comes through standard input and
  // could overtake them. Waiting for the read's reply makes sure the 0B is stored first.
  ASSERT_TRUE(tool.ReceiveId(kMemoryReplyId, 5s).has_value());
  ASSERT_TRUE(p.Write("dump\n"));
  EXPECT_EQ(p.ReadLine(), "8000: FF FF FF FF FF FF FF 0B FF FF FF FF FF FF FF FF");
  // Skips the other 15 of the 16 rows before the closing "ok".
  for (int i = 1; i < 16; ++i) p.ReadLine();
  EXPECT_EQ(p.ReadLine(), "ok");

  ASSERT_TRUE(p.Write("lever 1\nemit\n"));
  EXPECT_EQ(p.ReadLine(), "ok");
  EXPECT_EQ(p.ReadLine(), "ok");
  // With rate 0, this report is the one that emit asked for.
  const auto live = tool.ReceiveId(kLiveReportId, 5s);
  ASSERT_TRUE(live.has_value());

  // An unknown command gets an error line but does not end the program; quit is still answered.
  ASSERT_TRUE(p.Write("bogus\nquit\n"));
  EXPECT_EQ(p.ReadLine().rfind("error ", 0), 0u);
  EXPECT_EQ(p.ReadLine(), "ok");
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_FALSE(Exists(SocketPath("prog"))) << "the socket goes with the program";
}

TEST_F(ProgramTest, EndOfInputQuitsAndRunsTheLastLine) {
  std::vector<std::string> args = Args("eof");
  args.push_back("--unplugged");
  Program p(args);
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(p.Write("plug\nstatus"));  // the last line has no newline
  p.CloseInput();
  EXPECT_EQ(p.ReadLine(), "ok");
  EXPECT_EQ(p.ReadLine().rfind("ok plugged=yes", 0), 0u);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_FALSE(Exists(SocketPath("eof")));
}

TEST_F(ProgramTest, TerminationSignalUnplugs) {
  Program p(Args("sig"));
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(p.Write("status\n"));
  // Waits for an answer before signalling, so that SIGTERM meets a running program and not one
  // still starting.
  ASSERT_NE(p.ReadLine(), "");
  ASSERT_TRUE(Exists(SocketPath("sig")));
  ::kill(p.Pid(), SIGTERM);
  // 0 and not 143: the program handles the signal and exits by itself.
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_FALSE(Exists(SocketPath("sig")));
}

TEST_F(ProgramTest, StartsFromAStoredStateWithPokes) {
  std::vector<std::string> args = Args("preset");
  // Pokes go over the preset: "untested" stores 5B at 8007, and the first poke turns it into 49.
  // The second writes two consecutive bytes.
  for (const char* a : {"--preset", "untested", "--poke", "8007,49", "--poke", "80F0,AA,55"}) args.push_back(a);
  Program p(args);
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(p.Write("dump\n"));
  EXPECT_EQ(p.ReadLine(), "8000: FF FF FF 09 48 FD 06 49 FF FF FF FF FF FF FF FF");
  for (int i = 1; i < 15; ++i) p.ReadLine();
  EXPECT_EQ(p.ReadLine(), "80F0: AA 55 FF FF FF FF FF FF FF FF FF FF FF FF FF FF");
  EXPECT_EQ(p.ReadLine(), "ok");
}

TEST_F(ProgramTest, FaultsFromTheCommandLineAct) {
  std::vector<std::string> args = Args("faulty");
  for (const char* a : {"--fault", "no-serial-reply", "--fault", "unplug-after-writes=2"}) args.push_back(a);
  Program p(args);
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(p.Write("status\n"));
  const std::string status = p.ReadLine();
  EXPECT_NE(status.find(" faults=no-serial-reply,unplug-after-writes=2"), std::string::npos) << status;

  test::ToolClient tool;
  ASSERT_TRUE(tool.ConnectAndTakeDescriptor(SocketPath("faulty")).has_value());
  // This is the first write, so the unplug set for two writes is not yet reached, and the silence
  // comes from the serial fault.
  ASSERT_TRUE(tool.Send(test::Command({0x04, 0x03, 0x80})));
  EXPECT_FALSE(tool.Receive(300ms).has_value()) << "the serial number read goes unanswered";
}

TEST_F(ProgramTest, BadArgumentsExitWithStatus2) {
  Program p({"--rate", "fast"});
  ASSERT_TRUE(p.Started());
  // Status 2 also tells a refused argument from 127, a program that could not be executed.
  EXPECT_EQ(p.Wait(), 2);
}

}  // namespace
}  // namespace vunit

#pragma once
// Ways to make the record file unwritable that hold for root too, and to mend them:
// - ReadOnly: the directory is made mode 0500 and the Recorder's writer thread is started without
//   the capability that lets root write anyway (threads take their creator's capabilities);
// - Full: a file-size limit of 0 for the process, SIGXFSZ ignored, so every write fails EFBIG;
// - Locked: another connection holds the write lock.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "record/recorder.h"
#include "record/store.h"
#include "tests/support/permissions_bind.h"
#include "tests/support/scratch_files.h"

enum class Fault { ReadOnly, Full, Locked };

// What the operator is told for each.
inline const wchar_t* FaultWhy(Fault f) {
  return f == Fault::ReadOnly ? L"it is read-only"
         : f == Fault::Full   ? L"the disk is full"
                              : L"another program holds it locked";
}

inline const char* FaultName(Fault f) {
  return f == Fault::ReadOnly ? "ReadOnly" : f == Fault::Full ? "Full" : "Locked";
}

class FaultyRecord {
 public:
  explicit FaultyRecord(Fault fault) : fault_(fault) {
    std::filesystem::create_directories(dirPath);
    if (fault_ == Fault::Locked) {
      record::StoreResult r;
      record::Store::Open(path, r);  // the file, so that another connection can lock it
    }
  }
  ~FaultyRecord() { Mend(); }

  // A Recorder on the file that tries again every few milliseconds.
  std::unique_ptr<record::Recorder> MakeRecorder() {
    record::RecorderOptions o;
    o.path = path;
    o.station = "bench-t";
    o.operatorName = "tester";
    o.retry = std::chrono::milliseconds(20);
    o.busyTimeoutMs = 20;
    PermissionsBind bind;  // the writer thread keeps what this thread has while it is made
    heldToPermissions = bind.Holds();
    return std::make_unique<record::Recorder>(std::move(o));
  }

  void Break() {
    switch (fault_) {
      case Fault::ReadOnly:
        std::filesystem::permissions(dirPath, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        break;
      case Fault::Full: {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit none = saved_;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
        limited_ = true;
        break;
      }
      case Fault::Locked:
        sqlite3_open(path.c_str(), &blocker_);
        sqlite3_exec(blocker_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
        break;
    }
  }

  void Mend() {
    std::error_code ec;
    std::filesystem::permissions(dirPath, std::filesystem::perms::owner_all, ec);
    if (limited_) ::setrlimit(RLIMIT_FSIZE, &saved_);
    limited_ = false;
    if (blocker_ != nullptr) {
      sqlite3_exec(blocker_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(blocker_);
      blocker_ = nullptr;
    }
  }

  TempDir dir;
  std::string dirPath = dir.Path() + "/state";
  std::string path = dirPath + "/records.sqlite";
  bool heldToPermissions = true;

 private:
  Fault fault_;
  rlimit saved_{};
  bool limited_ = false;
  sqlite3* blocker_ = nullptr;
};

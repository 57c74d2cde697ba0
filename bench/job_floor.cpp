// The whole job's floor, which scripts/bench measures beside the tool in the same run: a window
// that repaints a 580 x 100 graph every 30 ms and, given --unit, drains the first virtual unit's
// socket at each tick (non-blocking recvmmsg, no read thread, no decoding). What the tool costs
// beyond this is its own.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/hid/units_dir.h"

namespace {

constexpr int kWidth = 580;
constexpr int kHeight = 100;
constexpr int kTickMs = 30;
constexpr std::size_t kReportBytes = 64;  // at least a unit's input report
constexpr std::size_t kBatch = 64;

volatile std::sig_atomic_t ended = 0;  // set by SIGTERM, looked at by the next tick

// Connects to the first unit socket in dir and takes its report descriptor; -1 when none.
int ConnectToUnit(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".sock") continue;
    const std::string path = entry.path().string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) continue;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    std::array<std::uint8_t, 4096> descriptor{};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::poll(&p, 1, 1000) == 1 &&
        ::recv(fd, descriptor.data(), descriptor.size(), 0) > 0) {
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

class Graph final : public QWidget {
 public:
  explicit Graph(int unit) : unit_(unit) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      vectors_[i] = {buffers_[i].data(), kReportBytes};
      messages_[i].msg_hdr.msg_iov = &vectors_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    setFixedSize(kWidth, kHeight);
    connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
    timer_.start(kTickMs);
  }
  std::uint64_t Drained() const { return drained_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0xE0, 0xE0, 0xE0));
    painter.fillRect(QRect(0, kHeight - 22, kWidth, 22), QColor(0xF0, 0xF0, 0xF0));
    painter.fillRect(QRect(lever_ * (kWidth - 10) / 255, 3, 5, kHeight - 26), QColor(0x30, 0x60, 0xC0));
  }

 private:
  void Tick() {
    if (ended != 0) QApplication::quit();
    while (unit_ >= 0) {
      const int n = ::recvmmsg(unit_, messages_.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      // At the end of the stream every entry comes back empty: the unit has gone.
      const auto taken = static_cast<std::size_t>(n);
      std::size_t reports = 0;
      while (reports < taken && messages_[reports].msg_len > 0) ++reports;
      drained_ += reports;
      if (reports > 0) lever_ = buffers_[reports - 1][4];
      if (reports < taken) {
        ::close(unit_);
        unit_ = -1;
      } else if (taken < kBatch) {
        break;
      }
    }
    update();  // the whole graph, every tick
  }

  int unit_;
  QTimer timer_;
  int lever_ = 0;
  std::uint64_t drained_ = 0;
  std::array<std::array<std::uint8_t, kReportBytes>, kBatch> buffers_{};
  std::array<iovec, kBatch> vectors_{};
  std::array<mmsghdr, kBatch> messages_{};
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  int unit = -1;
  if (argc > 1 && std::string(argv[1]) == "--unit") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((unit = ConnectToUnit(platform::DefaultUnitsDir())) < 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (unit < 0) {
      std::fprintf(stderr, "job_floor: no unit in %s\n", platform::DefaultUnitsDir().c_str());
      return 1;
    }
  }
  Graph graph(unit);
  graph.show();
  // scripts/bench ends the program with SIGTERM: the next tick ends the event loop, and what was
  // drained is told.
  std::signal(SIGTERM, [](int) { ended = 1; });
  const int result = QApplication::exec();
  std::printf("job_floor: %llu reports drained\n", static_cast<unsigned long long>(graph.Drained()));
  return result;
}

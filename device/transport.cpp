// The report transport: two single-producer, single-consumer rings between the unit and the
// user-interface thread, a read thread filling the input ring (every report waiting per wake-up,
// paced by ReadPacing) and a write thread sending the output ring. Each index has one writing
// thread; slot contents are published by a release store of the index and taken over by an
// acquire load of it.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "app/zelvane_dlg.h"
#include "device/read_pacing.h"
#include "device/unit_open.h"

using namespace platform;

namespace {
// How long stopping waits for a write still pending on the unit, on the user-interface thread.
constexpr int kStopWaitMs = 100;
}  // namespace

// What the write thread shares with the transport that started it. Once the transport has given
// up on the thread, the thread owns the device and its stop event until it ends.
struct TransportWriter {
  static constexpr int kIdle = 0;
  static constexpr int kWriting = 1;
  static constexpr int kAbandoned = 2;
  std::atomic<int> state{kIdle};
  Event ended;    // set as the thread's last act when it ends of its own accord
  Wakeup queued;  // a report has been queued
  std::unique_ptr<HidDevice> device;
  std::unique_ptr<Event> stop;
  unsigned End() {
    ended.Set();
    return 0;
  }
};

void CZelvaneDlg::AllocateRings() {
  m_ppInRing = std::make_unique<Slot[]>(kInRingSlots);
  m_ppOutRing = std::make_unique<Slot[]>(kOutRingSlots);
}

platform::HidOpenResult OpenUnit(const std::wstring& path) {
  HidOpenResult opened = OpenHidDevice(path);
  if (!opened.device) return opened;
  const HIDP_CAPS caps = opened.device->Caps();
  if (caps.InputReportByteLength >= kMinReportLength && caps.OutputReportByteLength >= kMinReportLength) return opened;
  return {nullptr, FormatW(L"reports too short (input %d, output %d bytes, %d needed): unit not used",
                           caps.InputReportByteLength, caps.OutputReportByteLength, kMinReportLength)};
}

std::wstring CannotOpenTrace(const std::wstring& path, const std::wstring& why) {
  // Most reasons name the path already.
  const std::wstring named = path + L": ";
  return L"Cannot open " + named + (why.starts_with(named) ? why.substr(named.size()) : why) + L"\n";
}

bool CZelvaneDlg::OpenTransport(const std::wstring& path) {
  // The threads of a previous connection must be gone before their slots are replaced.
  StopTransport();
  HidOpenResult opened = OpenUnit(path);
  if (!opened.device) {
    OutputDebugStringW(CannotOpenTrace(path, opened.error));
    return false;
  }
  m_hDevice = std::move(opened.device);
  StartTransport();
  return true;
}

void CZelvaneDlg::StartTransport() {
  const HIDP_CAPS caps = m_hDevice->Caps();
  if (!m_ppInRing || !m_ppOutRing) AllocateRings();
  m_hidCaps = caps;
  for (int i = 0; i < kInRingSlots; ++i) m_ppInRing[i] = std::make_unique<std::uint8_t[]>(caps.InputReportByteLength);
  for (int i = 0; i < kOutRingSlots; ++i)
    m_ppOutRing[i] = std::make_unique<std::uint8_t[]>(caps.OutputReportByteLength);
  m_hReadStopEvent = std::make_unique<Event>();
  m_hWriteStopEvent = std::make_unique<Event>();
  m_nInWrite.store(0);
  m_nOutRead.store(0);
  m_nInRead.store(0);
  m_nOutWrite.store(0);
  m_bGoneReported.store(false);
  m_nReportsWritten.store(0);
  m_nReportsRead.store(0);
  m_nReadsFailed.store(0);
  m_pWriter = std::make_shared<TransportWriter>();
  m_hReadThread = std::thread(ReadThreadProc, this, m_hDevice.get(), m_hReadStopEvent.get());
  m_hWriteThread = std::thread(WriteThreadProc, this, m_hDevice.get(), m_hWriteStopEvent.get(), m_pWriter);
}

namespace {

std::int32_t FreeInSlots(std::int32_t write, std::int32_t read) {
  // One slot always stays empty: write == read means an empty ring.
  return (read - write - 1 + kInRingSlots) % kInRingSlots;
}

// A report handed over is zero beyond what it filled. One too short for the decoder is handed
// over as all zeros, which the poll skips as report id 0: the bytes it lacks would read as zeros,
// which the decoder takes for what the unit stores.
void Finish(std::uint8_t* slot, std::size_t received, std::size_t length) {
  if (received < static_cast<std::size_t>(kMinReportLength)) received = 0;
  std::memset(slot + received, 0, length - received);
}

}  // namespace

unsigned CZelvaneDlg::ReadThreadProc(CZelvaneDlg* dlg, HidDevice* device, Event* stop) {
  pthread_setname_np(pthread_self(), "hbcal read");
  const std::size_t length = dlg->m_hidCaps.InputReportByteLength;
  std::array<std::uint8_t*, kInRingSlots> slots{};
  std::array<std::size_t, kInRingSlots> received{};
  ReadPacing pacing;
  for (;;) {
    const std::int32_t write = dlg->m_nInWrite.load(std::memory_order_relaxed);
    // A full ring is never overwritten: no read is issued until the poll has made room.
    std::int32_t free = 0;
    while ((free = FreeInSlots(write, dlg->m_nInRead.load(std::memory_order_acquire))) == 0) {
      // The poll tells when it has made room (RoomMadeInRing), so that a fast link does not stall
      // for the whole wait; the wait is bounded for whoever frees slots without telling.
      dlg->m_bReadWaitsForRoom.store(true);
      if (FreeInSlots(write, dlg->m_nInRead.load()) == 0 && dlg->m_roomInRing.Wait(*stop, 5)) return 0;
      dlg->m_bReadWaitsForRoom.store(false);
    }
    const auto n = static_cast<std::size_t>(free);
    for (std::size_t i = 0; i < n; ++i)
      slots[i] = dlg->m_ppInRing[(write + static_cast<std::int32_t>(i)) % kInRingSlots].get();
    const BatchRead read = device->ReadBatch({slots.data(), n}, length, *stop, {received.data(), n});
    // Told to end: whatever the read made of it (closing the device fails it), nothing is handed
    // over and nobody needs telling.
    if (read.status == IoStatus::Stopped || stop->IsSet()) return 0;
    for (std::size_t i = 0; i < read.taken; ++i) Finish(slots[i], received[i], length);
    std::size_t handed = read.taken;
    // A transfer that failed hands over an empty slot after the reports before it.
    if (read.status != IoStatus::Completed) std::memset(slots[handed++], 0, length);
    // The whole batch is published at once.
    dlg->m_nInWrite.store((write + static_cast<std::int32_t>(handed)) % kInRingSlots, std::memory_order_release);
    if (read.taken != 0) dlg->m_nReportsRead.fetch_add(read.taken);
    const auto tooShort = std::count_if(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(read.taken),
                                        [](std::size_t r) { return r < static_cast<std::size_t>(kMinReportLength); });
    const bool failed = read.status == IoStatus::Failed;
    if (tooShort != 0 || failed) dlg->m_nReadsFailed.fetch_add(static_cast<std::uint64_t>(tooShort) + (failed ? 1 : 0));
    if (read.status == IoStatus::DeviceGone) {
      // The unit has gone: ask for a connection check rather than waiting for a notification
      // that may never come, then wait to be stopped; every further read would fail at once.
      // Posted before the flag is raised, so whoever sees the flag knows the request is queued.
      if (!dlg->m_bGoneReported.load()) {
        dlg->PostToDialog([dlg] { dlg->OnDeviceChange(kDevNodesChanged, 0); });
        dlg->m_bGoneReported.store(true);
      }
      stop->Wait(-1);
      return 0;
    }
    if (pacing.PauseAfter(ReadPacing::Clock::now(), read.taken)) {
      device->Pause(static_cast<int>(ReadPacing::kPause.count()), *stop);
    }
  }
}

unsigned CZelvaneDlg::WriteThreadProc(CZelvaneDlg* dlg, HidDevice* device, Event* stop,
                                      std::shared_ptr<TransportWriter> writer) {
  pthread_setname_np(pthread_self(), "hbcal write");
  const std::size_t length = dlg->m_hidCaps.OutputReportByteLength;
  // The report is sent from here, not from its slot: a write the transport gave up waiting for
  // may outlive the slots.
  std::vector<std::uint8_t> report(length);
  for (;;) {
    // Idle until a report is queued: looking every few milliseconds would wake the thread
    // hundreds of times a second for nothing.
    while (dlg->m_nOutWrite.load(std::memory_order_acquire) == dlg->m_nOutRead.load(std::memory_order_relaxed)) {
      if (writer->queued.Wait(*stop, -1)) return writer->End();
    }
    const std::int32_t read = dlg->m_nOutRead.load(std::memory_order_relaxed);
    std::memcpy(report.data(), dlg->m_ppOutRing[read].get(), length);
    writer->state.store(TransportWriter::kWriting);
    // A failed write is not retried: the report counts as sent.
    const IoStatus status = device->Write(report.data(), length, *stop);
    int writing = TransportWriter::kWriting;
    // Given up on: the dialog may be gone by now, so nothing of it is touched again.
    if (!writer->state.compare_exchange_strong(writing, TransportWriter::kIdle)) return 0;
    if (status == IoStatus::Stopped) return writer->End();
    if (status == IoStatus::Completed) dlg->m_nReportsWritten.fetch_add(1);
    if (stop->Wait(10)) return writer->End();
    dlg->m_nOutRead.store((read + 1) % kOutRingSlots, std::memory_order_release);
  }
}

void CZelvaneDlg::QueueReport(std::span<const std::uint8_t> command) {
  const std::size_t length = m_hidCaps.OutputReportByteLength;
  const std::int32_t write = m_nOutWrite.load(std::memory_order_relaxed);
  const std::int32_t next = (write + 1) % kOutRingSlots;
  if (!m_ppOutRing || !m_ppOutRing[write] || length == 0) {
    OutputDebugStringW(L"No unit has been connected: report dropped\n");
  } else if (next == m_nOutRead.load(std::memory_order_acquire)) {
    // Overwriting would corrupt a report the write thread has not sent yet.
    OutputDebugStringW(L"Output ring full: report dropped\n");
  } else {
    std::uint8_t* slot = m_ppOutRing[write].get();
    std::memset(slot, 0, length);
    slot[0] = 1;
    std::memcpy(slot + 1, command.data(), std::min(command.size(), length - 1));
    m_nOutWrite.store(next, std::memory_order_release);
    if (m_pWriter) m_pWriter->queued.Notify();
  }
  Sleep(100);
}

void CZelvaneDlg::StopTransport() {
  if (m_hReadStopEvent) m_hReadStopEvent->Set();
  if (m_hWriteStopEvent) m_hWriteStopEvent->Set();
  // Closing wakes a transfer that is still pending. The read thread never blocks in the system,
  // so its join is short.
  if (m_hDevice) m_hDevice->Close();
  if (m_hReadThread.joinable()) m_hReadThread.join();
  if (m_hWriteThread.joinable()) {
    int writing = TransportWriter::kWriting;
    // A hidraw write can hold its thread in the system for seconds when the unit takes nothing;
    // the window must not wait for it. Such a writer is left to end alone, with what it uses.
    if (!m_pWriter->ended.Wait(kStopWaitMs) &&
        m_pWriter->state.compare_exchange_strong(writing, TransportWriter::kAbandoned)) {
      m_pWriter->device = std::move(m_hDevice);
      m_pWriter->stop = std::move(m_hWriteStopEvent);
      m_hWriteThread.detach();
      OutputDebugStringW(L"Transport stopped with a write to the unit still pending; it ends on its own\n");
    } else {
      m_hWriteThread.join();
    }
  }
  m_pWriter.reset();
  m_hReadStopEvent.reset();
  m_hWriteStopEvent.reset();
  if (m_hDevice) {
    m_hDevice.reset();
    OutputDebugStringW(FormatW(L"Transport stopped: %llu reports written, %llu read, %llu reads failed or too short\n",
                               static_cast<unsigned long long>(m_nReportsWritten.load()),
                               static_cast<unsigned long long>(m_nReportsRead.load()),
                               static_cast<unsigned long long>(m_nReadsFailed.load())));
  }
}

void CZelvaneDlg::FreeRings() {
  StopTransport();  // the slots must outlive both threads
  m_ppInRing.reset();
  m_ppOutRing.reset();
}

void CZelvaneDlg::DiscardInputReports() {
  m_nInRead.store(m_nInWrite.load(std::memory_order_acquire), std::memory_order_release);
  RoomMadeInRing();
}

void CZelvaneDlg::RoomMadeInRing() {
  // The index stored again in sequential consistency pairs with the read thread's flag store and
  // index load: either the thread sees the room or this sees the flag. (Only this thread writes
  // the index; a notification missed all the same would cost the thread its 5 ms.)
  m_nInRead.store(m_nInRead.load(std::memory_order_relaxed));
  if (m_bReadWaitsForRoom.load()) m_roomInRing.Notify();
}

#pragma once
// The main dialog: the only object with state. Every subsystem adds operations on it; the fields
// below are the whole state of the tool, in their register order.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "liveview/info_labels.h"
#include "platform/cdialogex.h"
#include "platform/hid/device_directory.h"
#include "platform/hid/event.h"
#include "platform/hid/hid_device.h"
#include "liveview/accessible_texts.h"
#include "app/recorded_run.h"
#include "protocol/handbrake_record.h"

// Control ids of dialog template 102.
enum : int {
  IDC_SERIAL_EDIT = 1000,
  IDC_CHECK_HANDBRAKE = 1001,
  IDC_CHECK_SEQUENTIAL = 1002,
  IDC_STEP_SET_SERIAL = 1003,
  IDC_STEP_CALIB_HANDBRAKE = 1004,
  IDC_STEP_CALIB_SEQUENTIAL = 1005,
  IDC_GROUP_AXIS = 1006,
  IDC_GROUP_BUTTONS = 1007,
  IDC_GROUP_INFO_HANDBRAKE = 1008,
  IDC_GROUP_INFO_SEQUENTIAL = 1009,
  IDC_GROUP_DEVICE = 1010,
  IDC_LABEL_HB_GAIN = 1011,
  IDC_LABEL_HB_REST = 1012,
  IDC_LABEL_HB_TRIGGER = 1013,
  IDC_LABEL_HB_END = 1014,
  IDC_LABEL_SEQ_GAIN = 1015,
  IDC_LABEL_SEQ_UP = 1016,
  IDC_LABEL_SEQ_DOWN = 1017,
  IDC_LABEL_FIRMWARE = 1018,
  IDC_LABEL_FACTORY_CODE = 1019,
  IDC_LABEL_SERIAL_CAPTION = 1020,
  IDC_NEXT_SAVE = 1021,
  IDC_STEP_TEST_SEQUENTIAL = 1022,
  IDC_STEP_TEST_HANDBRAKE = 1023,
  IDC_SWITCH_PROMPT = 1024,
  IDC_FINE_TUNE = 1025,
  IDC_BITMAP_OK = 1026,
  IDC_BITMAP_FAIL = 1027,
  IDC_CALIB_WRITTEN = 1028,
};

// Areas the live view draws, as assistive technology knows them (ids apart from the controls').
enum : int {
  IDA_GRAPH = 1100,
  IDA_BUTTON_BOX_1 = 1101,  // and the next two
};

// Window timers.
enum : platform::UINT_PTR {
  kTimerPoll = 1,
  kTimerConnectionCheck = 2,
  kTimerSerialTimeout = 4,
  kTimerBlink = 5,
  kTimerPostConnect = 7,
  kTimerCaptureReset = 8,
  kTimerSerialReadBack = 9,
};

inline constexpr int kInRingSlots = 256;
inline constexpr int kOutRingSlots = 64;
inline constexpr std::uint16_t kProductId = 0xB695;
inline constexpr std::uint16_t kBootPidB699 = 0xB699;
inline constexpr std::uint16_t kVendorId = HBCAL_VENDOR_ID;
// The decoder reads bytes 0 to 11 of every input report; the commands write up to byte 11.
inline constexpr int kMinReportLength = 12;

extern const wchar_t* const kWindowTitle;

namespace graph {
struct Geometry;
}

// The threshold markers of the live view.
enum : int { kMarkerUp = 0, kMarkerDown = 1, kMarkerRest = 2, kMarkerTrigger = 3, kMarkerEnd = 4 };

// The switch prompt's states (SetSwitchPrompt, m_nSwitchTo). Unset before the first request and
// after a result, so that the next request rewrites the prompt.
enum : int { kPromptUnset = -1, kPromptNone = 0, kPromptToSequential = 1, kPromptToHandbrake = 2 };

// The result on display (m_nResult): the prompt blinks only while none is shown.
enum : int { kResultFail = -1, kResultNone = 0, kResultOk = 1 };

// What one frame of the live view finds, computed at its start.
struct FrameFlags {
  bool calibrationStep = false;   // a calibrate step selected and no mode switch asked for
  bool testStep = false;          // a test step selected and no mode switch asked for
  bool bCalibInProgress = false;  // a calibrate step, and the sensor has settled
  bool handbrakeView = false;     // the unit's mode switch, as the mode boxes show it
  bool sequentialView = false;
};

struct TransportWriter;  // the write thread's share of the transport

namespace record {
class Recorder;
}

// The check boxes a live report consults, as the poll found them: read once per tick, since each
// is a widget look-up. The mode boxes keep their whole state, the others whether they are checked.
struct LiveReportChecks {
  int handbrakeBox = 0;
  int sequentialBox = 0;
  bool calibSequential = false;
  bool calibHandbrake = false;
  bool testSequential = false;
  bool testHandbrake = false;
  bool fineTune = false;
};

// The live device state and the capture, cleared as one block after every connection. Keep
// these fields together and in this order: nothing else belongs in the block.
struct DeviceStateBlock {
  std::uint8_t m_byAxis = 0;
  std::uint8_t m_byAxisMin = 0;
  std::uint8_t m_byAxisMax = 0;
  std::uint8_t m_byGainCode = 0;
  std::uint8_t m_byUpPos = 0;
  std::uint8_t m_byDownPos = 0;
  std::uint8_t m_bySeqGainCode = 0;
  std::uint8_t m_byTriggerPos = 0;
  std::uint8_t m_byTopRestPos = 0;
  std::uint8_t m_byEndPos = 0;
  std::uint8_t m_byHbGainCode = 0;
  std::uint8_t m_byDevUpPos = 0;
  std::uint8_t m_byDevDownPos = 0;
  std::uint8_t m_byDevSeqGainCode = 0;
  std::uint8_t m_byDevTriggerPos = 0;
  std::uint8_t m_byDevTopRestPos = 0;
  std::uint8_t m_byDevEndPos = 0;
  std::uint8_t m_byDevHbGainCode = 0;
  std::array<std::uint8_t, 3> m_abyButton{};
  bool m_bHandbrakeMode = false;
};

class CZelvaneDlg : public platform::CDialogEx, public DeviceStateBlock {
 public:
  using Slot = std::unique_ptr<std::uint8_t[]>;

  CZelvaneDlg();
  ~CZelvaneDlg() override;

  // --- Application shell ---
  bool OnInitDialog() override;
  bool PreTranslateMessage(const platform::Msg& msg) override;
  void OnTimer(platform::UINT_PTR id) override;
  void OnPaint() override;
  void OnClose() override;
  bool OnDeviceChange(unsigned eventType, std::uintptr_t data) override;
  void OnCommand(int controlId) override;
  void OnMouseMove(unsigned flags, platform::Point point) override;
  void OnLButtonDown(unsigned flags, platform::Point point) override;
  void OnLButtonUp(unsigned flags, platform::Point point) override;
  int OnQueryDragIcon() const { return m_hIcon; }
  void ResetDeviceStateBlock() { static_cast<DeviceStateBlock&>(*this) = DeviceStateBlock{}; }

  // --- Device link: discovery and connection ---
  void CheckDeviceConnection();
  bool EnumDevicesCallback(const platform::DeviceInstance& instance);
  void ConnectDevice();
  void DisconnectDevice();
  void EnableDeviceControls(bool enable);
  void OnPostConnectTimer();
  void TellDeniedUnits();  // after a check that opened: the units this user may not open

  // --- Device link: report transport ---
  void AllocateRings();
  bool OpenTransport(const std::wstring& path);
  void StartTransport();  // on m_hDevice, opened by discovery
  void StopTransport();
  void FreeRings();
  void QueueReport(std::span<const std::uint8_t> command);
  void DiscardInputReports();
  void RoomMadeInRing();  // after the poll has taken reports: wakes a read thread waiting for room
  static unsigned ReadThreadProc(CZelvaneDlg* dlg, platform::HidDevice* device, platform::Event* stop);
  static unsigned WriteThreadProc(CZelvaneDlg* dlg, platform::HidDevice* device, platform::Event* stop,
                                  std::shared_ptr<TransportWriter> writer);

  // --- Device protocol: output commands ---
  void ReadMemory(int address);
  void WriteMemory(int address, int count, std::span<const std::uint8_t> data);
  void SetSensorRegister(int reg, int value);
  void SetIntensityDirect(int value);
  void SetCalibrationMode(int on);
  void FinishCalibration();
  void ReadSerialNumber();
  void ReadIntensityCodes();
  void ReadCalibrationRecords();
  void WriteProductionFlags(std::uint8_t newFlags);
  void WriteHandbrakeRecord();  // from the capture
  void WriteHandbrakeRecord(const std::array<std::uint8_t, 8>& record);

  // --- Device protocol: input reports and the poll ---
  void PollTick();
  void UpdateCalibWrittenIndicator();
  // Decodes one input report; true when the tick must end early (the capture changed the intensity).
  bool DecodeInputReport(std::span<const std::uint8_t> report);
  void DecodeMemoryReply(std::span<const std::uint8_t> reply);
  bool DecodeLiveReport(std::span<const std::uint8_t> report);
  bool IsVariantB699() const { return m_wBootPID == kBootPidB699; }
  bool IsChecked(int id);
  // The check boxes as this tick's drain found them; whatever changes one of them during the
  // drain drops the copy (m_liveChecks.reset()).
  const LiveReportChecks& LiveChecks();

  // --- Device protocol: device information ---
  void OnFirmwareVersion(std::span<const std::uint8_t> reply);
  void OnSerialNumber(std::span<const std::uint8_t> reply);
  void OnIntensityCode(std::span<const std::uint8_t> reply, bool handbrake);
  void OnSequentialThresholds(std::span<const std::uint8_t> reply);
  void OnHandbrakeRecord(std::span<const std::uint8_t> reply);
  void OnSerialNumberTimeout();

  // --- Device protocol: sensor intensity ---
  void SetIntensity(int n);

  // --- Calibration workflow ---
  void ApplyStepLayout();
  void OnStepSetSerialNumber();
  void OnStepCalibrateSequential();
  void OnStepTestSequential();
  void OnStepCalibrateHandbrake();
  void OnStepTestHandbrake();
  void EnterStep(int radio);  // what every step handler does first
  void UncheckStepRadios();
  void StartIntensity();  // a calibrate step starts at the highest intensity
  void SetSwitchPrompt(int state);
  void OnBlinkTimer();
  bool ValidateSerialNumber(const std::wstring& text);
  void OnSerialReadBackTimer();
  void OnNextSave();
  bool NothingCaptured() const;  // the capture still as reset: saving would write zeros
  void RecordSaveInFlags(std::uint8_t saveFlags);
  void ShowTestResult(bool passed);

  // --- Live view ---
  void DrawLiveView();
  platform::Surface& GraphSurface(const graph::Geometry& g);  // the kept one, ready for a frame
  // Hands one live report of a calibrate step to the capture; true when the tick must end early.
  bool CaptureLiveReport(std::span<const std::uint8_t> report, bool modeOk);
  bool StepDownIntensity();  // true when the intensity changed
  FrameFlags ComputeFrameFlags();
  void UpdateHandbrakePosition(int marker);  // just before the marker is drawn
  void UpdateAxisTest();
  void RunButtonTest(int button);  // may end the test
  void OnCaptureResetTimer();
  void DrawMarker(platform::Surface& s, const graph::Geometry& g, int marker, int position);
  void DrawHandbrakeMarkers(platform::Surface& s, const graph::Geometry& g);
  void DrawSequentialMarkers(platform::Surface& s, const graph::Geometry& g);
  void DrawTestBar(platform::Surface& s, const graph::Geometry& g);
  void DrawButtonBoxes(const FrameFlags& frame, const platform::Rect& dialog);
  void UpdateInfoLabels(const FrameFlags& frame);
  int HitTestMarker(int& left, int& width, int x, int y);
  void ResetInfoLabels();
  void SetLabelText(int id, const std::wstring& text);
  // What assistive technology is told: names, the labelled serial box and the drawn areas, at
  // start; the graph's and a button box's value, handed on only when its reading changes.
  void InitAccessibility();
  void DescribeGraph(const FrameFlags& frame, bool axisTestShown);
  void DescribeButtonBox(int i, const a11y::ButtonBoxReading& reading);

  // --- Production record: one call into the Recorder at each event; nothing without one ---
  void UseRecorder(record::Recorder* recorder);  // before the window is made; null: recording off
  void ListenForRecordProblems();
  void ShowRecordProblems();  // each problem not shown yet, in a message box
  // At the close: waits a moment for the record's last events and tells the operator in a
  // message box when some could not be written.
  void TellUnwrittenRecord();
  void RecordRunBegins();
  void RecordPostConnectReads();
  void RecordRead(MemoryReplyKind kind);  // after the reply has been taken in
  void RecordOlderRecord(const hbrecord::Positions& asRead);
  void RecordRunStarted();
  void BeginRecordedSave(bool handbrake);
  void RecordWrite(int address, std::span<const std::uint8_t> command, std::size_t dataBytes);
  void EndRecordedSave();
  void RecordSerialWritten(const std::wstring& text, std::span<const std::uint8_t> bytes);
  void RecordTestOutcome(capture::TestKind kind, capture::ButtonTestOutcome outcome, int i,
                         const capture::ButtonTest& t);
  void RecordRunEnds(record::EndReason reason);

  // --- State, in register order. The fields m_byAxis ... m_bHandbrakeMode are not here: they
  // are the base DeviceStateBlock, which the object holds before any of these, so that the
  // post-connect initialisation clears them in one assignment. ---
  std::unique_ptr<platform::DeviceDirectory> m_pDirectInput;
  std::unique_ptr<platform::InputDevice> m_pDevice;
  bool m_bDeviceFound = false;
  std::wstring m_szDevicePath;
  std::unique_ptr<platform::Event> m_hReadStopEvent;
  std::unique_ptr<platform::Event> m_hWriteStopEvent;
  std::atomic<std::int32_t> m_nInWrite{0};
  std::atomic<std::int32_t> m_nOutRead{0};
  std::atomic<std::int32_t> m_nInRead{0};
  std::atomic<std::int32_t> m_nOutWrite{0};
  platform::HIDP_CAPS m_hidCaps{};
  std::unique_ptr<platform::HidDevice> m_hDevice;
  std::unique_ptr<Slot[]> m_ppInRing;
  std::unique_ptr<Slot[]> m_ppOutRing;
  std::thread m_hReadThread;
  std::thread m_hWriteThread;
  std::uint8_t m_byProductionFlags = 0;
  // False from a connection until the unit's flags have come in: a write before would replace
  // the flags the unit holds with a guess. The bits such a write was to add wait here for them.
  bool m_bFlagsRead = true;
  std::uint8_t m_byFlagsToAdd = 0;
  std::int32_t m_nFirmwareVersion = 0;
  std::int32_t m_nIntensity = 0;
  std::uint32_t m_dwIntensityChangeTime = 0;
  std::int32_t m_nBlinkCount = 0;
  std::int32_t m_nSwitchTo = kPromptUnset;
  std::int32_t m_nTestButton = 0;
  std::int32_t m_nTestCount = 0;
  std::int32_t m_nTestFailMask = 0;
  std::int32_t m_nTestPassMask = 0;
  std::array<std::int32_t, 5> m_anMarkerX{};
  std::int32_t m_nHoverMarker = 0;
  std::int32_t m_nDragMarker = 0;
  std::int32_t m_nAxisTestStep = 0;
  std::uint32_t m_dwCalibWrittenTime = 0;
  // (the register's place of the device state block; see DeviceStateBlock)
  std::int32_t m_nResult = kResultNone;
  std::uint16_t m_wBootPID = 0;
  std::uint32_t delayIntensityChange = 600;
  int m_hIcon = 0;
  // The read thread asks once per connection for a connection check when the unit has gone;
  // written by the read thread only while it runs.
  std::atomic<bool> m_bGoneReported{false};
  // Reports moved on the current connection, for the trace when it stops.
  std::atomic<std::uint64_t> m_nReportsWritten{0};
  std::atomic<std::uint64_t> m_nReportsRead{0};
  // Reads that brought no usable report (failed, or too short for the decoder): zero-filled and
  // skipped by the poll, counted here for the trace.
  std::atomic<std::uint64_t> m_nReadsFailed{0};
  std::shared_ptr<TransportWriter> m_pWriter;
  // Units that discovery could not open, and why, as last traced.
  std::map<std::wstring, std::wstring> m_skippedUnits;
  // An older handbrake record is rewritten once per connection: a unit that does not apply the
  // write would otherwise be rewritten at every read-back, each one reading back again.
  bool m_bOlderRecordRewritten = false;
  // Units that this user may not open, each with the time that was first met in the checks since.
  std::map<std::wstring, std::uint32_t> m_deniedUnits;
  // Units the operator has been told about in this run: once each.
  std::set<std::wstring> m_toldDeniedUnits;
  // The readings last handed to assistive technology; empty: none yet.
  std::optional<a11y::GraphReading> m_graphReading;
  std::array<std::optional<a11y::ButtonBoxReading>, 3> m_buttonBoxReadings;
  // The production record, when one is kept, and what is known of the run being recorded.
  record::Recorder* m_pRecorder = nullptr;
  RecordedRun m_recordedRun;
  // The read thread waits for room in a full input ring; the poll wakes it when it has made some.
  std::atomic<bool> m_bReadWaitsForRoom{false};
  platform::Wakeup m_roomInRing;
  // Kept only while the poll drains the input ring.
  std::optional<LiveReportChecks> m_liveChecks;
  // The live view's graph, drawn again in place at every frame.
  std::optional<platform::Surface> m_graphSurface;
  // What the calibration lines show: each is formatted again only when its inputs change, and the
  // texts without a unit are written once, not at every frame.
  std::array<std::optional<InfoLine>, 7> m_shownInfoLines{};
  bool m_bInfoLabelsReset = false;
};

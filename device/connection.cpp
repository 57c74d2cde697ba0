// Finding the unit among the attached devices, connecting it and letting it go.
#include <array>
#include <cstdio>
#include <map>
#include <utility>

#include "app/zelvane_dlg.h"
#include "protocol/intensity.h"
#include "protocol/memory_map.h"
#include "device/access_denied.h"
#include "device/unit_open.h"
#include "platform/hid/utf8.h"

using namespace platform;

namespace {
// Enabled while a unit is connected, in this order.
constexpr std::array<int, 22> kDeviceControls{
    IDC_GROUP_AXIS,           IDC_GROUP_BUTTONS,        IDC_GROUP_INFO_HANDBRAKE, IDC_GROUP_INFO_SEQUENTIAL,
    IDC_GROUP_DEVICE,         IDC_STEP_SET_SERIAL,      IDC_STEP_CALIB_HANDBRAKE, IDC_STEP_CALIB_SEQUENTIAL,
    IDC_LABEL_HB_GAIN,        IDC_LABEL_HB_REST,        IDC_LABEL_HB_TRIGGER,     IDC_LABEL_HB_END,
    IDC_LABEL_SEQ_GAIN,       IDC_LABEL_SEQ_UP,         IDC_LABEL_SEQ_DOWN,       IDC_LABEL_FIRMWARE,
    IDC_LABEL_FACTORY_CODE,   IDC_LABEL_SERIAL_CAPTION, IDC_SERIAL_EDIT,          IDC_NEXT_SAVE,
    IDC_STEP_TEST_SEQUENTIAL, IDC_STEP_TEST_HANDBRAKE,
};

constexpr std::uint32_t kUnitVidPid = (static_cast<std::uint32_t>(kProductId) << 16) | kVendorId;

// The sensor register the post-connect initialisation sets, once per connection, and its value.
enum : int { kConnectSensorRegister = 0x2A, kConnectSensorValue = 0x3F };
}  // namespace

void CZelvaneDlg::CheckDeviceConnection() {
  const bool wasConnected = m_bDeviceFound;
  m_dwCalibWrittenTime = 0;
  ShowWindow(IDC_BITMAP_OK, false);
  ShowWindow(IDC_BITMAP_FAIL, false);
  ShowWindow(IDC_CALIB_WRITTEN, false);
  ApplyStepLayout();
  SendDlgItemMessage(IDC_FINE_TUNE, BM_SETCHECK, BST_UNCHECKED);

  if (wasConnected && m_bGoneReported.load()) {
    // The transport lost the unit although it may still be listed (a unit program that ended
    // without taking its socket away, say): the connection is over, and this check looks for a
    // unit as if none had been connected.
    StopTransport();
    m_pDevice.reset();
  }
  // Without a running transport the walk opens what it takes, so that a unit that cannot be
  // opened is passed over instead of blocking the units listed after it.
  const bool opening = !m_hReadThread.joinable();
  std::map<std::wstring, std::wstring> skippedBefore;
  std::map<std::wstring, std::uint32_t> deniedBefore;
  if (opening) {
    skippedBefore = std::exchange(m_skippedUnits, {});
    deniedBefore = std::exchange(m_deniedUnits, {});
  }

  m_bDeviceFound = false;
  if (!m_pDirectInput) m_pDirectInput = Host().DirectInput8Create();  // try again at every check
  if (m_pDirectInput) {
    m_pDirectInput->EnumDevices([this](const DeviceInstance& instance) { return EnumDevicesCallback(instance); });
  }
  // Each check tries a unit at most once; a unit that keeps failing the same way is told once.
  if (opening) {
    for (const auto& [path, why] : m_skippedUnits) {
      const auto before = skippedBefore.find(path);
      if (before == skippedBefore.end() || before->second != why) OutputDebugStringW(CannotOpenTrace(path, why));
    }
    for (auto& [path, since] : m_deniedUnits) {
      if (const auto before = deniedBefore.find(path); before != deniedBefore.end()) since = before->second;
    }
  }

  if (!m_bDeviceFound) {
    DisconnectDevice();
  } else if (opening) {
    ConnectDevice();
  }
  // else connected before and still listed: the connection stays and the transport is untouched
  if (opening) TellDeniedUnits();
}

void CZelvaneDlg::TellDeniedUnits() {
  // With a unit connected, no other is tried until it goes; their time starts again then.
  if (m_bDeviceFound) m_deniedUnits.clear();
  std::vector<std::wstring> tell;
  bool waiting = false;
  for (const auto& [path, since] : m_deniedUnits) {
    if (m_toldDeniedUnits.contains(path)) continue;
    if (timeGetTime() - since >= kAccessGraceMs) {
      tell.push_back(path);
    } else {
      waiting = true;
    }
  }
  // A node that has just appeared is often refused until udev has applied the access rule to it:
  // look again soon rather than waiting for a notification that may not come.
  if (waiting) SetTimer(kTimerConnectionCheck, 500);
  // Marked told before the box opens: a check that runs while it is open must not open another.
  for (const auto& path : tell) m_toldDeniedUnits.insert(path);
  for (const auto& path : tell) {
    const std::wstring text =
        AccessDeniedMessage(path, FindUdevRule(DefaultUdevRuleDirs()), DefaultUdevRuleDirs(), CurrentUserName());
    std::fputs(hid_internal::ToUtf8(text + L"\n").c_str(), stderr);
    MessageBox(text, kWindowTitle, MB_OK | MB_ICONERROR);
  }
}

bool CZelvaneDlg::EnumDevicesCallback(const DeviceInstance& instance) {
  std::unique_ptr<InputDevice> device = m_pDirectInput->CreateDevice(instance);
  if (!device) return DIENUM_CONTINUE;
  std::uint32_t vidPid = 0;
  if (!device->GetVidPid(vidPid) || vidPid != kUnitVidPid) return DIENUM_CONTINUE;
  std::wstring path;
  if (!device->GetPath(path)) return DIENUM_CONTINUE;

  const bool remembered = !m_szDevicePath.empty() && m_szDevicePath == path;
  if (!remembered && m_pDevice) return DIENUM_CONTINUE;  // one is held already: this object goes
  if (!m_hReadThread.joinable()) {
    HidOpenResult opened = OpenUnit(path);
    if (!opened.device) {
      m_skippedUnits[path] = opened.error;
      if (IsPermissionError(opened.errorNumber)) m_deniedUnits.emplace(path, timeGetTime());
      return DIENUM_CONTINUE;
    }
    m_hDevice = std::move(opened.device);  // the connect sequence starts the transport on it
  }
  m_pDevice = std::move(device);  // replaces, and so releases, an object taken earlier in this walk
  m_bDeviceFound = true;
  if (remembered) return DIENUM_STOP;
  m_szDevicePath = path;
  return DIENUM_CONTINUE;
}

void CZelvaneDlg::EnableDeviceControls(bool enable) {
  for (int id : kDeviceControls) EnableWindow(id, enable);
}

void CZelvaneDlg::ConnectDevice() {
  EnableDeviceControls(true);
  RecordRunBegins();
  StartTransport();  // on the unit the enumeration opened
  SendDlgItemMessage(IDC_STEP_CALIB_SEQUENTIAL, BM_SETCHECK, BST_CHECKED);
  m_wBootPID = 0;
  m_bOlderRecordRewritten = false;
  // Until this unit's flags come in, those held are another connection's.
  m_byProductionFlags = 0;
  m_bFlagsRead = false;
  m_byFlagsToAdd = 0;
  OutputDebugStringW(L"Reset m_wBootPID\n");
  ReadMemory(memmap::kBootProductId);
  SetTimer(kTimerPostConnect, 1600);
  OnStepCalibrateSequential();
}

void CZelvaneDlg::DisconnectDevice() {
  RecordRunEnds(record::EndReason::Unplugged);
  StopTransport();
  // The post-connect initialisation belongs to the connection that ends here.
  KillTimer(kTimerPostConnect);
  m_pDevice.reset();
  EnableWindow(IDC_FINE_TUNE, false);
  ResetInfoLabels();
  SendDlgItemMessage(IDC_FINE_TUNE, BM_SETCHECK, BST_UNCHECKED);
  UncheckStepRadios();
  EnableDeviceControls(false);
}

void CZelvaneDlg::OnPostConnectTimer() {
  KillTimer(kTimerPostConnect);
  Sleep(10);
  // Stored, not sent: the step entered below sends the start intensity.
  m_nIntensity = intensity::StartValue(IsVariantB699());
  delayIntensityChange = IsVariantB699() ? intensity::kSettleB699Ms : intensity::kSettleStandardMs;
  m_dwIntensityChangeTime = timeGetTime();
  ResetDeviceStateBlock();
  SetCalibrationMode(0);
  ReadMemory(memmap::kUnusedAtConnect);
  ReadMemory(memmap::kFirmwareVersion);
  ReadSerialNumber();
  ReadCalibrationRecords();
  ReadIntensityCodes();
  SetSensorRegister(kConnectSensorRegister, kConnectSensorValue);
  RecordPostConnectReads();
  OnStepCalibrateSequential();
}

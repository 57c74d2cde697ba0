/*
 * Runs a dialog against plain records and a virtual clock, with no window system behind it. Create
 * comes first: it builds the control records, keeps the dialog's address and starts the dialog;
 * until then, simulated input reaches no handler. RunFor then drives the program, alternating
 * posted work with the earliest due timer, while Sleep moves the clock on from inside a handler.
 * The dialog's own calls change the same records, which a test reads back. Just the queue of
 * posted work is guarded by a mutex.
 */
#include "platform/headless/headless_host.h"

#include <algorithm>
#include <stdexcept>

namespace platform {

namespace {
// The client area has this size whatever the template holds; the client image, GetClientRect and
// the window rectangle all use it and so agree.
constexpr int kClientWidth = 772;
constexpr int kClientHeight = 320;
// A modal loop with nothing to end it stops after this much virtual time.
constexpr std::uint32_t kModalLoopLimitMs = 60 * 60 * 1000;
}  // namespace

// base_ reads the member, as the parameter has been moved from by then; this needs options_ to be
// declared before base_ in the class.
HeadlessHost::HeadlessHost(HeadlessOptions options)
    : options_(std::move(options)), base_(options_.startTime), client_(kClientWidth, kClientHeight) {}

HeadlessHost::~HeadlessHost() = default;

void HeadlessHost::Create(const DialogTemplate& tmpl, CDialogEx& dialog) {
  dialog_ = &dialog;
  title_ = tmpl.caption;
  controls_.clear();
  areas_.clear();
  announcements_.clear();
  tabOrder_.clear();
  for (const DialogItem& item : tmpl.items) {
    if (item.id < 0) continue;
    // Position and size are converted separately and then added, so items of equal cx come out
    // equally wide wherever they stand.
    Control c{item.kind, item.text,
              Rect{DluToPixelsX(item.x), DluToPixelsY(item.y), DluToPixelsX(item.x) + DluToPixelsX(item.cx),
                   DluToPixelsY(item.y) + DluToPixelsY(item.cy)}};
    controls_[item.id] = c;
    tabOrder_.push_back(item.id);
  }
  // Comes last, so that the handler finds the title, the controls and the tab order in place.
  dialog.OnInitDialog();
}

// The end is noticed between slices of 30 ms, and a slice completes its time: from clock 0, an
// EndDialog at 45 leaves the clock at 60. The result is -1 when the limit passes first.
int HeadlessHost::RunModalLoop() {
  const std::uint64_t limit = clock_ + kModalLoopLimitMs;
  while (!ended_ && clock_ < limit) RunFor(30);
  return ended_ ? result_ : -1;
}

void HeadlessHost::EndDialog(int result) {
  ended_ = true;
  result_ = result;
  timers_.clear();
}

const HeadlessHost::Control& HeadlessHost::ControlState(int id) const {
  auto it = controls_.find(id);
  if (it == controls_.end()) throw std::out_of_range("no control " + std::to_string(id));
  return it->second;
}

// Shares ControlState's lookup, so an unknown id throws here too. The cast is allowed because the
// records themselves are not const.
HeadlessHost::Control& HeadlessHost::Mutable(int id) {
  return const_cast<Control&>(static_cast<const HeadlessHost*>(this)->ControlState(id));
}

void HeadlessHost::SetWindowText(int id, const std::wstring& text) {
  if (id == kDialogId) {
    title_ = text;
  } else {
    Mutable(id).text = text;
  }
}

// Areas and controls share one range of ids; AddAccessibleArea refuses a control's id, so the
// order of the two lookups decides nothing.
void HeadlessHost::SetAccessibleName(int id, const std::wstring& name) {
  if (auto it = areas_.find(id); it != areas_.end()) {
    it->second.name = name;
  } else {
    Mutable(id).accessibleName = name;
  }
}

void HeadlessHost::SetLabelFor(int labelId, int controlId) {
  ControlState(labelId);  // a label that is not there is a fault of the caller's
  Mutable(controlId).labelledBy = labelId;
}

// Adding an area under an id already in use replaces it, and its value and write count start
// afresh.
void HeadlessHost::AddAccessibleArea(int areaId, const Rect& client, AreaRole role, const std::wstring& name) {
  if (controls_.count(areaId) != 0)
    throw std::invalid_argument("area id " + std::to_string(areaId) + " is a control's");
  areas_[areaId] = Area{client, role, name, {}, 0};
}

const HeadlessHost::Area& HeadlessHost::AreaState(int areaId) const {
  auto it = areas_.find(areaId);
  if (it == areas_.end()) throw std::out_of_range("no area " + std::to_string(areaId));
  return it->second;
}

void HeadlessHost::SetAccessibleValue(int areaId, const std::wstring& value) {
  Area& area = const_cast<Area&>(AreaState(areaId));
  area.value = value;
  ++area.valueWrites;
}

void HeadlessHost::Announce(int id) {
  const Control& c = ControlState(id);
  announcements_.push_back({id, c.accessibleName.empty() ? c.text : c.accessibleName});
}

Rect HeadlessHost::GetWindowRect(int id) const {
  const int left = options_.windowOrigin.x;
  const int top = options_.windowOrigin.y;
  if (id == kDialogId) {
    return {left, top, left + kFrameLeft + kClientWidth + kFrameRight, top + kFrameTop + kClientHeight + kFrameBottom};
  }
  const Rect& c = ControlState(id).client;
  const int ox = left + kFrameLeft;
  const int oy = top + kFrameTop;
  return {ox + c.left, oy + c.top, ox + c.right, oy + c.bottom};
}

Rect HeadlessHost::GetClientRect() const { return {0, 0, kClientWidth, kClientHeight}; }

// Setting a running timer again replaces it: its time starts anew and it goes behind the others in
// a tie. At clock 500, an elapse of 30 makes it due at 530.
void HeadlessHost::SetTimer(UINT_PTR id, unsigned elapseMs) {
  timerCalls_.push_back({id, elapseMs});
  timers_[id] = Timer{elapseMs, clock_ + elapseMs, timerOrder_++};
}

void HeadlessHost::KillTimer(UINT_PTR id) {
  timerCalls_.push_back({id, 0});
  timers_.erase(id);
}

unsigned HeadlessHost::TimerPeriod(UINT_PTR id) const {
  auto it = timers_.find(id);
  return it == timers_.end() ? 0 : it->second.period;
}

std::uint32_t HeadlessHost::TimerDue(UINT_PTR id) const {
  auto it = timers_.find(id);
  return it == timers_.end() ? 0 : base_ + static_cast<std::uint32_t>(it->second.due);
}

int HeadlessHost::MessageBox(const std::wstring& text, const std::wstring& caption, unsigned type) {
  messageBoxes_.push_back({text, caption, type});
  return IDOK;
}

// Timers and posted work do not run during a sleep; those that fall due meanwhile wait for the
// loop in RunFor.
void HeadlessHost::Sleep(unsigned ms) {
  clock_ += ms;
  // A copy, so that a hook may replace or clear itself.
  if (auto hook = sleepHook_) hook(ms);
}

void HeadlessHost::BitBlt(int x, int y, int w, int h, const Surface& src, int sx, int sy) {
  client_.BitBlt(x, y, w, h, src, sx, sy);
}

void HeadlessHost::PostToUiThread(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(postedMutex_);
  posted_.push_back(std::move(fn));
}

// The lock is released before each call, since work may itself post and would otherwise block on
// the mutex. What it posts runs in this same call, in order of posting.
void HeadlessHost::RunPosted() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(postedMutex_);
      if (posted_.empty()) return;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
}

// Serves at most one timer, the earliest due no later than until, and tells whether it found one.
// The map is ordered by id, so the whole of it is searched.
bool HeadlessHost::RunNextDueTimer(std::uint64_t until) {
  auto next = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.due > until) continue;
    if (next == timers_.end() || it->second.due < next->second.due ||
        (it->second.due == next->second.due && it->second.order < next->second.order)) {
      next = it;
    }
  }
  if (next == timers_.end()) return false;
  const UINT_PTR id = next->first;
  // A periodic timer comes again one period after it is served, as a window timer does; an
  // overdue one is served once, not once per missed period.
  clock_ = std::max(clock_, next->second.due);
  // With a period of 30, a timer due at 30 but served at 100 is next due at 130. The minimum of 1
  // keeps a zero period from staying due forever within one RunFor. The entry is updated before
  // OnTimer because the handler may erase it.
  next->second.due = clock_ + std::max(1u, next->second.period);
  if (dialog_ != nullptr) dialog_->OnTimer(id);
  return true;
}

// Posted work goes before each timer, so a handler sees its effects. Once the dialog has ended no
// more timers run, but posted work still does.
void HeadlessHost::RunFor(std::uint32_t ms) {
  const std::uint64_t until = clock_ + ms;
  for (;;) {
    RunPosted();
    if (ended_ || !RunNextDueTimer(until)) break;
  }
  RunPosted();
  // A handler may have slept past until, and the clock must not go back.
  clock_ = std::max(clock_, until);
}

void HeadlessHost::KeyDown(unsigned virtualKey) {
  if (dialog_ == nullptr) return;
  const Msg msg{WM_KEYDOWN, virtualKey, focus_};
  if (dialog_->PreTranslateMessage(msg)) return;
  switch (virtualKey) {
    case VK_RETURN:
      dialog_->OnOK();
      break;
    case VK_ESCAPE:
      dialog_->OnCancel();
      break;
    case VK_TAB: {
      // A focus outside the tab order, as at the start, gives end() and so leads to the first
      // item. The count limits the search to one round, so the focus stays put when nothing can
      // take it.
      auto it = std::find(tabOrder_.begin(), tabOrder_.end(), focus_);
      for (std::size_t n = 0; n < tabOrder_.size(); ++n) {
        it = (it == tabOrder_.end() || std::next(it) == tabOrder_.end()) ? tabOrder_.begin() : std::next(it);
        const Control& c = controls_.at(*it);
        const bool focusable = c.kind != ControlKind::GroupBox && c.kind != ControlKind::StaticLeft &&
                               c.kind != ControlKind::StaticCenter && c.kind != ControlKind::Bitmap;
        if (focusable && c.visible && c.enabled) {
          focus_ = *it;
          break;
        }
      }
      break;
    }
    default:
      break;
  }
}

// The check state changes before OnCommand, so the handler reads the new one. A shown and enabled
// control of another kind returns true without a command; an unknown id throws.
bool HeadlessHost::Click(int id) {
  Control& c = Mutable(id);
  if (!c.visible || !c.enabled || dialog_ == nullptr) return false;
  if (c.kind == ControlKind::RadioButton) c.check = BST_CHECKED;
  if (c.kind == ControlKind::CheckBox) c.check = c.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
  if (c.kind == ControlKind::RadioButton || c.kind == ControlKind::CheckBox || c.kind == ControlKind::PushButton) {
    dialog_->OnCommand(id);
  }
  return true;
}

void HeadlessHost::RequestClose() {
  if (dialog_ != nullptr && !ended_) dialog_->OnClose();
}

void HeadlessHost::BroadcastDeviceChange() {
  if (dialog_ != nullptr) dialog_->OnDeviceChange(kDevNodesChanged, 0);
}

void HeadlessHost::MouseMove(Point p, unsigned flags) {
  if (dialog_ != nullptr) dialog_->OnMouseMove(flags, p);
}
void HeadlessHost::LButtonDown(Point p, unsigned flags) {
  if (dialog_ != nullptr) dialog_->OnLButtonDown(flags, p);
}
void HeadlessHost::LButtonUp(Point p, unsigned flags) {
  if (dialog_ != nullptr) dialog_->OnLButtonUp(flags, p);
}

// The trace callback holds this host's address, so the directory must not outlive the host.
std::unique_ptr<DeviceDirectory> HeadlessHost::DirectInput8Create() {
  if (!options_.createDirectory) return nullptr;
  return CreateDeviceDirectory(options_.directory, [this](const std::wstring& line) { traces_.push_back(line); });
}

}  // namespace platform

#include "platform/qt/qt_dialog_host.h"

#include <QtCore/QEventLoop>
#include <QtCore/QLoggingCategory>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QCloseEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QIcon>
#include <QtGui/QImage>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPaintEvent>
#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QProxyStyle>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QWidget>
#include <algorithm>
#include <chrono>
#include <cwchar>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "platform/cdialogex.h"
#include "platform/hid/device_watcher.h"
#include "platform/hid/units_dir.h"
#include "platform/qt/qt_text_rasterizer.h"
#include "platform/qt/qt_translate.h"
#include "platform/window_backend.h"

// Off unless QT_LOGGING_RULES (or a rules file) turns on "hbcal.trace.debug": the traces are for
// developers, and an operator's terminal should stay quiet.
Q_LOGGING_CATEGORY(lcHbcalTrace, "hbcal.trace", QtWarningMsg)

namespace platform {

namespace {

QString ResourcePath(int id) {
  switch (id) {
    case IDR_MAINFRAME: return QStringLiteral(":/hbcal/icon_128.png");
    case IDB_FAIL: return QStringLiteral(":/hbcal/fail_130.png");
    case IDB_OK: return QStringLiteral(":/hbcal/ok_131.png");
    default: return {};
  }
}

QRect DluRect(const DialogItem& item) {
  return QRect(DluToPixelsX(item.x), DluToPixelsY(item.y), DluToPixelsX(item.cx), DluToPixelsY(item.cy));
}

// An automatic radio button only ever becomes checked by a click; it never unchecks itself. The
// dialog unchecks the others (there is no automatic exclusivity: the dialog owns every radio's state).
class DialogRadio final : public QRadioButton {
 public:
  using QRadioButton::QRadioButton;

 protected:
  void nextCheckState() override { setChecked(true); }
};

// A dialog's group box: the frame's top edge runs through the middle of the title, so the controls
// laid out in dialog units just below the title sit inside the frame, not on its line.
class DialogGroupBox final : public QGroupBox {
 public:
  using QGroupBox::QGroupBox;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QFontMetrics fm(font());
    const int top = fm.height() / 2;
    const QRect frame = rect().adjusted(0, top, -2, -2);
    // Etched: a shadow line with a highlight line one pixel further in and down.
    painter.setPen(palette().color(QPalette::Light));
    painter.drawRect(frame.translated(1, 1));
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(frame);
    if (title().isEmpty()) return;
    const QRect text(kTitleLeft, 0, std::min(fm.horizontalAdvance(title()), width() - 2 * kTitleLeft), fm.height());
    painter.fillRect(text.adjusted(-kTitleGap, 0, kTitleGap, 0), palette().brush(QPalette::Window));
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, title());
  }

 private:
  static constexpr int kTitleLeft = 8;
  static constexpr int kTitleGap = 2;
};

// Check boxes and radio buttons with the small indicator and gap of a dialog's, which leave their
// texts the room the layout in dialog units gives them.
class DialogButtonStyle final : public QProxyStyle {
 public:
  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    switch (metric) {
      case PM_IndicatorWidth:
      case PM_IndicatorHeight:
      case PM_ExclusiveIndicatorWidth:
      case PM_ExclusiveIndicatorHeight:
        return 13;
      case PM_CheckBoxLabelSpacing:
      case PM_RadioButtonLabelSpacing:
        return 3;
      default:
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
  }
};

// What has been blitted into the client area, above the controls. Pixels never blitted stay
// transparent, so the controls beneath show through everywhere else.
class Canvas final : public QWidget {
 public:
  explicit Canvas(QWidget* parent, QSize size)
      : QWidget(parent), image_(size, QImage::Format_ARGB32_Premultiplied) {
    image_.fill(Qt::transparent);
    setGeometry(QRect(QPoint(0, 0), size));
    // The dialog hit-tests the client area itself; clicks and moves pass through to the window.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
  }
  QImage& Image() { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    for (const QRect& r : event->region()) painter.drawImage(r.topLeft(), image_, r);
  }

 private:
  QImage image_;
};

}  // namespace

// The top-level window: its events become the dialog's messages through Impl.
class DialogWindow;

struct QtDialogHost::Impl {
  struct Item {
    ControlKind kind;
    int id;
    QWidget* widget;
    std::wstring text;  // as set, line breaks unconverted: GetWindowText returns it as it was given
  };

  Impl(QtHostOptions opts, std::unique_ptr<QApplication> app) : options(std::move(opts)), ownedApp(std::move(app)) {
    if (options.unitsDir.empty()) options.unitsDir = DefaultUnitsDir();
  }
  ~Impl();

  const Item* Find(int id) const {
    const auto it = byId.find(id);
    return it == byId.end() ? nullptr : &items[it->second];
  }
  QWidget* WidgetOf(int id) const;
  // The control that w is or is inside; kDialogId for the window itself and the id-less note.
  int IdOf(const QWidget* w) const;
  QPoint ClientOrigin() const;
  void Build(const DialogTemplate& tmpl);
  void FocusFirstTabStop();
  void StopEverything();

  // Events of the window.
  bool OnKeyPress(QObject* target, QKeyEvent* event);
  void OnExpose();
  void OnMouse(QEvent::Type type, QMouseEvent* event);
  void OnCloseRequest(QCloseEvent* event);

  QtHostOptions options;
  // Declared before every Qt object here, so that it is destroyed after them all.
  std::unique_ptr<QApplication> ownedApp;
  CDialogEx* dialog = nullptr;
  DialogWindow* window = nullptr;  // owned; deleted in ~Impl
  Canvas* canvas = nullptr;        // a child of window
  std::vector<Item> items;
  std::map<int, std::size_t> byId;
  std::map<UINT_PTR, std::unique_ptr<QTimer>> timers;
  std::unique_ptr<QObject> keyFilter;
  std::unique_ptr<QObject> exposeFilter;
  qt::QtTextRasterizer rasterizer;
  // Outlives the window: the buttons that use it are destroyed with the window.
  std::unique_ptr<QStyle> buttonStyle = std::make_unique<DialogButtonStyle>();
  QEventLoop* loop = nullptr;
  bool ended = false;
  int result = 0;
  bool paintQueued = false;
  bool inMouseMove = false;
  bool handRequested = false;
  unsigned timerResolution = 0;
  // The key event last handed to the dialog and where: Qt offers an ignored key to each parent in
  // turn, and one key press must reach PreTranslateMessage once.
  const QEvent* lastKey = nullptr;
  QPointer<QObject> lastKeyTarget;
  // Declared last so that it stops first: its thread posts to the window.
  std::unique_ptr<DeviceWatcher> watcher;
};

class DialogWindow final : public QWidget {
 public:
  explicit DialogWindow(QtDialogHost::Impl& impl) : impl_(impl) {}

 protected:
  void closeEvent(QCloseEvent* event) override { impl_.OnCloseRequest(event); }
  void mouseMoveEvent(QMouseEvent* event) override { impl_.OnMouse(QEvent::MouseMove, event); }
  void mousePressEvent(QMouseEvent* event) override { impl_.OnMouse(QEvent::MouseButtonPress, event); }
  void mouseReleaseEvent(QMouseEvent* event) override { impl_.OnMouse(QEvent::MouseButtonRelease, event); }

 private:
  QtDialogHost::Impl& impl_;
};

namespace {

class KeyFilter final : public QObject {
 public:
  explicit KeyFilter(QtDialogHost::Impl& impl) : impl_(impl) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    return impl_.OnKeyPress(watched, static_cast<QKeyEvent*>(event));
  }

 private:
  QtDialogHost::Impl& impl_;
};

// The window system's own requests to paint (the window shown, uncovered, restored) reach the
// native window as expose events; repaints that our own blits cause do not, which is what keeps
// OnPaint -> BitBlt -> repaint from feeding itself.
class ExposeFilter final : public QObject {
 public:
  explicit ExposeFilter(QtDialogHost::Impl& impl) : impl_(impl) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Expose || event->type() == QEvent::Paint) impl_.OnExpose();
    return false;
  }

 private:
  QtDialogHost::Impl& impl_;
};

}  // namespace

QtDialogHost::Impl::~Impl() {
  StopEverything();
  timers.clear();
  delete window;  // the controls and the canvas with it
  window = nullptr;
  keyFilter.reset();
  exposeFilter.reset();
}

void QtDialogHost::Impl::StopEverything() {
  watcher.reset();
  for (auto& [id, timer] : timers) timer->stop();
}

QWidget* QtDialogHost::Impl::WidgetOf(int id) const {
  if (id == kDialogId) return window;
  const Item* item = Find(id);
  return item == nullptr ? nullptr : item->widget;
}

int QtDialogHost::Impl::IdOf(const QWidget* w) const {
  for (; w != nullptr && w != window; w = w->parentWidget()) {
    for (const Item& item : items) {
      if (item.widget == w) return item.id < 0 ? kDialogId : item.id;
    }
  }
  return kDialogId;
}

QPoint QtDialogHost::Impl::ClientOrigin() const {
  return window == nullptr ? QPoint() : window->mapToGlobal(QPoint(0, 0));
}

void QtDialogHost::Impl::Build(const DialogTemplate& tmpl) {
  window = new DialogWindow(*this);
  // Caption, system menu and close box; no minimise or maximise box.
  window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  window->setWindowTitle(QString::fromStdWString(tmpl.caption));
  const QSize client(DluToPixelsX(tmpl.cx), DluToPixelsY(tmpl.cy));
  window->setFixedSize(client);
  window->setMouseTracking(true);
  window->setFocusPolicy(Qt::NoFocus);
  // The layout in dialog units assumes an 8-point font of 11 pixels on a 96-dpi screen. A pixel
  // size, not a point size, keeps the controls' text fitting whatever dpi the screen reports.
  QFont font;
  font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  window->setFont(font);

  items.reserve(tmpl.items.size());
  for (const DialogItem& item : tmpl.items) {
    const QString text = qt::DisplayText(item.text);
    QWidget* widget = nullptr;
    switch (item.kind) {
      case ControlKind::GroupBox:
        widget = new DialogGroupBox(text, window);
        break;
      case ControlKind::StaticLeft:
      case ControlKind::StaticCenter: {
        auto* label = new QLabel(text, window);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment((item.kind == ControlKind::StaticCenter ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
        // No word wrap: this font is wider than the one the layout was made for, and a line broken
        // at a control's edge would lose its second half under the next control.
        label->setWordWrap(false);
        widget = label;
        break;
      }
      case ControlKind::Edit:
        widget = new QLineEdit(text, window);
        break;
      case ControlKind::CheckBox:
        widget = new QCheckBox(text, window);
        widget->setStyle(buttonStyle.get());
        break;
      case ControlKind::RadioButton: {
        auto* radio = new DialogRadio(text, window);
        radio->setAutoExclusive(false);
        radio->setStyle(buttonStyle.get());
        widget = radio;
        break;
      }
      case ControlKind::PushButton: {
        auto* button = new QPushButton(text, window);
        button->setAutoDefault(false);
        button->setDefault(false);
        widget = button;
        break;
      }
      case ControlKind::Bitmap: {
        auto* label = new QLabel(window);
        label->setPixmap(QPixmap(ResourcePath(static_cast<int>(std::wcstol(item.text.c_str(), nullptr, 10)))));
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        widget = label;
        break;
      }
    }
    widget->setGeometry(DluRect(item));
    // Group boxes, static texts and pictures are transparent to the mouse in a dialog: the
    // dialog's own handlers get what happens over them.
    if (item.kind == ControlKind::GroupBox || item.kind == ControlKind::StaticLeft ||
        item.kind == ControlKind::StaticCenter || item.kind == ControlKind::Bitmap) {
      widget->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      const int id = item.id;
      QObject::connect(button, &QAbstractButton::clicked, window, [this, id] {
        if (dialog != nullptr && !ended) dialog->OnCommand(id);
      });
    }
    if (item.id >= 0) byId[item.id] = items.size();
    items.push_back(Item{item.kind, item.id, widget, item.text});
  }

  canvas = new Canvas(window, client);
  canvas->raise();
}

void QtDialogHost::Impl::FocusFirstTabStop() {
  for (const Item& item : items) {
    QWidget* w = item.widget;
    if ((w->focusPolicy() & Qt::TabFocus) && !w->isHidden() && w->isEnabled()) {
      w->setFocus(Qt::TabFocusReason);
      return;
    }
  }
}

bool QtDialogHost::Impl::OnKeyPress(QObject* target, QKeyEvent* event) {
  if (window == nullptr || dialog == nullptr || ended || !target->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(target);
  if (widget->window() != window) return false;
  if (event == lastKey && lastKeyTarget != nullptr && lastKeyTarget != target &&
      widget->isAncestorOf(static_cast<QWidget*>(lastKeyTarget.data()))) {
    return false;  // the same press, offered to a parent after the control ignored it
  }
  lastKey = event;
  lastKeyTarget = target;

  const int key = event->key();
  const Qt::KeyboardModifiers mods = event->modifiers();
  // Alt+F4 is the system's close request, not a key of the dialog's (where no window manager
  // takes it first).
  if (key == Qt::Key_F4 && (mods & Qt::AltModifier)) {
    window->close();
    return true;
  }

  Msg msg;
  msg.message = WM_KEYDOWN;
  msg.wParam = qt::VirtualKeyFromQt(key, mods);
  msg.focusId = IdOf(widget);
  const bool escape = msg.wParam == VK_ESCAPE;
  if (dialog->PreTranslateMessage(msg)) {
    // Handled; Escape alone still goes to the focused control as an ordinary key. Nothing at
    // window level acts on it: the window is no QDialog.
    if (escape) return false;
    event->accept();
    return true;
  }
  if (ended) return true;
  // The dialog's own keyboard handling.
  switch (msg.wParam) {
    case VK_RETURN:
      dialog->OnOK();
      return true;
    case VK_ESCAPE:
      dialog->OnCancel();
      return true;
    default:
      return false;  // Tab and Shift+Tab move the focus the usual way; other keys go to the control
  }
}

void QtDialogHost::Impl::OnExpose() {
  if (paintQueued || window == nullptr) return;
  paintQueued = true;
  // After the expose has been handled and the controls painted, as WM_PAINT comes after the
  // window has been uncovered.
  QMetaObject::invokeMethod(
      window,
      [this] {
        paintQueued = false;
        if (dialog != nullptr && !ended && window->isVisible() && window->windowHandle() != nullptr &&
            window->windowHandle()->isExposed()) {
          dialog->OnPaint();
        }
      },
      Qt::QueuedConnection);
}

void QtDialogHost::Impl::OnMouse(QEvent::Type type, QMouseEvent* event) {
  if (dialog == nullptr || ended) return;
  const Point p{event->position().toPoint().x(), event->position().toPoint().y()};
  const unsigned flags = qt::MouseKeyFlags(event->buttons(), event->modifiers());
  switch (type) {
    case QEvent::MouseMove: {
      // The arrow is the window's cursor unless the handler of this very move asks for the hand;
      // deciding after the handler avoids flicking to the arrow and back on every move.
      inMouseMove = true;
      handRequested = false;
      dialog->OnMouseMove(flags, p);
      inMouseMove = false;
      if (window != nullptr) {
        const Qt::CursorShape shape = handRequested ? Qt::PointingHandCursor : Qt::ArrowCursor;
        if (window->cursor().shape() != shape) window->setCursor(shape);
      }
      break;
    }
    case QEvent::MouseButtonPress:
      if (event->button() == Qt::LeftButton) dialog->OnLButtonDown(flags, p);
      break;
    case QEvent::MouseButtonRelease:
      if (event->button() == Qt::LeftButton) dialog->OnLButtonUp(flags, p);
      break;
    default:
      break;
  }
}

void QtDialogHost::Impl::OnCloseRequest(QCloseEvent* event) {
  // The window only goes when the dialog ends itself (the default OnClose does); hiding it then
  // needs no close event.
  event->ignore();
  if (dialog != nullptr && !ended) dialog->OnClose();
}

// --- QtDialogHost ---

QtDialogHost::QtDialogHost(QtHostOptions options, std::unique_ptr<QApplication> ownedApp)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(ownedApp))) {}

QtDialogHost::~QtDialogHost() = default;

void QtDialogHost::Create(const DialogTemplate& tmpl, CDialogEx& dialog) {
  Impl& d = *impl_;
  d.dialog = &dialog;
  d.Build(tmpl);

  // Centred on the screen, as a dialog without an owner opens.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect avail = screen->availableGeometry();
    d.window->move(avail.center() - QRect(QPoint(), d.window->size()).center());
  }
  d.window->winId();  // the native window now, so that its expose events can be watched
  d.exposeFilter = std::make_unique<ExposeFilter>(d);
  d.window->windowHandle()->installEventFilter(d.exposeFilter.get());
  d.keyFilter = std::make_unique<KeyFilter>(d);
  qApp->installEventFilter(d.keyFilter.get());

  if (d.options.watchDevices) {
    d.watcher = StartDeviceWatcher(d.options.unitsDir, d.options.useUdev, [this] {
      PostToUiThread([this] {
        if (impl_->dialog != nullptr && !impl_->ended) impl_->dialog->OnDeviceChange(kDevNodesChanged, 0);
      });
    });
  }

  if (dialog.OnInitDialog() && !d.ended) d.FocusFirstTabStop();
}

void QtDialogHost::Show() {
  Impl& d = *impl_;
  if (d.window == nullptr || d.ended) return;
  d.window->show();
  d.window->raise();
  d.window->activateWindow();
}

int QtDialogHost::RunModalLoop() {
  Impl& d = *impl_;
  if (d.window == nullptr || d.ended) return d.result;
  Show();
  QEventLoop loop;
  d.loop = &loop;
  loop.exec();
  d.loop = nullptr;
  return d.result;
}

void QtDialogHost::EndDialog(int result) {
  Impl& d = *impl_;
  if (d.ended) return;
  d.ended = true;
  d.result = result;
  d.StopEverything();
  if (d.window != nullptr) d.window->hide();
  if (d.loop != nullptr) d.loop->quit();
}

void QtDialogHost::SetWindowTitle(const std::wstring& title) {
  if (impl_->window != nullptr) impl_->window->setWindowTitle(QString::fromStdWString(title));
}

std::wstring QtDialogHost::GetWindowTitle() const {
  return impl_->window == nullptr ? std::wstring() : impl_->window->windowTitle().toStdWString();
}

void QtDialogHost::SetIcon(int iconResource, bool /*big: Qt picks the size it needs from one icon*/) {
  if (impl_->window == nullptr) return;
  const QString path = ResourcePath(iconResource);
  if (!path.isEmpty()) impl_->window->setWindowIcon(QIcon(path));
}

bool QtDialogHost::IsIconic() const { return impl_->window != nullptr && impl_->window->isMinimized(); }

bool QtDialogHost::HasControl(int id) const { return impl_->Find(id) != nullptr; }

void QtDialogHost::ShowWindow(int id, bool show) {
  if (QWidget* w = impl_->WidgetOf(id)) w->setVisible(show);
}

bool QtDialogHost::IsWindowVisible(int id) const {
  // A control's own visibility: the dialog hides and shows controls before its window is shown,
  // and asks about them in the same terms.
  if (id == kDialogId) return impl_->window != nullptr && impl_->window->isVisible();
  const QWidget* w = impl_->WidgetOf(id);
  return w != nullptr && !w->isHidden();
}

void QtDialogHost::EnableWindow(int id, bool enable) {
  if (QWidget* w = impl_->WidgetOf(id)) w->setEnabled(enable);
}

bool QtDialogHost::IsWindowEnabled(int id) const {
  const QWidget* w = impl_->WidgetOf(id);
  return w != nullptr && w->isEnabled();
}

void QtDialogHost::SetWindowText(int id, const std::wstring& text) {
  if (id == kDialogId) {
    SetWindowTitle(text);
    return;
  }
  auto it = impl_->byId.find(id);
  if (it == impl_->byId.end()) return;
  Impl::Item& item = impl_->items[it->second];
  item.text = text;
  const QString shown = qt::DisplayText(text);
  if (auto* group = qobject_cast<QGroupBox*>(item.widget)) {
    group->setTitle(shown);
  } else if (auto* edit = qobject_cast<QLineEdit*>(item.widget)) {
    edit->setText(shown);
  } else if (auto* button = qobject_cast<QAbstractButton*>(item.widget)) {
    button->setText(shown);
  } else if (auto* label = qobject_cast<QLabel*>(item.widget); label != nullptr && item.kind != ControlKind::Bitmap) {
    label->setText(shown);
  }
}

std::wstring QtDialogHost::GetWindowText(int id) const {
  if (id == kDialogId) return GetWindowTitle();
  const Impl::Item* item = impl_->Find(id);
  if (item == nullptr) return {};
  // The operator types into an edit; everything else shows what was last set.
  if (auto* edit = qobject_cast<QLineEdit*>(item->widget)) return edit->text().toStdWString();
  return item->text;
}

void QtDialogHost::SetCheck(int id, int state) {
  const Impl::Item* item = impl_->Find(id);
  if (item == nullptr) return;
  if (auto* button = qobject_cast<QAbstractButton*>(item->widget); button != nullptr && button->isCheckable()) {
    button->setChecked(state == BST_CHECKED);
  }
}

int QtDialogHost::GetCheck(int id) const {
  const Impl::Item* item = impl_->Find(id);
  if (item == nullptr) return BST_UNCHECKED;
  auto* button = qobject_cast<QAbstractButton*>(item->widget);
  return button != nullptr && button->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

void QtDialogHost::SetFocus(int id) {
  if (QWidget* w = impl_->WidgetOf(id)) w->setFocus(Qt::OtherFocusReason);
}

int QtDialogHost::GetFocus() const {
  // The window's own focus child, whether or not the window is active just now.
  if (impl_->window == nullptr) return kDialogId;
  return impl_->IdOf(impl_->window->focusWidget());
}

Rect QtDialogHost::GetWindowRect(int id) const {
  const Impl& d = *impl_;
  if (d.window == nullptr) return {};
  const QPoint origin = d.ClientOrigin();
  if (id == kDialogId) {
    // The frame is fixed, not the window manager's, so that every screen coordinate the dialog
    // derives from it is the same wherever the window runs.
    return Rect{origin.x() - kFrameLeft, origin.y() - kFrameTop, origin.x() + d.window->width() + kFrameRight,
                origin.y() + d.window->height() + kFrameBottom};
  }
  const Impl::Item* item = d.Find(id);
  if (item == nullptr) return {};
  const QRect g = item->widget->geometry().translated(origin);
  return Rect{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
}

Rect QtDialogHost::GetClientRect() const {
  if (impl_->window == nullptr) return {};
  return Rect{0, 0, impl_->window->width(), impl_->window->height()};
}

void QtDialogHost::SetTimer(UINT_PTR id, unsigned elapseMs) {
  Impl& d = *impl_;
  if (d.window == nullptr || d.ended) return;
  auto& timer = d.timers[id];
  if (!timer) {
    timer = std::make_unique<QTimer>();
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer.get(), &QTimer::timeout, d.window, [this, id] {
      if (impl_->dialog != nullptr && !impl_->ended) impl_->dialog->OnTimer(id);
    });
  }
  timer->start(static_cast<int>(std::min<unsigned>(elapseMs, 0x7FFFFFFFu)));
}

void QtDialogHost::KillTimer(UINT_PTR id) {
  // Stopped, not deleted: the handler of this very timer's tick may be the one killing it.
  const auto it = impl_->timers.find(id);
  if (it != impl_->timers.end()) it->second->stop();
}

int QtDialogHost::MessageBox(const std::wstring& text, const std::wstring& caption, unsigned type) {
  QMessageBox box(impl_->window);
  box.setWindowTitle(QString::fromStdWString(caption));
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdWString(text));
  box.setIcon((type & 0xF0u) == MB_ICONERROR ? QMessageBox::Critical : QMessageBox::NoIcon);
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
  return IDOK;
}

void QtDialogHost::SetHandCursor() {
  Impl& d = *impl_;
  d.handRequested = true;
  if (!d.inMouseMove && d.window != nullptr) d.window->setCursor(Qt::PointingHandCursor);
}

std::uint32_t QtDialogHost::timeGetTime() const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms.count()));
}

void QtDialogHost::timeBeginPeriod(unsigned ms) {
  // QTimer's precise timers already keep millisecond accuracy; nothing to raise.
  impl_->timerResolution = ms;
}

void QtDialogHost::Sleep(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void QtDialogHost::OutputDebugString(const std::wstring& line) {
  std::wstring_view text(line);
  if (!text.empty() && text.back() == L'\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == L'\r') text.remove_suffix(1);
  qCDebug(lcHbcalTrace).noquote() << QString::fromStdWString(std::wstring(text));
}

Surface QtDialogHost::CreateCompatibleSurface(int width, int height) {
  return Surface(width, height, &impl_->rasterizer);
}

void QtDialogHost::BitBlt(int x, int y, int w, int h, const Surface& src, int sx, int sy) {
  Impl& d = *impl_;
  if (d.canvas == nullptr || w <= 0 || h <= 0) return;
  QImage& image = d.canvas->Image();
  // The block, cut to the source's pixels and then to the client area.
  const QRect wanted(x, y, w, h);
  const QRect fromSource = QRect(0, 0, src.Width(), src.Height()).translated(x - sx, y - sy);
  const QRect dest = wanted.intersected(fromSource).intersected(image.rect());
  if (dest.isEmpty()) return;
  for (int row = dest.top(); row <= dest.bottom(); ++row) {
    auto* out = reinterpret_cast<std::uint32_t*>(image.scanLine(row));
    const std::uint32_t* in = src.Bits() + static_cast<std::ptrdiff_t>(row - y + sy) * src.Width();
    for (int col = dest.left(); col <= dest.right(); ++col) out[col] = 0xFF000000u | (in[col - x + sx] & 0x00FFFFFFu);
  }
  d.canvas->update(dest);
}

void QtDialogHost::PostToUiThread(std::function<void()> fn) {
  QObject* context = impl_->window != nullptr ? static_cast<QObject*>(impl_->window) : qApp;
  QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

std::unique_ptr<DeviceDirectory> QtDialogHost::DirectInput8Create() {
  DirectoryOptions options;
  options.useHidraw = impl_->options.useHidraw;
  options.unitsDir = impl_->options.unitsDir;
  return CreateDeviceDirectory(options, [this](const std::wstring& line) { OutputDebugString(line); });
}

QWidget* QtDialogHost::Window() const { return impl_->window; }

QWidget* QtDialogHost::ItemWidget(std::size_t index) const {
  return index < impl_->items.size() ? impl_->items[index].widget : nullptr;
}

QWidget* QtDialogHost::Widget(int id) const { return impl_->WidgetOf(id); }
bool QtDialogHost::Ended() const { return impl_->ended; }
int QtDialogHost::Result() const { return impl_->result; }
unsigned QtDialogHost::TimerResolution() const { return impl_->timerResolution; }

bool QtDialogHost::TimerActive(UINT_PTR id) const {
  const auto it = impl_->timers.find(id);
  return it != impl_->timers.end() && it->second->isActive();
}

std::unique_ptr<DialogHost> CreateWindowHost(int& argc, char** argv) {
  std::unique_ptr<QApplication> app;
  if (QApplication::instance() == nullptr) {
    app = std::make_unique<QApplication>(argc, argv);
    // The dialog's end, not a closed window, ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
  }
  return std::make_unique<QtDialogHost>(QtHostOptions{}, std::move(app));
}

}  // namespace platform

#pragma once
// What the pieces of the Qt window back end share: the state behind QtDialogHost and the
// top-level window. Private to platform/qt/.
#include <QtCore/QEvent>
#include <QtCore/QEventLoop>
#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtGui/QCloseEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStyle>
#include <QtWidgets/QWidget>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dialog_template.h"
#include "platform/hid/device_watcher.h"
#include "platform/hid/units_dir.h"
#include "platform/qt/qt_dialog_host.h"
#include "platform/qt/qt_text_rasterizer.h"

namespace platform {

// The file of a picture or icon among the tool's compiled-in resources; empty for an unknown id.
QString ResourcePath(int id);

// The top-level window: its events become the dialog's messages through Impl.
class DialogWindow;
// What has been blitted into the client area, above the controls.
class Canvas;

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
  void BuildControls(const DialogTemplate& tmpl);
  void CreateCanvas(QSize client);
  void WatchExposure();
  void InstallKeyFilter();
  void FocusFirstTabStop();
  void UseDialogButtonInterface(QAbstractButton* button);  // its accessible actions become clicks
  QWidget* AccessibleOf(int id) const;                     // an area's widget, else WidgetOf(id)
  void StopEverything();

  // Events of the window.
  bool OnKeyPress(QKeyEvent* event);
  void OnExpose();
  void OnMouse(QEvent::Type type, QMouseEvent* event);
  void OnCloseRequest(QCloseEvent* event);
  // A signal asked the program to end: the close request, once no message box is open.
  void OnQuitRequest();

  QtHostOptions options;
  // Declared before every Qt object here, so that it is destroyed after them all.
  std::unique_ptr<QApplication> ownedApp;
  CDialogEx* dialog = nullptr;
  DialogWindow* window = nullptr;  // owned; deleted in ~Impl
  Canvas* canvas = nullptr;        // a child of window
  std::vector<Item> items;
  std::map<int, std::size_t> byId;
  std::map<int, QWidget*> areas;  // children of window, by area id
  std::map<UINT_PTR, std::unique_ptr<QTimer>> timers;
  std::unique_ptr<QObject> keyFilter;
  std::unique_ptr<QObject> exposeFilter;
  qt::QtTextRasterizer rasterizer;
  // Outlives the window: the buttons that use it are destroyed with the window.
  std::unique_ptr<QStyle> buttonStyle;
  QEventLoop* loop = nullptr;
  bool ended = false;
  int result = 0;
  bool paintQueued = false;
  bool inMouseMove = false;
  bool handRequested = false;
  unsigned timerResolution = 0;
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

}  // namespace platform

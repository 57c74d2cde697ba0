// What assistive technology sees of the dialog: its buttons, each worked only the way a click
// works it; the areas the dialog draws itself, named and valued; names, labels and announcements.
#include <QtGui/QAccessible>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QRadioButton>

#include "platform/qt/qt_host_impl.h"

namespace platform {

namespace {

// A button of the dialog. The dialog owns every check state: a radio reads as one of its group
// of radios (the window's, the only radios there) though Qt keeps no exclusivity, and every
// action that works a button is a click, so that the dialog hears of it and the button changes
// the way a click changes it (a disabled button takes none). Nothing else sets a check state.
class DialogButtonAccessible final : public QAccessibleWidget {
 public:
  explicit DialogButtonAccessible(QAbstractButton* button) : QAccessibleWidget(button, RoleOf(button)) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && Button()->accessibleName().isEmpty()) return Button()->text();
    return QAccessibleWidget::text(t);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = Button()->isCheckable();
    s.checked = Button()->isCheckable() && Button()->isChecked();
    s.pressed = Button()->isDown();
    return s;
  }

  QStringList actionNames() const override {
    QStringList names;
    if (Workable()) names << (Button()->isCheckable() ? toggleAction() : pressAction());
    return names + QAccessibleWidget::actionNames();
  }

  void doAction(const QString& name) override {
    if (name == toggleAction() || name == pressAction()) {
      if (Workable()) Button()->click();
    } else {
      QAccessibleWidget::doAction(name);  // SetFocus moves the focus and nothing else
    }
  }

 private:
  static QAccessible::Role RoleOf(const QAbstractButton* b) {
    if (qobject_cast<const QRadioButton*>(b) != nullptr) return QAccessible::RadioButton;
    if (qobject_cast<const QCheckBox*>(b) != nullptr) return QAccessible::CheckBox;
    return QAccessible::Button;
  }
  QAbstractButton* Button() const { return static_cast<QAbstractButton*>(widget()); }
  // What the mouse can click: shown and enabled.
  bool Workable() const { return Button()->isVisible() && Button()->isEnabled(); }
};

// An area of the client area that the dialog draws: an empty widget over it, there for its name
// and value only. It paints nothing and takes no mouse.
class AccessibleArea final : public QWidget {
 public:
  AccessibleArea(QWidget* parent, AreaRole role) : QWidget(parent), role_(role) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
  }
  AreaRole Role() const { return role_; }

 private:
  AreaRole role_;
};

class AreaAccessible final : public QAccessibleWidget {
 public:
  explicit AreaAccessible(AccessibleArea* area)
      : QAccessibleWidget(area, area->Role() == AreaRole::Chart ? QAccessible::Chart : QAccessible::Indicator) {}

  // The value is kept as the widget's description, whose every change Qt announces.
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return widget()->accessibleDescription();
    return QAccessibleWidget::text(t);
  }
};

// Makes iface what assistive technology gets for its widget from now on, in place of the
// interface Qt made or would make (it makes one while a widget is built if a reader is listening).
void UseInterface(QAccessibleInterface* iface) {
  if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(iface->object())) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
  }
  QAccessible::registerAccessibleInterface(iface);  // the cache owns it, until the widget goes
}

}  // namespace

void QtDialogHost::Impl::UseDialogButtonInterface(QAbstractButton* button) {
  UseInterface(new DialogButtonAccessible(button));
}

QWidget* QtDialogHost::Impl::AccessibleOf(int id) const {
  const auto it = areas.find(id);
  return it != areas.end() ? it->second : WidgetOf(id);
}

void QtDialogHost::SetAccessibleName(int id, const std::wstring& name) {
  if (QWidget* w = impl_->AccessibleOf(id)) w->setAccessibleName(QString::fromStdWString(name));
}

void QtDialogHost::SetLabelFor(int labelId, int controlId) {
  auto* label = qobject_cast<QLabel*>(impl_->WidgetOf(labelId));
  QWidget* control = impl_->WidgetOf(controlId);
  if (label != nullptr && control != nullptr) label->setBuddy(control);
}

void QtDialogHost::AddAccessibleArea(int areaId, const Rect& client, AreaRole role, const std::wstring& name) {
  Impl& d = *impl_;
  if (d.window == nullptr || d.areas.count(areaId) != 0 || d.Find(areaId) != nullptr) return;
  auto* area = new AccessibleArea(d.window, role);
  area->setGeometry(client.left, client.top, client.Width(), client.Height());
  area->setAccessibleName(QString::fromStdWString(name));
  area->lower();  // first among the window's children: found first by a point within it
  area->show();
  UseInterface(new AreaAccessible(area));
  d.areas[areaId] = area;
}

void QtDialogHost::SetAccessibleValue(int areaId, const std::wstring& value) {
  const auto it = impl_->areas.find(areaId);
  if (it != impl_->areas.end()) it->second->setAccessibleDescription(QString::fromStdWString(value));
}

void QtDialogHost::Announce(int id) {
  QWidget* w = impl_->WidgetOf(id);
  if (w == nullptr) return;
  QAccessibleEvent event(w, QAccessible::Alert);
  QAccessible::updateAccessibility(&event);
}

}  // namespace platform

// The dialog's controls: made from the template in dialog units, and reached by their ids.
#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>
#include <QtGui/QPaintEvent>
#include <QtGui/QPixmap>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QProxyStyle>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <algorithm>
#include <cwchar>

#include "platform/cdialogex.h"
#include "platform/qt/qt_host_impl.h"
#include "platform/qt/qt_translate.h"

namespace platform {

namespace {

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

}  // namespace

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

void QtDialogHost::Impl::BuildControls(const DialogTemplate& tmpl) {
  buttonStyle = std::make_unique<DialogButtonStyle>();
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
      UseDialogButtonInterface(button);
      const int id = item.id;
      QObject::connect(button, &QAbstractButton::clicked, window, [this, id] {
        if (dialog != nullptr && !ended) dialog->OnCommand(id);
      });
    }
    if (item.id >= 0) byId[item.id] = items.size();
    items.push_back(Item{item.kind, item.id, widget, item.text});
  }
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

QWidget* QtDialogHost::ItemWidget(std::size_t index) const {
  return index < impl_->items.size() ? impl_->items[index].widget : nullptr;
}

QWidget* QtDialogHost::Widget(int id) const { return impl_->WidgetOf(id); }

}  // namespace platform

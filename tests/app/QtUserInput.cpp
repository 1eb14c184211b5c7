// The window suites' user on Qt: its offscreen platform and QTest's mouse and key events.
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QTimer>
#include <csignal>

#include "UserInput.h"
#include "platform/qt/QtForms.h"

namespace velora {

void StartToolkit() {
  // A second call finds the application already made and returns, so the first one and its
  // platform stay in use.
  if (QCoreApplication::instance()) return;
  // The platform is set through the environment before the application is built, because the
  // application reads it while starting; the 1 replaces any value already set.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The count and the argument vector are static because QApplication keeps referring to them for
  // as long as it lives.
  static int argc = 1;
  static char name[] = "velora-tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

void ProcessToolkitEvents() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void RunInLoop(std::function<void()> action) {
  // A zero timeout queues the action until control next returns to an event loop, whichever loop
  // runs then.
  QTimer::singleShot(0, std::move(action));
}

bool Seen(const TControl& control) {
  return QtWidget(control)->isVisible();
}

int ShownItemIndex(const TListBox& list) {
  // currentRow gives -1 when no row is current.
  return QtWidgetAs<QListWidget>(list)->currentRow();
}

std::string ShownText(const TComboBox& box) {
  return QtWidgetAs<QComboBox>(box)->currentText().toStdString();
}

bool ShownChecked(const TCheckBox& box) {
  return QtWidgetAs<QCheckBox>(box)->isChecked();
}

void ClickItem(TListBox& list, int index, bool withControlKey) {
  auto* widget = QtWidgetAs<QListWidget>(list);
  widget->scrollToItem(widget->item(index));  // a long list shows only some of its items
  // The item's rectangle is measured after the scroll, so its centre lies in the visible part of
  // the viewport.
  QTest::mouseClick(widget->viewport(), Qt::LeftButton,
                    withControlKey ? Qt::ControlModifier : Qt::KeyboardModifiers(),
                    widget->visualItemRect(widget->item(index)).center());
}

void ClickBesideItems(TListBox& list) {
  // The fixed point (90, 100) in viewport coordinates is below the items only while they end above
  // y 100.
  QTest::mouseClick(QtWidgetAs<QListWidget>(list)->viewport(), Qt::LeftButton, {}, QPoint(90, 100));
}

void ClickCheckBox(TCheckBox& box) {
  QWidget* widget = QtWidget(box);
  // x 6 at half the height puts the click near the left edge, where the check mark sits, rather
  // than on the caption.
  QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(6, widget->height() / 2));
}

void ClickButton(TSpeedButton& button) {
  QTest::mouseClick(QtWidget(button), Qt::LeftButton);
}

void PressKey(TWinControl& control, TKey key) {
  // Every key other than up, down and tab becomes Return.
  const Qt::Key qtKey = key == keyUp     ? Qt::Key_Up
                        : key == keyDown ? Qt::Key_Down
                        : key == keyTab  ? Qt::Key_Tab
                                         : Qt::Key_Return;
  QWidget* widget = QtWidget(control);
  QTest::keyClick(widget, qtKey);
  // Return also in a combo box's text field, where Qt could take it for a new item.
  if (auto* box = qobject_cast<QComboBox*>(widget); box && key == keyReturn)
    QTest::keyClick(box->lineEdit(), qtKey);
}

void TypeText(TComboBox& box, const std::string& text) {
  auto* widget = QtWidgetAs<QComboBox>(box);
  // Selecting all first makes the typed characters replace the whole text instead of being added
  // to it.
  widget->lineEdit()->selectAll();
  QTest::keyClicks(widget, QString::fromStdString(text));
}

std::vector<TEndRequest> EndRequests() {
  // Each request raises its signal in the test process itself and ignores the form it is given.
  return {
      {"Sigint", [](TForm&) { std::raise(SIGINT); }},
      {"Sigterm", [](TForm&) { std::raise(SIGTERM); }},
      {"Sighup", [](TForm&) { std::raise(SIGHUP); }},
  };
}

}  // namespace velora

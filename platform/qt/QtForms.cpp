/*
 * Implements the Qt side of the form layer. Factory functions build one native object per control,
 * each owning a Qt widget whose parent is the widget of the parent control, and user actions on
 * that widget are passed back to the owning control. TQtControl supplies geometry, visibility,
 * font, colour, focus and tab order for every control. Most changes made by the program run under
 * a QSignalBlocker, so only real user actions reach the owner. The application object creates a
 * QApplication when none exists, delivers posted messages when the message handle becomes
 * readable, and turns termination signals into a byte on a pipe that the event loop reads. Message
 * dialogs map the layer's button set onto QMessageBox buttons and map the clicked button back to a
 * modal result.
 */
#include "platform/qt/QtForms.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QToolButton>
#include <QUrl>
#include <cerrno>
#include <csignal>
#include <map>

#include "platform/MessageWindow.h"
#include "platform/SysUtils.h"
#include "platform/forms/Native.h"

namespace velora {

namespace {

QString ToQString(const std::string& text) {
  return QString::fromStdString(text);
}

// Every native object here also tells which widget shows it.
class TQtWidgetHolder {
 public:
  virtual ~TQtWidgetHolder() = default;
  virtual QWidget* Widget() const = 0;
};

// Cross-casts from the layer's interface to the holder. It returns null for a native object that
// is not one of these Qt classes, and for a null pointer, since dynamic_cast of null yields null.
QWidget* WidgetOf(TNativeControl* native) {
  auto* holder = dynamic_cast<TQtWidgetHolder*>(native);
  return holder ? holder->Widget() : nullptr;
}

// Gives the Qt parent for a new child widget. When the parent's native object holds no widget, the
// child is created with a null parent and becomes a top-level window.
QWidget* ParentWidget(TWinControl& parent) {
  return WidgetOf(&parent.Native());
}

// The text role a widget draws its caption or items with, and the role of its background
// (none: it shows its parent's).
struct TRoles {
  QPalette::ColorRole Text;
  QPalette::ColorRole Background;
  // When false, SetColor does nothing, so the widget keeps showing its parent's background.
  bool FillsBackground;
};

// Joins the layer's native interface with the widget holder. The wrapper owns the widget and
// deletes it when the wrapper is destroyed.
template <typename Native, typename TWidget>
class TQtControl : public Native, public TQtWidgetHolder {
 public:
  TQtControl(TWidget* widget, TRoles roles) : FWidget(widget), FRoles(roles) {}
  // If Qt already deleted the widget (for example together with a parent destroyed first), the
  // QPointer reads null and deleting null does nothing, so the widget is not freed twice.
  ~TQtControl() override { delete FWidget.data(); }

  QWidget* Widget() const override { return FWidget.data(); }
  TWidget* W() const { return FWidget.data(); }

  void SetBounds(int left, int top, int width, int height) override {
    FWidget->setGeometry(left, top, width, height);
  }
  void SetVisible(bool value) override { FWidget->setVisible(value); }
  void SetFont(const TFont& font) override {
    FWidget->setFont(ToQFont(font));
    // The system's text colour is the widget's own default already.
    if (font.Color != clWindowText) SetRole(FRoles.Text, ToQColor(font.Color));
  }
  void SetColor(TColor color) override {
    if (!FRoles.FillsBackground) return;
    SetRole(FRoles.Background, ToQColor(color));
  }
  bool Focused() const override { return FWidget->hasFocus(); }
  void SetFocus() override { FWidget->setFocus(); }
  // Puts this widget directly after `previous` in the focus chain. Nothing happens when `previous`
  // is null or holds no Qt widget.
  void PlaceInTabOrder(TNativeControl* previous) override {
    if (QWidget* before = WidgetOf(previous)) QWidget::setTabOrder(before, FWidget.data());
  }

 protected:
  // Calls setPalette only when the colour actually differs from the palette's current one.
  void SetRole(QPalette::ColorRole role, const QColor& color) {
    QPalette palette = FWidget->palette();
    if (palette.color(role) == color) return;
    palette.setColor(role, color);
    FWidget->setPalette(palette);
  }

 private:
  // QPointer turns null by itself when the widget is destroyed elsewhere.
  QPointer<TWidget> FWidget;
  TRoles FRoles;
};

// --- Form

class TFormWidget : public QWidget {
 public:
  explicit TFormWidget(TForm& owner) : FOwner(owner) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    // The owner hears only about a close that is still accepted after the base handler, that is,
    // one that really closes the window.
    if (event->isAccepted()) FOwner.UserClosed();
  }

 private:
  TForm& FOwner;
};

// Bounds, border style and position affect each other, so all three are kept here and Place
// applies them together whenever any one of them changes.
class TQtForm : public TQtControl<TNativeForm, TFormWidget> {
 public:
  explicit TQtForm(TForm& owner)
      : TQtControl(new TFormWidget(owner), {QPalette::WindowText, QPalette::Window, true}) {}

  // Does not call setGeometry; the values are stored and Place decides how to apply them.
  void SetBounds(int left, int top, int width, int height) override {
    FLeft = left;
    FTop = top;
    FWidth = width;
    FHeight = height;
    Place();
  }
  void SetCaption(const std::string& text) override { W()->setWindowTitle(ToQString(text)); }
  void SetIcon(const std::vector<TRgbaImage>& sizes) override {
    QIcon icon;
    for (const auto& picture : sizes) icon.addPixmap(QPixmap::fromImage(ToQImage(picture)));
    W()->setWindowIcon(icon);
  }
  void SetBorderStyle(TFormBorderStyle style) override {
    FStyle = style;
    Place();
  }
  void SetPosition(TPosition position) override {
    FPosition = position;
    Place();
  }
  void Close() override { W()->close(); }

 private:
  void Place() {
    // Nothing is applied until a positive size is known, so a style or position set before the
    // bounds takes effect on the first SetBounds.
    if (FWidth <= 0 || FHeight <= 0) return;
    if (FStyle == bsSingle) {
      // With bsSingle, the minimum and maximum are both pinned to the size, so the user cannot
      // resize. Other styles reset both limits, so a form switched back from bsSingle can be
      // resized again.
      W()->setFixedSize(FWidth, FHeight);
    } else {
      W()->setMinimumSize(0, 0);
      W()->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
      W()->resize(FWidth, FHeight);
    }
    if (FPosition == poScreenCenter) {
      // Example: a 1920x1080 screen has centre (959,539), and a 400x300 form has rect centre
      // (199,149), so the form moves to (760,390). Without a primary screen the form is not moved.
      if (QScreen* screen = QGuiApplication::primaryScreen())
        W()->move(screen->geometry().center() - W()->rect().center());
    } else {
      W()->move(FLeft, FTop);
    }
  }

  int FLeft = 0;
  int FTop = 0;
  int FWidth = 0;
  int FHeight = 0;
  TFormBorderStyle FStyle = bsSizeable;
  TPosition FPosition = poDesigned;
};

// --- Panel and label

class TQtPanel : public TQtControl<TNativePanel, QFrame> {
 public:
  explicit TQtPanel(QWidget* parent)
      : TQtControl(new QFrame(parent), {QPalette::WindowText, QPalette::Window, true}) {
    // Without auto-fill, the Window colour set by SetColor would not be painted behind the frame.
    W()->setAutoFillBackground(true);
  }
  void SetBevelOuter(TBevelCut bevel) override {
    switch (bevel) {
      case bvNone:
        W()->setFrameStyle(QFrame::NoFrame);
        break;
      case bvLowered:
        W()->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        break;
      case bvRaised:
        W()->setFrameStyle(QFrame::Panel | QFrame::Raised);
        break;
    }
    // The same one-pixel line is used for every bevel.
    W()->setLineWidth(1);
  }
};

class TQtLabel : public TQtControl<TNativeLabel, QLabel> {
 public:
  explicit TQtLabel(QWidget* parent)
      : TQtControl(new QLabel(parent), {QPalette::WindowText, QPalette::Window, false}) {}
  void SetCaption(const std::string& text) override { W()->setText(ToQString(text)); }
};

// --- List box

class TListWidget : public QListWidget {
 public:
  TListWidget(TListBox& owner, QWidget* parent) : QListWidget(parent), FOwner(owner) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
  }

  // The current row counts only while its item is selected. After clearSelection the current row
  // may remain, yet this returns -1.
  int SelectedRow() const {
    const int row = currentRow();
    return row >= 0 && item(row)->isSelected() ? row : -1;
  }
  // Signals are blocked, so the owner is not told. Any index outside 0..count-1, including -1,
  // clears both the current row and the selection.
  void SelectQuietly(int index) {
    const QSignalBlocker quiet(this);
    if (index < 0 || index >= count()) {
      setCurrentRow(-1);
      clearSelection();
      return;
    }
    setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
    scrollToItem(item(index));
  }

  // The row height in pixels that TQtListBox gives each new item through its size hint.
  int ItemHeight = 13;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    const int before = SelectedRow();
    UserInput([&] { QListWidget::mousePressEvent(event); });
    // UserInput reports only a changed selection, so clicking the selected row again would go
    // unnoticed. Example: row 2 is selected and the user left-clicks row 2; before and after are
    // both 2, the hit test finds row 2, and UserClicked(2) is called.
    if (event->button() != Qt::LeftButton || before < 0 || SelectedRow() != before) return;
    // The item already selected was clicked again.
    QListWidgetItem* hit = itemAt(event->position().toPoint());
    if (hit && row(hit) == before) FOwner.UserClicked(before);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    UserInput([&] { QListWidget::mouseMoveEvent(event); });
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    UserInput([&] { QListWidget::mouseDoubleClickEvent(event); });
  }
  void keyPressEvent(QKeyEvent* event) override {
    UserInput([&] { QListWidget::keyPressEvent(event); });
  }

 private:
  // Runs Qt's handling of one input event; a selection it changed is reported once.
  template <typename Handle>
  void UserInput(Handle handle) {
    const int before = SelectedRow();
    handle();
    const int after = SelectedRow();
    // The user can move the selection but not clear it (a click beside the items, ctrl-click).
    if (after < 0 && before >= 0) SelectQuietly(before);
    // Example: the selection moves from row 1 to row 3, so UserClicked(3) is called once for that
    // event.
    if (after >= 0 && after != before) FOwner.UserClicked(after);
  }

  TListBox& FOwner;
};

class TQtListBox : public TQtControl<TNativeListBox, TListWidget> {
 public:
  TQtListBox(TListBox& owner, QWidget* parent)
      : TQtControl(new TListWidget(owner, parent), {QPalette::Text, QPalette::Base, true}) {}
  // Appends through InsertItem, so appended items get the same size hint and the same signal
  // blocking.
  void AddItem(const std::string& text) override { InsertItem(W()->count(), text); }
  void InsertItem(int index, const std::string& text) override {
    const QSignalBlocker quiet(W());
    auto* entry = new QListWidgetItem(ToQString(text));
    // Width 0 leaves the width to the view; only the height is taken from ItemHeight.
    entry->setSizeHint(QSize(0, W()->ItemHeight));
    W()->insertItem(index, entry);
  }
  void ClearItems() override {
    const QSignalBlocker quiet(W());
    W()->clear();
  }
  // An index with no item is ignored. Undimming removes the foreground data, so the item goes back
  // to the palette's normal text colour.
  void SetItemDimmed(int index, bool dimmed) override {
    QListWidgetItem* entry = W()->item(index);
    if (!entry) return;
    // Still selectable: a disabled item could not be chosen to wait for the device.
    if (dimmed)
      entry->setForeground(QApplication::palette().color(QPalette::Disabled, QPalette::Text));
    else
      entry->setData(Qt::ForegroundRole, QVariant());
    QFont font = entry->font();
    font.setItalic(dimmed);
    entry->setFont(font);
  }
  void SetItemIndex(int index) override { W()->SelectQuietly(index); }
  // Stores the height for items added later and also applies it to every existing item.
  void SetItemHeight(int height) override {
    W()->ItemHeight = height;
    for (int i = 0; i < W()->count(); ++i) W()->item(i)->setSizeHint(QSize(0, height));
  }
  void SetColor(TColor color) override {
    // The list's own background colour is the default already.
    if (color != clWindow) TQtControl::SetColor(color);
  }
};

// --- Combo box

class TQtComboBox : public TQtControl<TNativeComboBox, QComboBox> {
 public:
  TQtComboBox(TComboBox& owner, QWidget* parent)
      : TQtControl(new QComboBox(parent), {QPalette::Text, QPalette::Base, true}) {
    QComboBox* box = W();
    box->setEditable(true);
    // Enter in the text field neither adds an item nor selects one; typed text is not
    // completed.
    box->setInsertPolicy(QComboBox::NoInsert);
    box->setCompleter(nullptr);
    // Qt emits activated only when the user picks an item, not on setCurrentIndex. The lambda
    // keeps a reference to `owner`, so the owner must outlive the combo box.
    QObject::connect(box, &QComboBox::activated, [&owner](int index) { owner.UserPicked(index); });
    // textEdited fires only on typing, not when the program sets the text, so the owner sees only
    // user edits.
    QObject::connect(box->lineEdit(), &QLineEdit::textEdited,
                     [&owner](const QString& text) { owner.UserEdited(text.toStdString()); });
  }
  void AddItem(const std::string& text) override {
    const QSignalBlocker quiet(W());
    W()->addItem(ToQString(text));
    // Each item carries its own size hint in SizeHintRole; the new item is the last one, at
    // count()-1.
    W()->setItemData(W()->count() - 1, QSize(0, FItemHeight), Qt::SizeHintRole);
  }
  void ClearItems() override {
    const QSignalBlocker quiet(W());
    W()->clear();
    // The editable text is separate from the items, so it is cleared as well.
    W()->lineEdit()->clear();
  }
  void SetItemIndex(int index) override {
    const QSignalBlocker quiet(W());
    W()->setCurrentIndex(index);
    // setCurrentIndex(-1) leaves the edit text in place, so it is emptied here to show no choice.
    if (index < 0) W()->lineEdit()->clear();
  }
  void SetItemHeight(int height) override {
    FItemHeight = height;
    for (int i = 0; i < W()->count(); ++i)
      W()->setItemData(i, QSize(0, FItemHeight), Qt::SizeHintRole);
  }
  // The number of rows the popup shows before it scrolls.
  void SetDropDownCount(int count) override { W()->setMaxVisibleItems(count); }
  void SetColor(TColor color) override {
    if (color != clWindow) TQtControl::SetColor(color);
  }

 private:
  // The default row height used until SetItemHeight is called.
  int FItemHeight = 13;
};

// --- Check box and picture button

class TQtCheckBox : public TQtControl<TNativeCheckBox, QCheckBox> {
 public:
  TQtCheckBox(TCheckBox& owner, QWidget* parent)
      : TQtControl(new QCheckBox(parent), {QPalette::WindowText, QPalette::Window, false}) {
    // clicked fires only on user clicks, and SetChecked additionally blocks signals, so the owner
    // sees only the user's toggles.
    QObject::connect(W(), &QCheckBox::clicked,
                     [&owner](bool checked) { owner.UserToggled(checked); });
  }
  void SetCaption(const std::string& text) override { W()->setText(ToQString(text)); }
  void SetChecked(bool checked) override {
    const QSignalBlocker quiet(W());
    W()->setChecked(checked);
  }
};

class TQtSpeedButton : public TQtControl<TNativeSpeedButton, QToolButton> {
 public:
  TQtSpeedButton(TSpeedButton& owner, QWidget* parent)
      : TQtControl(new QToolButton(parent), {QPalette::ButtonText, QPalette::Button, false}) {
    // Clicking the button does not take keyboard focus away from the control that has it.
    W()->setFocusPolicy(Qt::NoFocus);
    W()->setToolButtonStyle(Qt::ToolButtonIconOnly);
    QObject::connect(W(), &QToolButton::clicked, [&owner] { owner.UserClicked(); });
  }
  void SetGlyph(const TRgbaImage& picture) override {
    // An empty picture removes the icon instead of building one from no pixels.
    if (picture.Empty()) {
      W()->setIcon(QIcon());
      return;
    }
    W()->setIcon(QIcon(QPixmap::fromImage(ToQImage(picture))));
    // The icon size matches the picture, so the glyph is shown at its own size.
    W()->setIconSize(QSize(picture.Width, picture.Height));
  }
};

// --- Application

// The signal handler's only way out: one byte into this pipe, read by the Qt loop.
int SignalPipe[2] = {-1, -1};
// The signals that InstallTerminationSignals routes into the pipe and that the destructor resets
// to their defaults.
constexpr int TerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

// errno is saved and restored because write may change it under the code the signal interrupted.
// When the pipe is full, the non-blocking write simply fails; the bytes already waiting still wake
// the loop.
extern "C" void OnTerminationSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(SignalPipe[1], &byte, 1);
  // Also seen by a wait that runs before the loop does (a device that does not answer).
  RequestTerminate();
  errno = saved;
}

// Creates the pipe only once. Both ends are made non-blocking, so the handler's write never blocks
// and the drain loop stops once the pipe is empty. Close-on-exec keeps child processes from
// inheriting the descriptors.
bool MakeSignalPipe() {
  if (SignalPipe[0] >= 0) return true;
  if (pipe(SignalPipe) != 0) return false;
  for (int fd : SignalPipe) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return true;
}

class TQtApplication : public TNativeApplication {
 public:
  explicit TQtApplication(TApplication& owner) : FOwner(owner) {
    // An existing QApplication is reused and left alone; one created here is owned by FQt.
    if (!QCoreApplication::instance()) FQt = std::make_unique<QApplication>(Argc, Argv);
    // Each time the message handle becomes readable, the notifier runs DeliverMessages inside the
    // Qt loop.
    FMessageNotifier =
        std::make_unique<QSocketNotifier>(MessageWakeHandle(), QSocketNotifier::Read);
    QObject::connect(FMessageNotifier.get(), &QSocketNotifier::activated,
                     [this] { DeliverMessages(); });
  }
  ~TQtApplication() override {
    // The signals are reset only if this object installed handlers for them.
    if (FSignalsInstalled)
      for (int signal : TerminationSignals) std::signal(signal, SIG_DFL);
  }

  std::string ExeName() const override {
    return QCoreApplication::applicationFilePath().toStdString();
  }
  void RunLoop() override { QApplication::exec(); }
  void Quit() override { QCoreApplication::quit(); }
  void QuitAll() override { QCoreApplication::exit(0); }

  void InstallTerminationSignals() override {
    // Installs at most once. If the pipe cannot be made, the signals keep their current handling.
    if (FSignalNotifier || !MakeSignalPipe()) return;
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by these signals start again instead of failing
    // with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : TerminationSignals) sigaction(signal, &action, nullptr);
    FSignalsInstalled = true;
    FSignalNotifier = std::make_unique<QSocketNotifier>(SignalPipe[0], QSocketNotifier::Read);
    QObject::connect(FSignalNotifier.get(), &QSocketNotifier::activated, [this] {
      char drain[16];
      // Reads until the pipe is empty, so several signals that arrive close together produce one
      // call, and the notifier does not fire again for bytes already handled.
      while (read(SignalPipe[0], drain, sizeof drain) > 0) {
      }
      FOwner.TerminationSignalArrived();
    });
  }

  // Runs a modal critical box with one OK button. The box is centred on the given form when there
  // is one.
  void ShowErrorBox(const std::string& caption, const std::string& text, TForm* parent) override {
    QMessageBox box(QMessageBox::Critical, ToQString(caption), ToQString(text), QMessageBox::Ok,
                    parent ? QtWidget(*parent) : nullptr);
    box.exec();
  }

 private:
  void DeliverMessages() {
    FOwner.DeliverMessages();
    // After delivery, a termination request, such as one raised by the signal handler, ends the
    // loop.
    if (TerminateRequested()) QCoreApplication::quit();
  }

  // Qt keeps a reference to the count: both live as long as the process.
  static inline int Argc = 1;
  // A writable array, because Argv needs non-const char pointers.
  static inline char Name[] = "velora";
  static inline char* Argv[] = {Name, nullptr};

  TApplication& FOwner;
  std::unique_ptr<QApplication> FQt;  // made here when nobody else made one
  std::unique_ptr<QSocketNotifier> FMessageNotifier;
  std::unique_ptr<QSocketNotifier> FSignalNotifier;
  bool FSignalsInstalled = false;
};

// --- Message dialog

QMessageBox::Icon IconFor(TMsgDlgType type) {
  // mtCustom and any value not listed get no icon.
  switch (type) {
    case mtWarning:
      return QMessageBox::Warning;
    case mtError:
      return QMessageBox::Critical;
    case mtInformation:
      return QMessageBox::Information;
    case mtConfirmation:
      return QMessageBox::Question;
    case mtCustom:
      break;
  }
  return QMessageBox::NoIcon;
}

// A row of the button table: the layer's button, how it is made in Qt, and the modal result
// returned when it is clicked.
struct TButtonInfo {
  TMsgDlgBtn Button;
  QMessageBox::StandardButton Standard;  // NoButton: a button of our own with Text
  const char* Text;
  QMessageBox::ButtonRole Role;
  int Result;
};

// Qt has no standard "All" button; it gets one of its own beside "Yes to All".
constexpr TButtonInfo ButtonTable[] = {
    {mbYes, QMessageBox::Yes, nullptr, QMessageBox::YesRole, mrYes},
    {mbNo, QMessageBox::No, nullptr, QMessageBox::NoRole, mrNo},
    {mbOK, QMessageBox::Ok, nullptr, QMessageBox::AcceptRole, mrOk},
    {mbCancel, QMessageBox::Cancel, nullptr, QMessageBox::RejectRole, mrCancel},
    {mbAbort, QMessageBox::Abort, nullptr, QMessageBox::RejectRole, mrAbort},
    {mbRetry, QMessageBox::Retry, nullptr, QMessageBox::AcceptRole, mrRetry},
    {mbIgnore, QMessageBox::Ignore, nullptr, QMessageBox::AcceptRole, mrIgnore},
    {mbAll, QMessageBox::NoButton, "&All", QMessageBox::AcceptRole, mrAll},
    {mbNoToAll, QMessageBox::NoToAll, nullptr, QMessageBox::NoRole, mrNoToAll},
    {mbYesToAll, QMessageBox::YesToAll, nullptr, QMessageBox::YesRole, mrYesToAll},
    {mbHelp, QMessageBox::Help, nullptr, QMessageBox::HelpRole, mrHelp},
    {mbClose, QMessageBox::Close, nullptr, QMessageBox::RejectRole, mrClose},
};

}  // namespace

// Null when the control's native object holds no Qt widget.
QWidget* QtWidget(const TControl& control) {
  return WidgetOf(&control.Native());
}

QColor ToQColor(TColor color) {
  // A plain colour is split into its red, green and blue parts. System colours not named below
  // fall back to the palette's Window colour.
  if (!IsSystemColor(color)) return QColor(RedOf(color), GreenOf(color), BlueOf(color));
  const QPalette palette = QApplication::palette();
  switch (color) {
    case clWindow:
      return palette.color(QPalette::Base);
    case clWindowText:
      return palette.color(QPalette::WindowText);
    case clBtnFace:
      return palette.color(QPalette::Button);
    default:
      return palette.color(QPalette::Window);
  }
}

// The families are set only when the font names at least one, otherwise Qt's default family
// applies. The SansSerif hint guides the choice when none of the families is installed. Bold and
// italic are only switched on, never off.
QFont ToQFont(const TFont& font) {
  QFont result;
  QStringList families;
  for (const auto& family : font.Families) families << ToQString(family);
  if (!families.isEmpty()) result.setFamilies(families);
  result.setStyleHint(QFont::SansSerif);
  result.setPixelSize(font.PixelSize);
  if (font.Bold) result.setBold(true);
  if (font.Italic) result.setItalic(true);
  return result;
}

QImage ToQImage(const TRgbaImage& picture) {
  if (picture.Empty()) return QImage();
  // Rows are Width*4 bytes with no padding, and the pixels are read as premultiplied RGBA. The
  // QImage constructor only wraps the buffer, so copy() gives the result its own pixels.
  return QImage(picture.Pixels, picture.Width, picture.Height, picture.Width * 4,
                QImage::Format_RGBA8888_Premultiplied)
      .copy();
}

// The factory functions hand back wrappers that own their widgets; every child widget is created
// under its parent control's widget.
std::unique_ptr<TNativeForm> NewNativeForm(TForm& owner) {
  return std::make_unique<TQtForm>(owner);
}
std::unique_ptr<TNativePanel> NewNativePanel(TPanel&, TWinControl& parent) {
  return std::make_unique<TQtPanel>(ParentWidget(parent));
}
std::unique_ptr<TNativeLabel> NewNativeLabel(TLabel&, TWinControl& parent) {
  return std::make_unique<TQtLabel>(ParentWidget(parent));
}
std::unique_ptr<TNativeListBox> NewNativeListBox(TListBox& owner, TWinControl& parent) {
  return std::make_unique<TQtListBox>(owner, ParentWidget(parent));
}
std::unique_ptr<TNativeComboBox> NewNativeComboBox(TComboBox& owner, TWinControl& parent) {
  return std::make_unique<TQtComboBox>(owner, ParentWidget(parent));
}
std::unique_ptr<TNativeCheckBox> NewNativeCheckBox(TCheckBox& owner, TWinControl& parent) {
  return std::make_unique<TQtCheckBox>(owner, ParentWidget(parent));
}
std::unique_ptr<TNativeSpeedButton> NewNativeSpeedButton(TSpeedButton& owner, TWinControl& parent) {
  return std::make_unique<TQtSpeedButton>(owner, ParentWidget(parent));
}
std::unique_ptr<TNativeApplication> NewNativeApplication(TApplication& owner) {
  return std::make_unique<TQtApplication>(owner);
}

// Buttons are added in table order, and each is mapped to its result. With no buttons requested, a
// lone OK button is added. Closing the box without a mapped button, for example with Escape when
// no button has the reject role, returns mrCancel. Example: Yes and No are requested and the user
// clicks No, so the function returns mrNo.
int NativeMessageDialog(const TMessageDialog& dialog, TForm* parent) {
  QMessageBox box(IconFor(dialog.DlgType), ToQString(dialog.Caption), ToQString(dialog.Text));
  // Passing the box's own window flags keeps it a separate dialog window instead of turning it
  // into a child widget of the form.
  if (parent) box.setParent(QtWidget(*parent), box.windowFlags());
  std::map<QAbstractButton*, int> results;
  for (const auto& info : ButtonTable) {
    if (!dialog.Buttons.Contains(info.Button)) continue;
    QAbstractButton* button = info.Standard == QMessageBox::NoButton
                                  ? box.addButton(QString::fromLatin1(info.Text), info.Role)
                                  : box.addButton(info.Standard);
    results[button] = info.Result;
  }
  if (results.empty()) results[box.addButton(QMessageBox::Ok)] = mrOk;
  box.exec();
  const auto found = results.find(box.clickedButton());
  return found == results.end() ? mrCancel : found->second;
}

bool NativeShellOpen(const std::string& target, TForm*) {
  // fromUserInput turns a local path or a bare host name into a URL. An invalid result is refused
  // before anything is opened.
  const QUrl url = QUrl::fromUserInput(ToQString(target));
  return url.isValid() && QDesktopServices::openUrl(url);
}

bool NativeSameText(const std::string& a, const std::string& b) {
  // Both strings are converted from std::string through QString::fromStdString and compared
  // case-insensitively.
  return ToQString(a).compare(ToQString(b), Qt::CaseInsensitive) == 0;
}

}  // namespace velora

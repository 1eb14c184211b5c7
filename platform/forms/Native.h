// The toolkit side of the form layer: what one toolkit library (platform/qt, platform/win32)
// implements so that the controls of platform/forms/Controls.h and Forms.h can be seen and
// used. app/ never includes this header.
//
// The toolkit-free classes keep the state and the event rules; a native object only shows
// what it is told and reports what the user did through the owner's User... methods (which
// run the event through the guard). Every Set... here is quiet: it raises no event. Everything
// runs on the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/forms/Dialogs.h"
#include "platform/forms/Forms.h"
#include "platform/forms/Graphics.h"

namespace velora {

class TNativeControl {
 public:
  virtual ~TNativeControl() = default;
  virtual void SetBounds(int left, int top, int width, int height) = 0;
  virtual void SetVisible(bool value) = 0;
  virtual void SetFont(const TFont& font) = 0;
  virtual void SetColor(TColor color) = 0;
  // Windowed controls only (TWinControl); the others never receive these.
  virtual bool Focused() const { return false; }
  virtual void SetFocus() {}
  // Puts the control right after `previous` in the window's tab order (first: null).
  virtual void PlaceInTabOrder(TNativeControl* previous) { (void)previous; }
};

class TNativePanel : public TNativeControl {
 public:
  virtual void SetBevelOuter(TBevelCut bevel) = 0;
};

class TNativeLabel : public TNativeControl {
 public:
  virtual void SetCaption(const std::string& text) = 0;
};

class TNativeListBox : public TNativeControl {
 public:
  virtual void AddItem(const std::string& text) = 0;
  // Before `index`; the selection stays on the item it was on.
  virtual void InsertItem(int index, const std::string& text) = 0;
  virtual void ClearItems() = 0;
  // Greyed text; the item can still be selected.
  virtual void SetItemDimmed(int index, bool dimmed) = 0;
  // -1 selects nothing; an index in range is brought into view.
  virtual void SetItemIndex(int index) = 0;
  virtual void SetItemHeight(int height) = 0;
};

class TNativeComboBox : public TNativeControl {
 public:
  virtual void AddItem(const std::string& text) = 0;
  virtual void ClearItems() = 0;
  // -1 selects nothing and empties the text; otherwise the text becomes the item's.
  virtual void SetItemIndex(int index) = 0;
  virtual void SetItemHeight(int height) = 0;
  virtual void SetDropDownCount(int count) = 0;
};

class TNativeCheckBox : public TNativeControl {
 public:
  virtual void SetCaption(const std::string& text) = 0;
  virtual void SetChecked(bool checked) = 0;
};

class TNativeSpeedButton : public TNativeControl {
 public:
  virtual void SetGlyph(const TRgbaImage& picture) = 0;
};

class TNativeForm : public TNativeControl {
 public:
  virtual void SetCaption(const std::string& text) = 0;
  virtual void SetIcon(const std::vector<TRgbaImage>& sizes) = 0;
  virtual void SetBorderStyle(TFormBorderStyle style) = 0;
  virtual void SetPosition(TPosition position) = 0;
  // Closes the window as the user's close does; the native reports it through UserClosed.
  virtual void Close() = 0;
};

// A form's SetBounds gives the client area's size (left and top count only for poDesigned).
std::unique_ptr<TNativeForm> NewNativeForm(TForm& owner);
// `parent` is the owner's parent, whose native object the control goes into.
std::unique_ptr<TNativePanel> NewNativePanel(TPanel& owner, TWinControl& parent);
std::unique_ptr<TNativeLabel> NewNativeLabel(TLabel& owner, TWinControl& parent);
std::unique_ptr<TNativeListBox> NewNativeListBox(TListBox& owner, TWinControl& parent);
std::unique_ptr<TNativeComboBox> NewNativeComboBox(TComboBox& owner, TWinControl& parent);
std::unique_ptr<TNativeCheckBox> NewNativeCheckBox(TCheckBox& owner, TWinControl& parent);
std::unique_ptr<TNativeSpeedButton> NewNativeSpeedButton(TSpeedButton& owner, TWinControl& parent);

class TNativeApplication {
 public:
  virtual ~TNativeApplication() = default;
  virtual std::string ExeName() const = 0;
  // Runs the toolkit's loop, delivering the platform's window messages (ProcessMessages)
  // whenever MessageWakeHandle signals, until Quit.
  virtual void RunLoop() = 0;
  // Ends the running loop; no effect when none runs.
  virtual void Quit() = 0;
  // Ends every running loop, modal dialogs' included.
  virtual void QuitAll() = 0;
  // Makes SIGINT, SIGTERM and SIGHUP (or what the system has instead) call the owner's
  // TerminationSignalArrived on the main thread; the default reactions come back when the
  // native object goes.
  virtual void InstallTerminationSignals() = 0;
  // The standard error box, modal: error icon, `caption`, `text`, one OK button, over `parent`
  // when it is shown.
  virtual void ShowErrorBox(const std::string& caption, const std::string& text, TForm* parent) = 0;
};

std::unique_ptr<TNativeApplication> NewNativeApplication(TApplication& owner);

// Modal; over `parent` when it is shown. Returns the modal result.
int NativeMessageDialog(const TMessageDialog& dialog, TForm* parent);
bool NativeShellOpen(const std::string& target, TForm* owner);
// Whether the two texts (UTF-8) are equal without regard to letter case, as the user's
// language has it.
bool NativeSameText(const std::string& a, const std::string& b);

}  // namespace velora

// Forms and the application object of the form layer: title, main form, message loop,
// terminate request and the standard error display. No toolkit type appears here; the
// toolkit side is platform/forms/Native.h.
//
// Exceptions never cross a toolkit frame: every event handler runs through Guard, which shows
// what it catches in the standard error display and lets the program go on. Window messages of
// the platform (platform/MessageWindow.h) are delivered while the message loop runs.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Component.h"
#include "platform/forms/Controls.h"

namespace velora {

class TNativeApplication;

enum TFormBorderStyle : std::uint8_t {
  bsSizeable,  // the user may resize the window
  bsSingle,    // a single border; the client area keeps its size
};

enum TPosition : std::uint8_t {
  poDesigned,      // where Left and Top put it
  poScreenCenter,  // centred on the primary screen, and again whenever its size changes
};

// A top-level window; hidden until shown. Its controls are placed in its client area.
class TForm : public TWinControl {
 public:
  TForm();
  ~TForm() override;

  // The window's title bar text.
  const std::string& Caption() const { return FCaption; }
  void SetCaption(const std::string& value);
  // The same picture at several sizes (16, 32, 48); the toolkit takes the best fit.
  const std::vector<TRgbaImage>& Icon() const { return FIcon; }
  void SetIcon(const std::vector<TRgbaImage>& sizes);

  int ClientWidth() const { return Width(); }
  int ClientHeight() const { return Height(); }
  void SetClientSize(int width, int height);
  TFormBorderStyle BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(TFormBorderStyle value);
  TPosition Position() const { return FPosition; }
  void SetPosition(TPosition value);

  // Visible() says whether the window is shown. Close hides it as the user's close does.
  void Close();

  // Toolkit side: the window was closed, by the user or by Close. Closing the main form ends
  // the message loop.
  void UserClosed();

 private:
  std::string FCaption;
  std::vector<TRgbaImage> FIcon;
  TFormBorderStyle FBorderStyle = bsSizeable;
  TPosition FPosition = poDesigned;
};

class TApplication {
 public:
  // The newest TApplication is the one `Application` points to. Starts the toolkit when it
  // has not been started.
  TApplication();
  ~TApplication();  // destroys the forms made by CreateForm, the newest first
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  void Initialize() {}
  const std::string& Title() const { return FTitle; }
  // The full path of the running executable ("" when the system does not tell).
  std::string ExeName() const;
  void SetTitle(const std::string& value) { FTitle = value; }

  // Makes a form owned by the application; the first one becomes the main form.
  template <typename T>
  void CreateForm(T*& reference) {
    reference = new T();
    FForms.emplace_back(reference);
    if (!FMainForm) SetMainForm(reference);
  }
  // Null once the main form is destroyed.
  TForm* MainForm() const { return FMainForm; }
  void SetMainForm(TForm* form) { FMainForm = form; }

  // Shows the main form and runs the message loop until Terminate. Ends at once when
  // termination was requested before.
  void Run();
  // Asks the loop to end (also before it runs). Any thread's RequestTerminate does the same.
  void Terminate();
  bool Terminated() const;

  // SIGINT, SIGTERM and SIGHUP close the main form, so the program ends as when the user
  // closes it; a modal dialog open then ends too. The default reactions come back when the
  // application object goes.
  void InstallTerminationSignals();

  // Runs `handler`; whatever it throws goes to the standard error display.
  void Guard(const std::function<void()>& handler) noexcept;
  // Delivers the platform's window messages that wait (ProcessMessages); a handler's error
  // goes to the standard error display and the messages behind it are still delivered.
  void DeliverMessages() noexcept;
  // The standard error display: a message box with the error icon, captioned with Title. An
  // error whose box is open already is not shown again on top of it.
  void ShowException(const std::exception& error);

  // Replaces the standard error display (tests record instead); empty restores it.
  using TErrorDisplay = std::function<void(const std::string& caption, const std::string& text)>;
  void SetErrorDisplay(TErrorDisplay display) { FErrorDisplay = std::move(display); }

  // Toolkit side.
  TNativeApplication& Native() const { return *FNative; }
  // A termination signal arrived; called on the main thread.
  void TerminationSignalArrived();
  // The system ends the session (log-off, shut-down) and may end the process as soon as the
  // toolkit returns: the forms made by CreateForm are destroyed now, as at the end of the
  // program, and the loop is asked to end. Only while no form's code is running.
  void EndSession();
  // The form is being destroyed.
  void FormDestroyed(TForm* form);

 private:
  std::string FTitle;
  TForm* FMainForm = nullptr;
  std::vector<std::unique_ptr<TForm>> FForms;
  TErrorDisplay FErrorDisplay;
  std::vector<std::string> FOpenErrorBoxes;  // texts of the error boxes open, innermost last
  std::unique_ptr<TNativeApplication> FNative;
  TApplication* FPrevious = nullptr;
  bool FDestroyingForms = false;

  void DestroyForms();
};

// The current application object, or nullptr.
extern TApplication* Application;

// Runs `handler` through the current application's guard (without one, errors go to stderr).
void GuardedCall(const std::function<void()>& handler) noexcept;
// An event slot that runs `handler` through the guard.
TNotifyEvent Guarded(TNotifyEvent handler);

}  // namespace velora

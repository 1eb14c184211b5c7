#include "platform/forms/Forms.h"

#include <algorithm>
#include <cstdio>

#include "platform/MessageWindow.h"
#include "platform/SysUtils.h"
#include "platform/forms/Native.h"

namespace velora {

TApplication* Application = nullptr;

namespace {

std::string UnknownErrorText() {
  return "An unknown error occurred";
}

TNativeForm& NativeForm(const TForm& form) {
  return static_cast<TNativeForm&>(form.Native());
}

}  // namespace

// --- TForm

TForm::TForm() : TWinControl(nullptr, clBtnFace) {
  SetVisible(false);
  AttachNative(NewNativeForm(*this));
  NativeForm(*this).SetBorderStyle(FBorderStyle);
  NativeForm(*this).SetPosition(FPosition);
}

TForm::~TForm() {
  DetachNative();
  if (Application) Application->FormDestroyed(this);
}

void TForm::SetCaption(const std::string& value) {
  FCaption = value;
  NativeForm(*this).SetCaption(value);
}

void TForm::SetIcon(const std::vector<TRgbaImage>& sizes) {
  FIcon = sizes;
  NativeForm(*this).SetIcon(sizes);
}

void TForm::SetClientSize(int width, int height) {
  SetBounds(Left(), Top(), width, height);
  if (FPosition == poScreenCenter) NativeForm(*this).SetPosition(FPosition);
}

void TForm::SetBorderStyle(TFormBorderStyle value) {
  FBorderStyle = value;
  NativeForm(*this).SetBorderStyle(value);
}

void TForm::SetPosition(TPosition value) {
  FPosition = value;
  NativeForm(*this).SetPosition(value);
}

void TForm::Close() {
  NativeForm(*this).Close();
}

void TForm::UserClosed() {
  TControl::SetVisible(false);
  if (Application && Application->MainForm() == this) Application->Terminate();
}

// --- TApplication

TApplication::TApplication() : FPrevious(Application) {
  FNative = NewNativeApplication(*this);
  Application = this;
}

TApplication::~TApplication() {
  DestroyForms();
  FNative.reset();
  Application = FPrevious;
}

std::string TApplication::ExeName() const {
  return FNative->ExeName();
}

void TApplication::DestroyForms() {
  // A form's destruction may run a loop (a device that takes its time to close), in which the
  // session's end could arrive: the forms go once.
  if (FDestroyingForms) return;
  FDestroyingForms = true;
  while (!FForms.empty()) {
    std::unique_ptr<TForm> form = std::move(FForms.back());
    FForms.pop_back();
    if (form.get() == FMainForm) FMainForm = nullptr;
    form.reset();
  }
  FDestroyingForms = false;
}

void TApplication::EndSession() {
  Terminate();
  DestroyForms();
}

void TApplication::FormDestroyed(TForm* form) {
  if (FMainForm == form) FMainForm = nullptr;
}

void TApplication::Run() {
  if (TerminateRequested()) return;
  if (FMainForm) FMainForm->Show();
  // Messages may have waited while the form was being made.
  for (;;) {
    try {
      ProcessMessages();
      break;
    } catch (const std::exception& error) {
      ShowException(error);
    } catch (...) {
      ShowException(Exception(UnknownErrorText()));
    }
  }
  if (TerminateRequested()) return;
  FNative->RunLoop();
}

void TApplication::Terminate() {
  RequestTerminate();
  FNative->Quit();
}

bool TApplication::Terminated() const {
  return TerminateRequested();
}

void TApplication::InstallTerminationSignals() {
  FNative->InstallTerminationSignals();
}

void TApplication::TerminationSignalArrived() {
  if (FMainForm) FMainForm->Close();
  Terminate();
  // Also ends a modal dialog open before the loop runs; the program is ending, so no later
  // dialog waits for an answer either.
  FNative->QuitAll();
}

void TApplication::Guard(const std::function<void()>& handler) noexcept {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowException(error);
  } catch (...) {
    ShowException(Exception(UnknownErrorText()));
  }
}

void TApplication::DeliverMessages() noexcept {
  // A handler that throws ends ProcessMessages early; the messages behind it still wait.
  bool delivered = false;
  while (!delivered)
    Guard([&] {
      ProcessMessages();
      delivered = true;
    });
}

void TApplication::ShowException(const std::exception& error) {
  try {
    if (FErrorDisplay) {
      FErrorDisplay(FTitle, error.what());
      return;
    }
    // The box runs a nested loop, and an error that repeats meanwhile (a lost device while
    // messages keep coming) would stack a box per message on top: it is showing already.
    const std::string text = error.what();
    if (std::find(FOpenErrorBoxes.begin(), FOpenErrorBoxes.end(), text) != FOpenErrorBoxes.end())
      return;
    FOpenErrorBoxes.push_back(text);
    struct TClosed {
      std::vector<std::string>& Boxes;
      ~TClosed() { Boxes.pop_back(); }
    } closed{FOpenErrorBoxes};
    TForm* parent = FMainForm && FMainForm->Visible() ? FMainForm : nullptr;
    FNative->ShowErrorBox(FTitle, text, parent);
  } catch (...) {
    std::fprintf(stderr, "%s\n", error.what());
  }
}

void GuardedCall(const std::function<void()>& handler) noexcept {
  if (Application) {
    Application->Guard(handler);
    return;
  }
  try {
    handler();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "%s\n", UnknownErrorText().c_str());
  }
}

TNotifyEvent Guarded(TNotifyEvent handler) {
  return [handler = std::move(handler)](TObject* sender) { GuardedCall([&] { handler(sender); }); };
}

}  // namespace velora

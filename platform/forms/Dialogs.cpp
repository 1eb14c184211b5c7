/*
 * MessageDlg captions the dialog by its kind and sends it to the replacement display when one is
 * set, otherwise to the native dialog. SetMessageDialogDisplay swaps that display, and an empty
 * one restores the native path.
 */
#include "platform/forms/Dialogs.h"

#include <utility>

#include "platform/forms/Forms.h"
#include "platform/forms/Native.h"

namespace velora {

namespace {

TMessageDialogDisplay& DialogDisplay() {
  static TMessageDialogDisplay display;
  return display;
}

std::string CaptionFor(TMsgDlgType type) {
  switch (type) {
    case mtWarning:
      return "Warning";
    case mtError:
      return "Error";
    case mtInformation:
      return "Information";
    case mtConfirmation:
      return "Confirmation";
    case mtCustom:
      break;
  }
  // mtCustom, and any value outside the enum, takes the application's title, or an empty caption
  // when there is no application.
  return Application ? Application->Title() : std::string();
}

}  // namespace

int MessageDlg(const std::string& msg, TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx) {
  const TMessageDialog dialog{CaptionFor(dlgType), msg, dlgType, buttons, helpCtx};
  if (DialogDisplay()) return DialogDisplay()(dialog);
  TForm* parent = Application ? Application->MainForm() : nullptr;
  // A hidden main form is dropped as parent, so the dialog stands alone.
  if (parent && !parent->Visible()) parent = nullptr;
  return NativeMessageDialog(dialog, parent);
}

void SetMessageDialogDisplay(TMessageDialogDisplay display) {
  DialogDisplay() = std::move(display);
}

}  // namespace velora

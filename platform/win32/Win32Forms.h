// The Win32 side of the form layer (platform/forms/Native.h), for its own code, tools and tests:
// the window that shows a control, and the conversions of the layer's colours and fonts.
#pragma once

#include "platform/WinApi.h"
#include "platform/forms/Controls.h"
#include "platform/forms/Graphics.h"

namespace velora {

// The window that shows `control`: of class VeloraForm for a form, VeloraPanel for a panel,
// STATIC for a label, LISTBOX, COMBOBOX (its drop-down kind), BUTTON (a check box) or
// VeloraSpeedButton for the picture button.
HWND Win32Handle(const TControl& control);
// The current application's hidden top-level window, which answers the session's end and
// receives the console's termination requests; null without an application.
HWND Win32ApplicationWindow();

// A system colour is looked up in the system's palette.
COLORREF ToColorRef(TColor color);
// The first family of `font` that the system has (else its dialog face) at the font's
// character height. Kept for the life of the process; not to be deleted.
HFONT Win32Font(const TFont& font);
// A 32-bit top-down bitmap of `width` x `height` whose pixels (blue, green, red, alpha) are at
// `bits`; null when the system has none to give.
HBITMAP Make32BitBitmap(int width, int height, void** bits);

}  // namespace velora

// What the window suites ask of a toolkit: to start for tests, to tell what the user sees, and
// to act as the user does, through the toolkit's own input path (Qt's test events, the Win32
// controls' own mouse and keyboard messages). One implementation per toolkit
// (QtUserInput.cpp, Win32UserInput.cpp), so that the same suites run on each.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/forms/Controls.h"
#include "platform/forms/Forms.h"

namespace velora {

// Once per test program (Qt: its offscreen platform).
void StartToolkit();
// Delivers what waits for the toolkit's loop, the platform's window messages included; an
// error a handler throws goes to the application's error display.
void ProcessToolkitEvents();
// Runs `action` once a message loop runs: the application's, or a modal dialog's.
void RunInLoop(std::function<void()> action);

// Whether the user sees the control: it and every parent shown.
bool Seen(const TControl& control);
// What the control shows.
int ShownItemIndex(const TListBox& list);
std::string ShownText(const TComboBox& box);
bool ShownChecked(const TCheckBox& box);

// A press and release of the left button.
void ClickItem(TListBox& list, int index, bool withControlKey = false);
// On the list's empty part below its items.
void ClickBesideItems(TListBox& list);
void ClickCheckBox(TCheckBox& box);
void ClickButton(TSpeedButton& button);

enum TKey { keyUp, keyDown, keyReturn, keyTab };
// A key pressed and released on the control (its text field for a combo box).
void PressKey(TWinControl& control, TKey key);
// Replaces the combo box's text by typing `text`, one key per character.
void TypeText(TComboBox& box, const std::string& text);

// The ways besides closing the window in which the system asks the program to end, as the
// toolkit hears them (Qt: SIGINT, SIGTERM, SIGHUP; Win32: the console's Ctrl+C and
// Ctrl+Break, the window's close box).
struct TEndRequest {
  std::string Name;
  std::function<void(TForm& form)> Send;
};
std::vector<TEndRequest> EndRequests();

}  // namespace velora

// The window suites' user on Win32: the mouse and keyboard messages that the system's input
// would bring, posted to the controls and delivered by the loop's own path (dialog navigation
// included). Runs under Wine on a virtual display.
#include <gtest/gtest.h>

#include <map>

#include "UserInput.h"
#include "platform/MessageWindow.h"
#include "platform/SysUtils.h"
#include "platform/win32/WinText.h"
#include "platform/win32/Win32Forms.h"

namespace velora {

namespace {

// Actions waiting for a loop: a message to a window of the suites' own, which every loop
// dispatches, the application's and a modal box's alike.
constexpr UINT RunAction = WM_APP + 70;
std::map<WPARAM, std::function<void()>> waiting;
WPARAM nextAction = 0;
HWND actionWindow = nullptr;

LRESULT CALLBACK ActionProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != RunAction) return DefWindowProcW(wnd, msg, wParam, lParam);
  const auto found = waiting.find(wParam);
  if (found == waiting.end()) return 0;
  const std::function<void()> action = std::move(found->second);
  waiting.erase(found);
  action();
  return 0;
}

void Click(HWND target, POINT point, WPARAM keys = 0) {
  const LPARAM at = MAKELPARAM(point.x, point.y);
  PostMessageW(target, WM_MOUSEMOVE, keys, at);
  PostMessageW(target, WM_LBUTTONDOWN, MK_LBUTTON | keys, at);
  PostMessageW(target, WM_LBUTTONUP, keys, at);
  ProcessToolkitEvents();
}

POINT Centre(const RECT& area) {
  return {(area.left + area.right) / 2, (area.top + area.bottom) / 2};
}

// Keys go where the focus is within the control, else to the control (a combo box: its text
// field).
HWND KeyTarget(TWinControl& control) {
  HWND handle = Win32Handle(control);
  HWND focus = GetFocus();
  if (focus && (focus == handle || IsChild(handle, focus))) return focus;
  if (HWND field = FindWindowExW(handle, nullptr, L"Edit", nullptr)) return field;
  return handle;
}

// The console's Ctrl+C needs a console; a program started by the tests under Wine has none.
void EnsureConsole() {
  if (GetConsoleWindow()) return;
  FreeConsole();
  AllocConsole();
}

}  // namespace

void StartToolkit() {
  if (actionWindow) return;
  WNDCLASSW actions{};
  actions.lpfnWndProc = ActionProc;
  actions.hInstance = GetModuleHandleW(nullptr);
  actions.lpszClassName = L"VeloraTestActions";
  RegisterClassW(&actions);
  actionWindow = CreateWindowExW(0, actions.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                 nullptr, actions.hInstance, nullptr);
}

void ProcessToolkitEvents() {
  if (Application)
    Application->DeliverMessages();
  else
    ProcessMessages();
}

void RunInLoop(std::function<void()> action) {
  const WPARAM id = ++nextAction;
  waiting[id] = std::move(action);
  PostMessageW(actionWindow, RunAction, id, 0);
}

bool Seen(const TControl& control) {
  return IsWindowVisible(Win32Handle(control)) != FALSE;
}

int ShownItemIndex(const TListBox& list) {
  return int(SendMessageW(Win32Handle(list), LB_GETCURSEL, 0, 0));
}

std::string ShownText(const TComboBox& box) {
  wchar_t text[256] = L"";
  GetWindowTextW(Win32Handle(box), text, 256);
  return Utf8(text);
}

bool ShownChecked(const TCheckBox& box) {
  return SendMessageW(Win32Handle(box), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void ClickItem(TListBox& list, int index, bool withControlKey) {
  HWND handle = Win32Handle(list);
  RECT item;
  if (SendMessageW(handle, LB_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&item)) ==
      LB_ERR)
    throw Exception("no item " + std::to_string(index) + " to click");
  Click(handle, Centre(item), withControlKey ? MK_CONTROL : 0);
}

void ClickBesideItems(TListBox& list) {
  HWND handle = Win32Handle(list);
  RECT area;
  GetClientRect(handle, &area);
  Click(handle, {area.right / 2, area.bottom - 4});
}

void ClickCheckBox(TCheckBox& box) {
  HWND handle = Win32Handle(box);
  RECT area;
  GetClientRect(handle, &area);
  Click(handle, {6, area.bottom / 2});
}

void ClickButton(TSpeedButton& button) {
  HWND handle = Win32Handle(button);
  RECT area;
  GetClientRect(handle, &area);
  Click(handle, Centre(area));
}

void PressKey(TWinControl& control, TKey key) {
  const WPARAM code = key == keyUp     ? VK_UP
                      : key == keyDown ? VK_DOWN
                      : key == keyTab  ? VK_TAB
                                       : VK_RETURN;
  HWND target = KeyTarget(control);
  const LPARAM scan = LPARAM(MapVirtualKeyW(UINT(code), MAPVK_VK_TO_VSC)) << 16;
  PostMessageW(target, WM_KEYDOWN, code, 1 | scan);
  PostMessageW(target, WM_KEYUP, code, 1 | scan | (LPARAM(3) << 30));
  ProcessToolkitEvents();
}

void TypeText(TComboBox& box, const std::string& text) {
  HWND field = FindWindowExW(Win32Handle(box), nullptr, L"Edit", nullptr);
  SendMessageW(field, EM_SETSEL, 0, -1);
  for (wchar_t character : Wide(text)) PostMessageW(field, WM_CHAR, character, 1);
  ProcessToolkitEvents();
}

std::vector<TEndRequest> EndRequests() {
  return {
      {"CloseBox",
       [](TForm& form) { PostMessageW(Win32Handle(form), WM_SYSCOMMAND, SC_CLOSE, 0); }},
      {"CtrlC",
       [](TForm&) {
         EnsureConsole();
         if (GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return;
         ADD_FAILURE() << "no console to press Ctrl+C in";
         Application->Terminate();
       }},
  };
}

}  // namespace velora

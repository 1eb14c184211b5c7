// The form layer on Win32. Every control is a real window: the system's own STATIC, LISTBOX,
// COMBOBOX and BUTTON classes, and classes of ours for the form, the panel and the picture
// button. A container (form or panel) hands its children's notifications (WM_COMMAND,
// WM_CTLCOLOR..., WM_DRAWITEM) to the child's native object, which reports what the user did
// through its owner's User... methods. Selecting from code goes through messages that send no
// notification, or runs with the control's own notifications switched off.
#include "platform/win32/Win32Forms.h"

#include <objbase.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "platform/MessageWindow.h"
#include "platform/SysUtils.h"
#include "platform/forms/Native.h"
#include "platform/win32/WinText.h"

namespace velora {

namespace {

constexpr wchar_t FormClass[] = L"VeloraForm";
constexpr wchar_t PanelClass[] = L"VeloraPanel";
constexpr wchar_t SpeedButtonClass[] = L"VeloraSpeedButton";
constexpr wchar_t ApplicationClass[] = L"VeloraApplication";
constexpr wchar_t NativeProperty[] = L"VeloraNative";

// Posted to the application's window when the console asks the program to end.
constexpr UINT TerminationMessage = WM_APP + 1;

HINSTANCE Instance() {
  return GetModuleHandleW(nullptr);
}

// How many frames of the form layer's own code are on the stack: a window procedure of ours,
// or a modal box. The session's end destroys the forms only when none is, since the code
// below would go on with destroyed controls.
int formCodeDepth = 0;

struct TFormCodeScope {
  TFormCodeScope() { ++formCodeDepth; }
  ~TFormCodeScope() { --formCodeDepth; }
  TFormCodeScope(const TFormCodeScope&) = delete;
  TFormCodeScope& operator=(const TFormCodeScope&) = delete;
};

// --- Colours and fonts

HBRUSH BrushFor(TColor color) {
  if (IsSystemColor(color)) return GetSysColorBrush(int(color & 0xFF));
  // A handful of colours for the life of the process.
  static std::map<TColor, HBRUSH> brushes;
  HBRUSH& brush = brushes[color];
  if (!brush) brush = CreateSolidBrush(ToColorRef(color));
  return brush;
}

int CALLBACK FamilyFound(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

bool SystemHasFamily(const std::wstring& family) {
  static std::map<std::wstring, bool> known;
  const auto cached = known.find(family);
  if (cached != known.end()) return cached->second;
  LOGFONTW query{};
  query.lfCharSet = DEFAULT_CHARSET;
  wcsncpy(query.lfFaceName, family.c_str(), LF_FACESIZE - 1);
  bool found = false;
  HDC screen = GetDC(nullptr);
  EnumFontFamiliesExW(screen, &query, FamilyFound, reinterpret_cast<LPARAM>(&found), 0);
  ReleaseDC(nullptr, screen);
  known[family] = found;
  return found;
}

// --- Native objects and their windows

class TWin32Window;

TWin32Window* WindowOf(HWND handle) {
  return handle ? static_cast<TWin32Window*>(GetPropW(handle, NativeProperty)) : nullptr;
}

// What every native object of this layer is besides its TNative... interface: the owner of one
// window, and the receiver of the notifications its container passes on.
class TWin32Window {
 public:
  virtual ~TWin32Window() { DestroyHandle(); }
  HWND Handle() const { return FHandle; }

  // The background the window's children show through (a label, the picture button).
  virtual TColor Background() const { return clBtnFace; }
  virtual void Command(UINT code) { (void)code; }
  // Null: the system's colours.
  virtual HBRUSH ControlColor(HDC dc) {
    (void)dc;
    return nullptr;
  }
  virtual void DrawItem(const DRAWITEMSTRUCT& item) { (void)item; }
  // A message of this window; true when answered in `result`.
  virtual bool Handle(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    (void)msg, (void)wParam, (void)lParam, (void)result;
    return false;
  }

 protected:
  void Attach(HWND handle) {
    if (!handle) throw Exception("A window could not be made");
    FHandle = handle;
    SetPropW(handle, NativeProperty, this);
  }
  void DestroyHandle() {
    if (!FHandle) return;
    RemovePropW(FHandle, NativeProperty);
    DestroyWindow(FHandle);
    FHandle = nullptr;
  }
  // The background of the window this one is placed in.
  HBRUSH ParentBrush() const {
    const TWin32Window* parent = WindowOf(GetParent(FHandle));
    return BrushFor(parent ? parent->Background() : clBtnFace);
  }

  HWND FHandle = nullptr;
};

TWin32Window* WindowOf(TNativeControl* native) {
  return dynamic_cast<TWin32Window*>(native);
}

HWND ParentHandle(TWinControl& parent) {
  return WindowOf(&parent.Native())->Handle();
}

// Child controls are numbered within their container (WM_MEASUREITEM names them by number).
int NextControlId() {
  static int id = 100;
  return ++id;
}

HWND MakeChild(const wchar_t* windowClass, DWORD style, DWORD exStyle, TWinControl& parent) {
  return CreateWindowExW(exStyle, windowClass, L"", WS_CHILD | WS_CLIPSIBLINGS | style, 0, 0, 0, 0,
                         ParentHandle(parent),
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(NextControlId())), Instance(),
                         nullptr);
}

class TWin32Form;
void FocusControl(HWND control);

template <typename Native>
class TWin32Control : public Native, public TWin32Window {
 public:
  void SetBounds(int left, int top, int width, int height) override {
    MoveWindow(FHandle, left, top, width, height, TRUE);
  }
  void SetVisible(bool value) override { ShowWindow(FHandle, value ? SW_SHOWNA : SW_HIDE); }
  void SetFont(const TFont& font) override {
    FFont = font;
    SendMessageW(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(Win32Font(font)), TRUE);
  }
  void SetColor(TColor color) override {
    FColor = color;
    InvalidateRect(FHandle, nullptr, TRUE);
  }
  bool Focused() const override {
    HWND focus = GetFocus();
    return focus && (focus == FHandle || IsChild(FHandle, focus));
  }
  void SetFocus() override { FocusControl(FHandle); }
  void PlaceInTabOrder(TNativeControl* previous) override {
    // Dialog navigation follows the windows' order among their siblings.
    const TWin32Window* before = WindowOf(previous);
    SetWindowPos(FHandle, before ? before->Handle() : HWND_TOP, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }

 protected:
  // Colours a control's text in its font's colour on `back` (no brush: the parent's).
  HBRUSH TextColors(HDC dc, bool transparent, TColor back) const {
    SetTextColor(dc, ToColorRef(FFont.Color));
    if (transparent) {
      SetBkMode(dc, TRANSPARENT);
      return ParentBrush();
    }
    SetBkColor(dc, ToColorRef(back));
    return BrushFor(back);
  }

  TFont FFont;
  TColor FColor = clBtnFace;
};

// --- Containers: the form and the panel

LRESULT CALLBACK ContainerProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  const TFormCodeScope inFormCode;
  TWin32Window* self = WindowOf(wnd);
  try {
    switch (msg) {
      case WM_COMMAND:
        if (TWin32Window* child = WindowOf(reinterpret_cast<HWND>(lParam))) {
          child->Command(HIWORD(wParam));
          return 0;
        }
        break;
      case WM_CTLCOLORSTATIC:
      case WM_CTLCOLORBTN:
      case WM_CTLCOLORLISTBOX:
      case WM_CTLCOLOREDIT:
        if (TWin32Window* child = WindowOf(reinterpret_cast<HWND>(lParam)))
          if (HBRUSH brush = child->ControlColor(reinterpret_cast<HDC>(wParam)))
            return reinterpret_cast<LRESULT>(brush);
        break;
      case WM_DRAWITEM: {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        if (TWin32Window* child = WindowOf(item->hwndItem)) {
          child->DrawItem(*item);
          return TRUE;
        }
        break;
      }
      case WM_ERASEBKGND:
        if (self) {
          RECT area;
          GetClientRect(wnd, &area);
          FillRect(reinterpret_cast<HDC>(wParam), &area, BrushFor(self->Background()));
          return 1;
        }
        break;
      default:
        break;
    }
    LRESULT result = 0;
    if (self && self->Handle(msg, wParam, lParam, result)) return result;
  } catch (...) {
    // Nothing may unwind through the system's frames; the guard has shown the handlers' own.
    return 0;
  }
  return DefWindowProcW(wnd, msg, wParam, lParam);
}

void RegisterClasses();

class TWin32Form : public TWin32Control<TNativeForm> {
 public:
  explicit TWin32Form(TForm& owner) : FOwner(owner) {
    RegisterClasses();
    Attach(CreateWindowExW(WS_EX_CONTROLPARENT, FormClass, L"", StyleFor(FStyle), CW_USEDEFAULT,
                           CW_USEDEFAULT, 0, 0, nullptr, nullptr, Instance(), nullptr));
  }
  ~TWin32Form() override {
    DestroyHandle();
    for (HICON icon : FIcons) DestroyIcon(icon);
  }

  TColor Background() const override { return FColor; }

  void SetBounds(int left, int top, int width, int height) override {
    std::tie(FLeft, FTop, FWidth, FHeight) = std::tie(left, top, width, height);
    Place();
  }
  void SetVisible(bool value) override {
    if (!value) {
      ShowWindow(FHandle, SW_HIDE);
      return;
    }
    ShowWindow(FHandle, SW_SHOW);
    SetForegroundWindow(FHandle);
    UpdateWindow(FHandle);
  }
  void SetFont(const TFont& font) override { FFont = font; }
  void SetCaption(const std::string& text) override { SetWindowTextW(FHandle, Wide(text).c_str()); }
  void SetIcon(const std::vector<TRgbaImage>& sizes) override;
  void SetBorderStyle(TFormBorderStyle style) override {
    FStyle = style;
    const LONG_PTR kept = GetWindowLongPtrW(FHandle, GWL_STYLE) & WS_VISIBLE;
    SetWindowLongPtrW(FHandle, GWL_STYLE, LONG_PTR(StyleFor(style)) | kept);
    SetWindowPos(FHandle, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    Place();
  }
  void SetPosition(TPosition position) override {
    FPosition = position;
    Place();
  }
  void Close() override { SendMessageW(FHandle, WM_CLOSE, 0, 0); }

  // The control that gets the focus whenever the form is activated.
  HWND FocusedControl = nullptr;

  bool Handle(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
    switch (msg) {
      case WM_CLOSE:
        // As the user's close elsewhere: the window goes out of sight, the owner decides the rest.
        ShowWindow(FHandle, SW_HIDE);
        FOwner.UserClosed();
        result = 0;
        return true;
      case WM_ACTIVATE:
        if (LOWORD(wParam) == WA_INACTIVE) {
          HWND focus = GetFocus();
          if (focus && IsChild(FHandle, focus)) FocusedControl = focus;
        } else {
          RestoreFocus();
        }
        result = 0;
        return true;
      case WM_SETFOCUS:
        RestoreFocus();
        result = 0;
        return true;
      default:
        (void)lParam;
        return false;
    }
  }

 private:
  static DWORD StyleFor(TFormBorderStyle style) {
    const DWORD common = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    return style == bsSingle ? WS_OVERLAPPED | common
                             : WS_OVERLAPPED | common | WS_THICKFRAME | WS_MAXIMIZEBOX;
  }

  void RestoreFocus() {
    HWND target = FocusedControl;
    if (!target || !IsWindow(target) || !IsWindowVisible(target) || !IsWindowEnabled(target))
      target = GetNextDlgTabItem(FHandle, nullptr, FALSE);
    if (target) ::SetFocus(target);
  }

  // The window's outer size for the client size, then its place.
  void Place() {
    if (FWidth <= 0 || FHeight <= 0) return;
    RECT outer{0, 0, FWidth, FHeight};
    AdjustWindowRectEx(&outer, DWORD(GetWindowLongPtrW(FHandle, GWL_STYLE)), FALSE,
                       DWORD(GetWindowLongPtrW(FHandle, GWL_EXSTYLE)));
    const int width = outer.right - outer.left;
    const int height = outer.bottom - outer.top;
    int left = FLeft;
    int top = FTop;
    if (FPosition == poScreenCenter) {
      left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
      top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    }
    SetWindowPos(FHandle, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  }

  TForm& FOwner;
  int FLeft = 0;
  int FTop = 0;
  int FWidth = 0;
  int FHeight = 0;
  TFormBorderStyle FStyle = bsSizeable;
  TPosition FPosition = poDesigned;
  std::vector<HICON> FIcons;
};

TWin32Form* FormOf(HWND window) {
  return dynamic_cast<TWin32Form*>(WindowOf(window));
}

// A control asked for the focus before its form was shown gets it once the form is active.
void FocusControl(HWND control) {
  HWND root = GetAncestor(control, GA_ROOT);
  if (TWin32Form* form = FormOf(root)) form->FocusedControl = control;
  if (IsWindowVisible(root)) ::SetFocus(control);
}

// A 32-bit picture of the system's own kind (blue, green, red, alpha), from the layer's
// premultiplied red, green, blue and alpha; `straight` undoes the premultiplication (icons
// want it so).
HBITMAP MakeBitmap(const TRgbaImage& picture, bool straight) {
  void* bits = nullptr;
  HBITMAP bitmap = Make32BitBitmap(picture.Width, picture.Height, &bits);
  if (!bitmap) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  const std::size_t count = std::size_t(picture.Width) * std::size_t(picture.Height);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* in = picture.Pixels + 4 * i;
    const unsigned alpha = in[3];
    auto channel = [&](std::uint8_t value) -> std::uint8_t {
      if (!straight || alpha == 0 || alpha == 255) return value;
      return std::uint8_t(std::min(255u, (value * 255u + alpha / 2) / alpha));
    };
    out[4 * i + 0] = channel(in[2]);
    out[4 * i + 1] = channel(in[1]);
    out[4 * i + 2] = channel(in[0]);
    out[4 * i + 3] = in[3];
  }
  return bitmap;
}

HICON MakeIcon(const TRgbaImage& picture) {
  HBITMAP color = MakeBitmap(picture, true);
  HBITMAP mask = CreateBitmap(picture.Width, picture.Height, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON icon = color && mask ? CreateIconIndirect(&info) : nullptr;
  if (color) DeleteObject(color);
  if (mask) DeleteObject(mask);
  return icon;
}

void TWin32Form::SetIcon(const std::vector<TRgbaImage>& sizes) {
  // The smallest picture at least as large as the system's size, else the largest.
  auto pick = [&](int wanted) -> const TRgbaImage* {
    const TRgbaImage* best = nullptr;
    for (const auto& picture : sizes) {
      if (picture.Empty()) continue;
      const bool fits = picture.Width >= wanted;
      if (!best || (fits && (best->Width < wanted || picture.Width < best->Width)) ||
          (!fits && best->Width < wanted && picture.Width > best->Width))
        best = &picture;
    }
    return best;
  };
  std::vector<HICON> made;
  const std::pair<WPARAM, int> kinds[] = {{ICON_SMALL, GetSystemMetrics(SM_CXSMICON)},
                                          {ICON_BIG, GetSystemMetrics(SM_CXICON)}};
  for (const auto& [kind, size] : kinds) {
    const TRgbaImage* picture = pick(size);
    HICON icon = picture ? MakeIcon(*picture) : nullptr;
    if (icon) made.push_back(icon);
    SendMessageW(FHandle, WM_SETICON, kind, reinterpret_cast<LPARAM>(icon));
  }
  for (HICON icon : FIcons) DestroyIcon(icon);
  FIcons = std::move(made);
}

class TWin32Panel : public TWin32Control<TNativePanel> {
 public:
  explicit TWin32Panel(TWinControl& parent) {
    Attach(MakeChild(PanelClass, WS_CLIPCHILDREN, WS_EX_CONTROLPARENT, parent));
  }
  TColor Background() const override { return FColor; }
  void SetBevelOuter(TBevelCut bevel) override {
    FBevel = bevel;
    InvalidateRect(FHandle, nullptr, TRUE);
  }
  bool Handle(UINT msg, WPARAM, LPARAM, LRESULT& result) override {
    if (msg != WM_PAINT) return false;
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(FHandle, &paint);
    if (FBevel != bvNone) {
      RECT area;
      GetClientRect(FHandle, &area);
      DrawEdge(dc, &area, FBevel == bvRaised ? BDR_RAISEDINNER : BDR_SUNKENOUTER, BF_RECT);
    }
    EndPaint(FHandle, &paint);
    result = 0;
    return true;
  }

 private:
  TBevelCut FBevel = bvRaised;
};

// --- Label

class TWin32Label : public TWin32Control<TNativeLabel> {
 public:
  explicit TWin32Label(TWinControl& parent) {
    Attach(MakeChild(L"STATIC", SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0, parent));
  }
  void SetCaption(const std::string& text) override { SetWindowTextW(FHandle, Wide(text).c_str()); }
  HBRUSH ControlColor(HDC dc) override { return TextColors(dc, true, FColor); }
};

// --- Subclassed system controls

// Runs the subclass's own handling of a message before or instead of the system class's.
template <typename Control>
LRESULT CALLBACK SubclassProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  const TFormCodeScope inFormCode;
  auto* self = dynamic_cast<Control*>(WindowOf(wnd));
  const auto original = reinterpret_cast<WNDPROC>(GetPropW(wnd, L"VeloraOriginalProc"));
  if (!original) return DefWindowProcW(wnd, msg, wParam, lParam);
  if (!self) return CallWindowProcW(original, wnd, msg, wParam, lParam);
  try {
    return self->Subclassed(original, msg, wParam, lParam);
  } catch (...) {
    return 0;
  }
}

template <typename Control>
void Subclass(HWND wnd) {
  const auto original = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassProc<Control>)));
  SetPropW(wnd, L"VeloraOriginalProc", reinterpret_cast<HANDLE>(original));
}

void Unsubclass(HWND wnd) {
  if (!wnd) return;
  if (auto original = reinterpret_cast<WNDPROC>(RemovePropW(wnd, L"VeloraOriginalProc")))
    SetWindowLongPtrW(wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
}

// --- List box

class TWin32ListBox : public TWin32Control<TNativeListBox> {
 public:
  TWin32ListBox(TListBox& owner, TWinControl& parent) : FOwner(owner) {
    FColor = clWindow;
    Attach(MakeChild(L"LISTBOX",
                     WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS |
                         LBS_NOINTEGRALHEIGHT,
                     WS_EX_CLIENTEDGE, parent));
    Subclass<TWin32ListBox>(FHandle);
  }
  ~TWin32ListBox() override { Unsubclass(FHandle); }

  void AddItem(const std::string& text) override {
    SendMessageW(FHandle, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(text).c_str()));
  }
  void InsertItem(int index, const std::string& text) override {
    SendMessageW(FHandle, LB_INSERTSTRING, WPARAM(index),
                 reinterpret_cast<LPARAM>(Wide(text).c_str()));
    // The owner has moved its selection along with the item.
    SetItemIndex(FOwner.ItemIndex());
  }
  void ClearItems() override {
    SendMessageW(FHandle, LB_RESETCONTENT, 0, 0);
    FShownIndex = -1;
  }
  void SetItemDimmed(int index, bool dimmed) override {
    SendMessageW(FHandle, LB_SETITEMDATA, WPARAM(index), dimmed ? 1 : 0);
    RECT item;
    if (SendMessageW(FHandle, LB_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&item)) !=
        LB_ERR)
      InvalidateRect(FHandle, &item, TRUE);
  }
  void SetItemIndex(int index) override {
    SendMessageW(FHandle, LB_SETCURSEL, WPARAM(index), 0);  // brings it into view
    FShownIndex = index;
  }
  void SetItemHeight(int height) override {
    SendMessageW(FHandle, LB_SETITEMHEIGHT, 0, MAKELPARAM(height, 0));
  }

  HBRUSH ControlColor(HDC dc) override { return TextColors(dc, false, FColor); }

  void Command(UINT code) override {
    if (code != LBN_SELCHANGE) return;
    const int index = Selection();
    // The system also tells of a key that found nothing to move to; a click on the item that
    // is selected already counts, once per click.
    const bool changed = index != FShownIndex;
    const bool clickedAgain = FClick.Active && !FClick.Reported && FClick.Item == index;
    FShownIndex = index;
    if (index < 0 || (!changed && !clickedAgain)) return;
    if (FClick.Active) FClick.Reported = true;
    FOwner.UserClicked(index);
  }

  void DrawItem(const DRAWITEMSTRUCT& item) override {
    if (item.itemID == UINT(-1)) {
      if (item.itemState & ODS_FOCUS) DrawFocusRect(item.hDC, &item.rcItem);
      return;
    }
    const bool selected = item.itemState & ODS_SELECTED;
    const bool dimmed = SendMessageW(FHandle, LB_GETITEMDATA, item.itemID, 0) == 1;
    // A dimmed item stays grey when selected, on the face colour instead of the highlight.
    COLORREF back = ToColorRef(FColor);
    COLORREF text = ToColorRef(FFont.Color);
    if (dimmed) {
      text = GetSysColor(COLOR_GRAYTEXT);
      if (selected) back = GetSysColor(COLOR_BTNFACE);
    } else if (selected) {
      back = GetSysColor(COLOR_HIGHLIGHT);
      text = GetSysColor(COLOR_HIGHLIGHTTEXT);
    }
    const int length = int(SendMessageW(FHandle, LB_GETTEXTLEN, item.itemID, 0));
    std::wstring caption(std::size_t(std::max(length, 0)) + 1, L'\0');
    if (length > 0)
      SendMessageW(FHandle, LB_GETTEXT, item.itemID, reinterpret_cast<LPARAM>(caption.data()));
    caption.resize(std::size_t(std::max(length, 0)));

    HDC dc = item.hDC;
    const int savedState = SaveDC(dc);
    SetBkColor(dc, back);
    ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &item.rcItem, nullptr, 0, nullptr);
    SelectObject(dc, Win32Font(FFont));
    SetTextColor(dc, text);
    SetBkMode(dc, TRANSPARENT);
    RECT area = item.rcItem;
    area.left += 2;
    DrawTextW(dc, caption.c_str(), int(caption.size()), &area,
              DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    RestoreDC(dc, savedState);
    if (item.itemState & ODS_FOCUS) DrawFocusRect(dc, &item.rcItem);
  }

  LRESULT Subclassed(WNDPROC original, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
      case WM_LBUTTONDOWN:
      case WM_LBUTTONDBLCLK: {
        const LRESULT hit = SendMessageW(FHandle, LB_ITEMFROMPOINT, 0, lParam);
        if (HIWORD(hit) != 0 || SendMessageW(FHandle, LB_GETCOUNT, 0, 0) <= 0) {
          // Beside the items: the system would select the nearest one. The user cannot clear
          // the selection, nor move it without pointing at an item.
          ::SetFocus(FHandle);
          return 0;
        }
        FClick = {true, false, int(LOWORD(hit))};
        return CallWindowProcW(original, FHandle, msg, wParam, lParam);
      }
      case WM_LBUTTONUP: {
        const LRESULT result = CallWindowProcW(original, FHandle, msg, wParam, lParam);
        const TClick click = FClick;
        FClick = {};
        // A system that says nothing of a click on the selected item: it counts all the same.
        if (click.Active && !click.Reported && click.Item == Selection()) {
          FShownIndex = click.Item;
          FOwner.UserClicked(click.Item);
        }
        return result;
      }
      default:
        return CallWindowProcW(original, FHandle, msg, wParam, lParam);
    }
  }

 private:
  int Selection() const { return int(SendMessageW(FHandle, LB_GETCURSEL, 0, 0)); }

  struct TClick {
    bool Active = false;
    bool Reported = false;
    int Item = -1;
  };

  TListBox& FOwner;
  int FShownIndex = -1;  // the selection as last reported or set
  TClick FClick;         // the mouse click under way
};

// --- Combo box

class TWin32ComboBox : public TWin32Control<TNativeComboBox> {
 public:
  TWin32ComboBox(TComboBox& owner, TWinControl& parent) : FOwner(owner) {
    FColor = clWindow;
    Attach(MakeChild(L"COMBOBOX", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL, 0,
                     parent));
  }

  void SetBounds(int left, int top, int width, int height) override {
    std::tie(FLeft, FTop, FWidth, FHeight) = std::tie(left, top, width, height);
    Place();
  }
  void SetFont(const TFont& font) override {
    const TQuiet quiet(*this);
    TWin32Control::SetFont(font);
    Place();
  }
  void AddItem(const std::string& text) override {
    const TQuiet quiet(*this);
    SendMessageW(FHandle, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(text).c_str()));
  }
  void ClearItems() override {
    const TQuiet quiet(*this);
    SendMessageW(FHandle, CB_RESETCONTENT, 0, 0);
    SetWindowTextW(FHandle, L"");
  }
  void SetItemIndex(int index) override {
    const TQuiet quiet(*this);
    SendMessageW(FHandle, CB_SETCURSEL, WPARAM(index), 0);
    if (index < 0) SetWindowTextW(FHandle, L"");
  }
  void SetItemHeight(int height) override {
    FItemHeight = height;
    SendMessageW(FHandle, CB_SETITEMHEIGHT, 0, height);
    Place();
  }
  void SetDropDownCount(int count) override {
    FDropDownCount = count;
    Place();
  }

  void Command(UINT code) override {
    if (FQuiet) return;
    if (code == CBN_SELCHANGE) {
      const int index = int(SendMessageW(FHandle, CB_GETCURSEL, 0, 0));
      if (index >= 0) FOwner.UserPicked(index);
    } else if (code == CBN_EDITCHANGE) {
      const int length = GetWindowTextLengthW(FHandle);
      std::wstring text(std::size_t(length) + 1, L'\0');
      text.resize(std::size_t(GetWindowTextW(FHandle, text.data(), length + 1)));
      FOwner.UserEdited(Utf8(text));
    }
  }

 private:
  // Changes from code: the system's own notifications of them are not the user's.
  struct TQuiet {
    explicit TQuiet(TWin32ComboBox& box) : Box(box), Was(box.FQuiet) { box.FQuiet = true; }
    ~TQuiet() { Box.FQuiet = Was; }
    TWin32ComboBox& Box;
    bool Was;
  };

  // The window of a drop-down combo box also holds its list: its height is the closed box's
  // plus the open list's. The closed box's height is set through its text field's.
  void Place() {
    if (FWidth <= 0 || FHeight <= 0) return;
    const TQuiet quiet(*this);
    const int frame = 6;  // the field's border and margin, above and below
    SendMessageW(FHandle, CB_SETITEMHEIGHT, WPARAM(-1), std::max(FHeight - frame, 1));
    const int list = FDropDownCount * FItemHeight + 2;
    MoveWindow(FHandle, FLeft, FTop, FWidth, FHeight + list, TRUE);
  }

  TComboBox& FOwner;
  bool FQuiet = false;
  int FLeft = 0;
  int FTop = 0;
  int FWidth = 0;
  int FHeight = 0;
  int FItemHeight = 13;
  int FDropDownCount = 8;
};

// --- Check box

class TWin32CheckBox : public TWin32Control<TNativeCheckBox> {
 public:
  TWin32CheckBox(TCheckBox& owner, TWinControl& parent) : FOwner(owner) {
    Attach(MakeChild(L"BUTTON", WS_TABSTOP | BS_AUTOCHECKBOX, 0, parent));
  }
  void SetCaption(const std::string& text) override { SetWindowTextW(FHandle, Wide(text).c_str()); }
  void SetChecked(bool checked) override {
    SendMessageW(FHandle, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  // The caption in the font's colour, on the parent's background.
  HBRUSH ControlColor(HDC dc) override { return TextColors(dc, true, FColor); }
  void Command(UINT code) override {
    if (code == BN_CLICKED)
      FOwner.UserToggled(SendMessageW(FHandle, BM_GETCHECK, 0, 0) == BST_CHECKED);
  }

 private:
  TCheckBox& FOwner;
};

// --- Picture button

// A window of our own class: it never asks for the focus, so clicking it leaves the focus
// where it was. Flat: an edge shows only under the mouse, sunken while pressed.
class TWin32SpeedButton : public TWin32Control<TNativeSpeedButton> {
 public:
  TWin32SpeedButton(TSpeedButton& owner, TWinControl& parent) : FOwner(owner) {
    RegisterClasses();
    Attach(MakeChild(SpeedButtonClass, 0, 0, parent));
  }
  ~TWin32SpeedButton() override {
    if (FGlyph) DeleteObject(FGlyph);
  }

  void SetGlyph(const TRgbaImage& picture) override {
    if (FGlyph) DeleteObject(FGlyph);
    FGlyph = picture.Empty() ? nullptr : MakeBitmap(picture, false);
    FGlyphWidth = picture.Width;
    FGlyphHeight = picture.Height;
    InvalidateRect(FHandle, nullptr, TRUE);
  }

  bool Handle(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
    result = 0;
    switch (msg) {
      case WM_PAINT: {
        PAINTSTRUCT paint;
        Paint(BeginPaint(FHandle, &paint));
        EndPaint(FHandle, &paint);
        return true;
      }
      case WM_PRINTCLIENT:
        Paint(reinterpret_cast<HDC>(wParam));
        return true;
      case WM_ERASEBKGND:
        result = 1;
        return true;
      case WM_LBUTTONDOWN:
      case WM_LBUTTONDBLCLK:
        SetCapture(FHandle);
        FPressed = true;
        InvalidateRect(FHandle, nullptr, FALSE);
        return true;
      case WM_MOUSEMOVE: {
        if (!FHot) {
          FHot = true;
          TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, FHandle, 0};
          TrackMouseEvent(&track);
          InvalidateRect(FHandle, nullptr, FALSE);
        }
        if (GetCapture() == FHandle) {
          const bool inside = Inside(lParam);
          if (inside != FPressed) {
            FPressed = inside;
            InvalidateRect(FHandle, nullptr, FALSE);
          }
        }
        return true;
      }
      case WM_MOUSELEAVE:
        FHot = false;
        InvalidateRect(FHandle, nullptr, FALSE);
        return true;
      case WM_LBUTTONUP: {
        if (GetCapture() != FHandle) return true;
        const bool clicked = Inside(lParam);
        ReleaseCapture();  // WM_CAPTURECHANGED lifts the button
        if (clicked) FOwner.UserClicked();
        return true;
      }
      case WM_CAPTURECHANGED:
        if (FPressed) {
          FPressed = false;
          InvalidateRect(FHandle, nullptr, FALSE);
        }
        return true;
      default:
        return false;
    }
  }

 private:
  bool Inside(LPARAM lParam) const {
    RECT area;
    GetClientRect(FHandle, &area);
    const POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    return PtInRect(&area, point);
  }

  void Paint(HDC dc) {
    RECT area;
    GetClientRect(FHandle, &area);
    FillRect(dc, &area, ParentBrush());
    if (FPressed)
      DrawEdge(dc, &area, BDR_SUNKENOUTER, BF_RECT);
    else if (FHot)
      DrawEdge(dc, &area, BDR_RAISEDINNER, BF_RECT);
    if (FGlyph) {
      const int shift = FPressed ? 1 : 0;
      const int left = (area.right - FGlyphWidth) / 2 + shift;
      const int top = (area.bottom - FGlyphHeight) / 2 + shift;
      HDC source = CreateCompatibleDC(dc);
      HGDIOBJ previous = SelectObject(source, FGlyph);
      const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
      AlphaBlend(dc, left, top, FGlyphWidth, FGlyphHeight, source, 0, 0, FGlyphWidth, FGlyphHeight,
                 blend);
      SelectObject(source, previous);
      DeleteDC(source);
    }
  }

  TSpeedButton& FOwner;
  HBITMAP FGlyph = nullptr;
  int FGlyphWidth = 0;
  int FGlyphHeight = 0;
  bool FHot = false;
  bool FPressed = false;
};

LRESULT CALLBACK SpeedButtonProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  const TFormCodeScope inFormCode;
  try {
    LRESULT result = 0;
    if (TWin32Window* self = WindowOf(wnd))
      if (self->Handle(msg, wParam, lParam, result)) return result;
  } catch (...) {
    return 0;
  }
  return DefWindowProcW(wnd, msg, wParam, lParam);
}

// --- Application

class TWin32Application;

// The application whose window the console's requests go to; its event is set once it is gone.
std::atomic<HWND> consoleTarget{nullptr};
HANDLE consoleDone = nullptr;

// A thread of the system's: the console's Ctrl+C, Ctrl+Break or close. The window's own thread
// does the rest.
BOOL WINAPI ConsoleControl(DWORD event) {
  // acquire: the window was made before its handle was published.
  HWND target = consoleTarget.load(std::memory_order_acquire);
  if (!target) return FALSE;
  // Posted before the request, so that a loop that ends on the request finds it waiting.
  PostMessageW(target, TerminationMessage, 0, 0);
  RequestTerminate();  // also seen by a wait that runs before the loop does
  // For these the system ends the process once the handler returns: first let the program
  // wind down (its forms destroyed, the settings written), within the system's few seconds.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    WaitForSingleObject(consoleDone, 4000);
  return TRUE;
}

// Keyboard navigation between a form's controls (Tab, Shift+Tab, Space on a check box).
bool DialogNavigation(MSG& message) {
  if (message.message < WM_KEYFIRST || message.message > WM_KEYLAST) return false;
  HWND root = GetAncestor(message.hwnd, GA_ROOT);
  if (!FormOf(root)) return false;
  const TFormCodeScope inFormCode;
  return IsDialogMessageW(root, &message);
}

HWND currentApplicationWindow = nullptr;

LRESULT CALLBACK ApplicationProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);

class TWin32Application : public TNativeApplication {
 public:
  explicit TWin32Application(TApplication& owner) : FOwner(owner) {
    RegisterClasses();
    // The shell's "open" may hand the address to a shell extension, which wants COM.
    FComStarted = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    // A top-level window (never shown): message-only windows hear nothing of the session's end.
    FWindow = CreateWindowExW(WS_EX_TOOLWINDOW, ApplicationClass, L"Velora", WS_POPUP, 0, 0, 0, 0,
                              nullptr, nullptr, Instance(), nullptr);
    SetWindowLongPtrW(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    FPreviousWindow = currentApplicationWindow;
    currentApplicationWindow = FWindow;
    SetMessageFilter(DialogNavigation);
  }
  ~TWin32Application() override {
    if (FConsoleHandlerInstalled) {
      SetConsoleCtrlHandler(ConsoleControl, FALSE);
      consoleTarget.store(nullptr, std::memory_order_release);  // release: pairs with the load
      SetEvent(consoleDone);
    }
    currentApplicationWindow = FPreviousWindow;
    SetWindowLongPtrW(FWindow, GWLP_USERDATA, 0);
    DestroyWindow(FWindow);
    if (FComStarted) CoUninitialize();
  }

  std::string ExeName() const override {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
      if (n == 0) return {};
      if (n < path.size()) {
        path.resize(n);
        return Utf8(path);
      }
      path.resize(path.size() * 2);
    }
  }

  void RunLoop() override {
    while (!TerminateRequested()) {
      MSG message;
      const BOOL got = GetMessageW(&message, nullptr, 0, 0);
      if (got <= 0) {  // WM_QUIT, or a failure that would only repeat
        RequestTerminate();
        break;
      }
      if (!DialogNavigation(message)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
      DeliverMessages();
    }
    // What came with the request to end (the console's message that asks the window to close).
    DeliverMessages();
  }
  // The loop sees the request (RequestTerminate wakes it) after the message at hand.
  void Quit() override {}
  // Every modal box's loop ends on WM_QUIT and posts it again for the loop around it.
  void QuitAll() override { PostQuitMessage(0); }

  void InstallTerminationSignals() override {
    if (FConsoleHandlerInstalled) return;
    if (!consoleDone) consoleDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(consoleDone);
    consoleTarget.store(FWindow, std::memory_order_release);  // release: the window is made
    FConsoleHandlerInstalled = SetConsoleCtrlHandler(ConsoleControl, TRUE) != FALSE;
  }

  void ShowErrorBox(const std::string& caption, const std::string& text, TForm* parent) override {
    const TFormCodeScope inFormCode;
    HWND owner = parent ? Win32Handle(*parent) : nullptr;
    MessageBoxW(owner, Wide(text).c_str(), Wide(caption).c_str(),
                MB_OK | MB_ICONERROR | (owner ? 0 : MB_TASKMODAL));
  }

  LRESULT Message(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // Once this returns the system may end the process: the forms are destroyed here,
        // unless the form layer's code is under way below (a modal box, a handler), which
        // would then go on with destroyed controls. Every choice is in the settings already.
        if (wParam) {
          if (formCodeDepth == 0)
            FOwner.EndSession();
          else
            FOwner.Terminate();
        }
        return 0;
      case TerminationMessage:
        FOwner.TerminationSignalArrived();
        return 0;
      default:
        return DefWindowProcW(FWindow, msg, wParam, lParam);
    }
  }

 private:
  // The platform's messages that came with the one just dispatched; a handler's error goes to
  // the error display and the messages behind it are still delivered.
  void DeliverMessages() { FOwner.DeliverMessages(); }

  TApplication& FOwner;
  HWND FWindow = nullptr;
  HWND FPreviousWindow = nullptr;
  bool FComStarted = false;
  bool FConsoleHandlerInstalled = false;
};

LRESULT CALLBACK ApplicationProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<TWin32Application*>(GetWindowLongPtrW(wnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(wnd, msg, wParam, lParam);
  try {
    return self->Message(msg, wParam, lParam);
  } catch (...) {
    return 0;
  }
}

void RegisterClasses() {
  static const bool registered = [] {
    WNDCLASSEXW form{};
    form.cbSize = sizeof form;
    form.lpfnWndProc = ContainerProc;
    form.hInstance = Instance();
    form.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    // The program's own icon, where its resources have one (number 1).
    form.hIcon = LoadIconW(Instance(), MAKEINTRESOURCEW(1));
    form.lpszClassName = FormClass;
    RegisterClassExW(&form);

    WNDCLASSEXW panel = form;
    panel.hIcon = nullptr;
    panel.lpszClassName = PanelClass;
    RegisterClassExW(&panel);

    WNDCLASSEXW button = panel;
    button.style = CS_DBLCLKS;
    button.lpfnWndProc = SpeedButtonProc;
    button.lpszClassName = SpeedButtonClass;
    RegisterClassExW(&button);

    WNDCLASSEXW application = panel;
    application.lpfnWndProc = ApplicationProc;
    application.lpszClassName = ApplicationClass;
    RegisterClassExW(&application);
    return true;
  }();
  (void)registered;
}

// --- Message dialog

struct TButtonInfo {
  TMsgDlgBtn Button;
  const wchar_t* Text;
  int Result;
};

constexpr TButtonInfo ButtonTable[] = {
    {mbYes, L"&Yes", mrYes},
    {mbNo, L"&No", mrNo},
    {mbOK, L"OK", mrOk},
    {mbCancel, L"Cancel", mrCancel},
    {mbAbort, L"&Abort", mrAbort},
    {mbRetry, L"&Retry", mrRetry},
    {mbIgnore, L"&Ignore", mrIgnore},
    {mbAll, L"&All", mrAll},
    {mbNoToAll, L"N&o to All", mrNoToAll},
    {mbYesToAll, L"Yes to &All", mrYesToAll},
    {mbHelp, L"&Help", mrHelp},
    {mbClose, L"&Close", mrClose},
};

UINT IconStyle(TMsgDlgType type) {
  switch (type) {
    case mtWarning:
      return MB_ICONWARNING;
    case mtError:
      return MB_ICONERROR;
    case mtInformation:
      return MB_ICONINFORMATION;
    case mtConfirmation:
      return MB_ICONQUESTION;
    case mtCustom:
      break;
  }
  return 0;
}

LPCWSTR IconResource(TMsgDlgType type) {
  switch (type) {
    case mtWarning:
      return reinterpret_cast<LPCWSTR>(IDI_WARNING);
    case mtError:
      return reinterpret_cast<LPCWSTR>(IDI_ERROR);
    case mtInformation:
      return reinterpret_cast<LPCWSTR>(IDI_INFORMATION);
    case mtConfirmation:
      return reinterpret_cast<LPCWSTR>(IDI_QUESTION);
    case mtCustom:
      break;
  }
  return nullptr;
}

// The button rows the system's message box has, and the answers it gives.
struct TMessageBoxKind {
  std::vector<TMsgDlgBtn> Buttons;
  UINT Style;
};

const TMessageBoxKind MessageBoxKinds[] = {
    {{mbOK}, MB_OK},
    {{mbOK, mbCancel}, MB_OKCANCEL},
    {{mbYes, mbNo}, MB_YESNO},
    {{mbYes, mbNo, mbCancel}, MB_YESNOCANCEL},
    {{mbRetry, mbCancel}, MB_RETRYCANCEL},
    {{mbAbort, mbRetry, mbIgnore}, MB_ABORTRETRYIGNORE},
};

int ResultOfMessageBox(int answer) {
  switch (answer) {
    case IDOK:
      return mrOk;
    case IDYES:
      return mrYes;
    case IDNO:
      return mrNo;
    case IDRETRY:
      return mrRetry;
    case IDABORT:
      return mrAbort;
    case IDIGNORE:
      return mrIgnore;
    default:
      return mrCancel;
  }
}

// A row of buttons the system's box does not have: a dialog of our own, made in memory.
struct TDialogState {
  const TMessageDialog* Dialog;
  std::vector<const TButtonInfo*> Buttons;
};

constexpr int DialogButtonBase = 1000;

INT_PTR CALLBACK MessageDialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  const TFormCodeScope inFormCode;
  switch (msg) {
    case WM_INITDIALOG: {
      const auto& state = *reinterpret_cast<const TDialogState*>(lParam);
      SetWindowLongPtrW(dialog, DWLP_USER, lParam);
      NONCLIENTMETRICSW metrics{};
      metrics.cbSize = sizeof metrics;
      SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
      static HFONT font = CreateFontIndirectW(&metrics.lfMessageFont);
      SetWindowTextW(dialog, Wide(state.Dialog->Caption).c_str());

      const int margin = 12;
      const int buttonWidth = 80;
      const int buttonHeight = 24;
      const int gap = 6;
      int textLeft = margin;
      if (LPCWSTR resource = IconResource(state.Dialog->DlgType)) {
        HWND icon = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_ICON, margin,
                                    margin, 32, 32, dialog, nullptr, Instance(), nullptr);
        SendMessageW(icon, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, resource)), 0);
        textLeft += 32 + margin;
      }
      const std::wstring text = Wide(state.Dialog->Text);
      HDC dc = GetDC(dialog);
      HGDIOBJ previous = SelectObject(dc, font);
      RECT measured{0, 0, 360, 0};
      DrawTextW(dc, text.c_str(), int(text.size()), &measured,
                DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
      SelectObject(dc, previous);
      ReleaseDC(dialog, dc);
      HWND label = CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_NOPREFIX,
                                   textLeft, margin, measured.right, measured.bottom, dialog,
                                   nullptr, Instance(), nullptr);
      SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);

      const int rowWidth =
          int(state.Buttons.size()) * (buttonWidth + gap) - (state.Buttons.empty() ? 0 : gap);
      const int clientWidth =
          std::max(textLeft + int(measured.right) + margin, rowWidth + 2 * margin);
      const int rowTop = margin + std::max(32, int(measured.bottom)) + margin;
      int left = (clientWidth - rowWidth) / 2;
      for (std::size_t i = 0; i < state.Buttons.size(); ++i) {
        const DWORD style =
            WS_CHILD | WS_VISIBLE | WS_TABSTOP | (i == 0 ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        HWND button = CreateWindowExW(
            0, L"BUTTON", state.Buttons[i]->Text, style, left, rowTop, buttonWidth, buttonHeight,
            dialog, reinterpret_cast<HMENU>(static_cast<INT_PTR>(DialogButtonBase + int(i))),
            Instance(), nullptr);
        SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        left += buttonWidth + gap;
      }
      RECT outer{0, 0, clientWidth, rowTop + buttonHeight + margin};
      AdjustWindowRectEx(&outer, DWORD(GetWindowLongPtrW(dialog, GWL_STYLE)), FALSE,
                         DWORD(GetWindowLongPtrW(dialog, GWL_EXSTYLE)));
      const int width = outer.right - outer.left;
      const int height = outer.bottom - outer.top;
      SetWindowPos(dialog, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                   (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      if (!state.Buttons.empty()) SetFocus(GetDlgItem(dialog, DialogButtonBase));
      return FALSE;  // the focus is set
    }
    case WM_COMMAND: {
      const auto* state =
          reinterpret_cast<const TDialogState*>(GetWindowLongPtrW(dialog, DWLP_USER));
      const int id = LOWORD(wParam);
      if (id == IDCANCEL) {  // Escape or the close box
        EndDialog(dialog, mrCancel);
        return TRUE;
      }
      const int index = id - DialogButtonBase;
      if (state && index >= 0 && index < int(state->Buttons.size())) {
        EndDialog(dialog, state->Buttons[std::size_t(index)]->Result);
        return TRUE;
      }
      return FALSE;
    }
    default:
      (void)lParam;
      return FALSE;
  }
}

int OwnMessageDialog(const TMessageDialog& dialog, HWND owner) {
  TDialogState state{&dialog, {}};
  for (const auto& info : ButtonTable)
    if (dialog.Buttons.Contains(info.Button)) state.Buttons.push_back(&info);
  // An empty template: the controls are made when the dialog starts, in pixels.
  alignas(4) WORD memory[64] = {};
  auto* header = reinterpret_cast<DLGTEMPLATE*>(memory);
  // Shown as soon as it is laid out, not only once the loop is idle.
  header->style =
      WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFOREGROUND;
  // Menu, class and title: none, the dialog class, empty (the caption is set at the start).
  return int(DialogBoxIndirectParamW(Instance(), header, owner, MessageDialogProc,
                                     reinterpret_cast<LPARAM>(&state)));
}

}  // namespace

// --- Public helpers

HWND Win32Handle(const TControl& control) {
  const TWin32Window* window = WindowOf(&control.Native());
  return window ? window->Handle() : nullptr;
}

HWND Win32ApplicationWindow() {
  return currentApplicationWindow;
}

HBITMAP Make32BitBitmap(int width, int height, void** bits) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, bits, nullptr, 0);
}

COLORREF ToColorRef(TColor color) {
  if (IsSystemColor(color)) return GetSysColor(int(color & 0xFF));
  return RGB(RedOf(color), GreenOf(color), BlueOf(color));
}

HFONT Win32Font(const TFont& font) {
  std::wstring face;
  for (const auto& family : font.Families) {
    if (SystemHasFamily(Wide(family))) {
      face = Wide(family);
      break;
    }
  }
  if (face.empty()) face = L"MS Shell Dlg";
  static std::map<std::tuple<std::wstring, int, bool, bool>, HFONT> fonts;
  HFONT& made = fonts[{face, font.PixelSize, font.Bold, font.Italic}];
  if (!made)
    // A negative height asks for the character height, as the layer's size means.
    made = CreateFontW(-font.PixelSize, 0, 0, 0, font.Bold ? FW_BOLD : FW_NORMAL, font.Italic,
                       FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                       DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, face.c_str());
  return made;
}

std::unique_ptr<TNativeForm> NewNativeForm(TForm& owner) {
  return std::make_unique<TWin32Form>(owner);
}
std::unique_ptr<TNativePanel> NewNativePanel(TPanel&, TWinControl& parent) {
  return std::make_unique<TWin32Panel>(parent);
}
std::unique_ptr<TNativeLabel> NewNativeLabel(TLabel&, TWinControl& parent) {
  return std::make_unique<TWin32Label>(parent);
}
std::unique_ptr<TNativeListBox> NewNativeListBox(TListBox& owner, TWinControl& parent) {
  return std::make_unique<TWin32ListBox>(owner, parent);
}
std::unique_ptr<TNativeComboBox> NewNativeComboBox(TComboBox& owner, TWinControl& parent) {
  return std::make_unique<TWin32ComboBox>(owner, parent);
}
std::unique_ptr<TNativeCheckBox> NewNativeCheckBox(TCheckBox& owner, TWinControl& parent) {
  return std::make_unique<TWin32CheckBox>(owner, parent);
}
std::unique_ptr<TNativeSpeedButton> NewNativeSpeedButton(TSpeedButton& owner, TWinControl& parent) {
  return std::make_unique<TWin32SpeedButton>(owner, parent);
}
std::unique_ptr<TNativeApplication> NewNativeApplication(TApplication& owner) {
  return std::make_unique<TWin32Application>(owner);
}

int NativeMessageDialog(const TMessageDialog& dialog, TForm* parent) {
  const TFormCodeScope inFormCode;
  HWND owner = parent ? Win32Handle(*parent) : nullptr;
  std::vector<TMsgDlgBtn> buttons;
  for (const auto& info : ButtonTable)
    if (dialog.Buttons.Contains(info.Button)) buttons.push_back(info.Button);
  if (buttons.empty()) buttons.push_back(mbOK);
  for (const auto& kind : MessageBoxKinds) {
    if (kind.Buttons != buttons) continue;
    // The system's box answers OK for a box that has no other way out, however it was closed.
    const int answer =
        MessageBoxW(owner, Wide(dialog.Text).c_str(), Wide(dialog.Caption).c_str(),
                    kind.Style | IconStyle(dialog.DlgType) | (owner ? 0 : MB_TASKMODAL));
    return ResultOfMessageBox(answer);
  }
  TMessageDialog withButtons = dialog;
  for (TMsgDlgBtn button : buttons) withButtons.Buttons.Include(button);
  return OwnMessageDialog(withButtons, owner);
}

bool NativeShellOpen(const std::string& target, TForm* owner) {
  const auto result = ShellExecuteW(owner ? Win32Handle(*owner) : nullptr, L"open",
                                    Wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

bool NativeSameText(const std::string& a, const std::string& b) {
  const std::wstring wideA = Wide(a);
  const std::wstring wideB = Wide(b);
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, wideA.c_str(), int(wideA.size()),
                        wideB.c_str(), int(wideB.size())) == CSTR_EQUAL;
}

}  // namespace velora

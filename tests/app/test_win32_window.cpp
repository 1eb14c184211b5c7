// The window on Win32: the system's controls that show each control, their geometry, colours,
// fonts and tab order, the dimmed items and the picture as drawn, the system's message boxes
// and dialogs, texts across the UTF-16 boundary, and the session's end.
#include <algorithm>
#include <functional>
#include <thread>

#include "AppFixture.h"
#include "platform/forms/Shell.h"
#include "platform/win32/WinText.h"
#include "platform/win32/Win32Forms.h"

namespace velora {
namespace {

class Win32WindowTest : public TWindowTest {};

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = L"";
  GetClassNameW(window, name, 64);
  return name;
}

std::wstring TextOf(HWND window) {
  wchar_t text[512] = L"";
  GetWindowTextW(window, text, 512);
  return text;
}

// Where `control` lies within its parent's client area.
RECT PlaceOf(HWND control) {
  RECT place;
  GetWindowRect(control, &place);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&place), 2);
  return place;
}

LOGFONTW FontOf(HWND control) {
  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), sizeof font, &font);
  return font;
}

bool SystemHas(const wchar_t* family) {
  LOGFONTW query{};
  query.lfCharSet = DEFAULT_CHARSET;
  wcscpy(query.lfFaceName, family);
  bool found = false;
  HDC screen = GetDC(nullptr);
  EnumFontFamiliesExW(
      screen, &query,
      [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM flag) -> int {
        *reinterpret_cast<bool*>(flag) = true;
        return 0;
      },
      reinterpret_cast<LPARAM>(&found), 0);
  ReleaseDC(nullptr, screen);
  return found;
}

// The text colour and the background brush's colour a container gives a child.
struct TChildColors {
  COLORREF Text;
  COLORREF Back;
};

TChildColors ColorsOf(HWND control, UINT message) {
  HDC dc = CreateCompatibleDC(nullptr);
  SetTextColor(dc, RGB(1, 2, 3));
  const auto brush = reinterpret_cast<HBRUSH>(SendMessageW(GetParent(control), message,
                                                           reinterpret_cast<WPARAM>(dc),
                                                           reinterpret_cast<LPARAM>(control)));
  LOGBRUSH info{};
  GetObjectW(brush, sizeof info, &info);
  const TChildColors colors{GetTextColor(dc), info.lbColor};
  DeleteDC(dc);
  return colors;
}

// A control's client area as it draws itself, one COLORREF per pixel, row by row.
struct TPicture {
  int Width = 0;
  int Height = 0;
  std::vector<COLORREF> Pixels;

  // How many pixels of `color` within `area`.
  int Count(const RECT& area, COLORREF color) const {
    int n = 0;
    for (int y = std::max<int>(area.top, 0); y < std::min<int>(area.bottom, Height); ++y)
      for (int x = std::max<int>(area.left, 0); x < std::min<int>(area.right, Width); ++x)
        if (Pixels[std::size_t(y * Width + x)] == color) ++n;
    return n;
  }
};

TPicture Draw(HWND control) {
  RECT area;
  GetClientRect(control, &area);
  TPicture picture{area.right, area.bottom, {}};
  void* bits = nullptr;
  HBITMAP bitmap = Make32BitBitmap(picture.Width, picture.Height, &bits);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ previous = SelectObject(dc, bitmap);
  SendMessageW(control, WM_PRINT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT | PRF_ERASEBKGND);
  GdiFlush();
  const auto* pixel = static_cast<const std::uint8_t*>(bits);
  for (int i = 0; i < picture.Width * picture.Height; ++i, pixel += 4)
    picture.Pixels.push_back(RGB(pixel[2], pixel[1], pixel[0]));
  SelectObject(dc, previous);
  DeleteDC(dc);
  DeleteObject(bitmap);
  return picture;
}

RECT ItemPlace(const TListBox& list, int index) {
  RECT item{};
  SendMessageW(Win32Handle(list), LB_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&item));
  return item;
}

// The message box or dialog that the thread `thread` shows, or null.
HWND ShownDialog(DWORD thread = GetCurrentThreadId()) {
  HWND found = nullptr;
  EnumThreadWindows(
      thread,
      [](HWND window, LPARAM result) -> BOOL {
        if (!IsWindowVisible(window) || ClassOf(window) != L"#32770") return TRUE;
        *reinterpret_cast<HWND*>(result) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Runs `action` on the dialog that the loop shows next, once it is on the screen.
void WhenDialogShows(std::function<void(HWND dialog)> action, int triesLeft = 500) {
  RunInLoop([action = std::move(action), triesLeft] {
    if (HWND dialog = ShownDialog()) {
      action(dialog);
    } else if (triesLeft > 0) {
      Sleep(5);
      WhenDialogShows(action, triesLeft - 1);
    } else {
      ADD_FAILURE() << "no dialog shown";
    }
  });
}

std::vector<HWND> Children(HWND parent, const wchar_t* windowClass) {
  struct TSearch {
    const wchar_t* Class;
    std::vector<HWND> Found;
  } search{windowClass, {}};
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM state) -> BOOL {
        auto& s = *reinterpret_cast<TSearch*>(state);
        if (_wcsicmp(ClassOf(child).c_str(), s.Class) == 0) s.Found.push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.Found;
}

TEST_F(Win32WindowTest, WindowLayout) {
  Service.AddInput({"Keys"});
  WriteSettings("[MIDITrigger]\nTypeIdx=7\n");  // a controller: the filter box is shown
  CreateForm();
  HWND window = Win32Handle(*Form);
  HWND panel = Win32Handle(*Form->Panel2);
  EXPECT_EQ(TextOf(window), L" Velora");
  RECT client;
  GetClientRect(window, &client);
  EXPECT_EQ(client.right, 197);
  EXPECT_EQ(client.bottom, 413);
  const auto style = GetWindowLongPtrW(window, GWL_STYLE);
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX),
            WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
  EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
  RECT outer;
  GetWindowRect(window, &outer);
  EXPECT_NEAR((outer.left + outer.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
  EXPECT_NEAR((outer.top + outer.bottom) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 1);
  for (WPARAM kind : {ICON_SMALL, ICON_BIG}) {
    ICONINFO icon{};
    ASSERT_TRUE(
        GetIconInfo(reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, kind, 0)), &icon));
    BITMAP color{};
    GetObjectW(icon.hbmColor, sizeof color, &color);
    EXPECT_EQ(color.bmWidth, GetSystemMetrics(kind == ICON_SMALL ? SM_CXSMICON : SM_CXICON));
    DeleteObject(icon.hbmColor);
    DeleteObject(icon.hbmMask);
  }
  // The form's own face is the system's button face; the panel fills it in navy.
  EXPECT_EQ(Form->Color(), clBtnFace);
  EXPECT_EQ(PlaceOf(panel).right, 197);
  EXPECT_EQ(PlaceOf(panel).bottom, 413);
  const TPicture panelPicture = Draw(panel);
  EXPECT_GT(panelPicture.Count({20, 390, 40, 400}, RGB(0, 0, 0x80)), 0);

  const std::tuple<TControl*, RECT, const wchar_t*, const wchar_t*> controls[] = {
      {Form->Label1, {7, 8, 88, 24}, L"Static", L"From <- Synth"},
      {Form->lbMidiIn, {7, 24, 186, 137}, L"ListBox", L""},
      {Form->Label2, {7, 142, 77, 158}, L"Static", L"To -> Synth "},
      {Form->lbMidiOut, {7, 158, 186, 271}, L"ListBox", L""},
      {Form->Label3, {11, 282, 142, 298}, L"Static", L"Change this to Key AT"},
      {Form->cbMidiMsg, {8, 305, 189, 326}, L"ComboBox", L"Continious Controller 7"},
      {Form->cbFilterChanAT, {12, 333, 189, 350}, L"Button", L"Filter Channel AT"},
      {Form->sbDonate, {44, 367, 142, 400}, L"VeloraSpeedButton", L""},
  };
  for (const auto& [control, place, windowClass, text] : controls) {
    HWND handle = Win32Handle(*control);
    EXPECT_EQ(GetParent(handle), panel) << ClassOf(handle);
    EXPECT_EQ(_wcsicmp(ClassOf(handle).c_str(), windowClass), 0) << ClassOf(handle);
    const RECT actual = PlaceOf(handle);
    EXPECT_TRUE(EqualRect(&actual, &place))
        << ClassOf(handle) << " at " << actual.left << "," << actual.top << " to " << actual.right
        << "," << actual.bottom;
    if (*text) {
      EXPECT_EQ(TextOf(handle), text);
    }
  }
  // Texts at their pixel heights, in MS Sans Serif where the system has it.
  const bool sansSerif = SystemHas(L"MS Sans Serif");
  const std::pair<TControl*, int> fonts[] = {{Form->Label1, 13},   {Form->Label2, 13},
                                             {Form->Label3, 13},   {Form->cbFilterChanAT, 13},
                                             {Form->lbMidiIn, 11}, {Form->cbMidiMsg, 11}};
  for (const auto& [control, height] : fonts) {
    const LOGFONTW font = FontOf(Win32Handle(*control));
    EXPECT_EQ(font.lfHeight, -height) << ClassOf(Win32Handle(*control));
    if (sansSerif) {
      EXPECT_STREQ(font.lfFaceName, L"MS Sans Serif");
    }
  }
  // Yellow captions on the panel's navy; the lists' own background.
  for (TControl* control : {Form->Label1, Form->Label2, Form->Label3}) {
    const TChildColors colors = ColorsOf(Win32Handle(*control), WM_CTLCOLORSTATIC);
    EXPECT_EQ(colors.Text, RGB(0xFF, 0xFF, 0));
    EXPECT_EQ(colors.Back, RGB(0, 0, 0x80));
  }
  for (UINT message : {WM_CTLCOLORSTATIC, WM_CTLCOLORBTN}) {
    const TChildColors colors = ColorsOf(Win32Handle(*Form->cbFilterChanAT), message);
    EXPECT_EQ(colors.Text, RGB(0xFF, 0xFF, 0));
    EXPECT_EQ(colors.Back, RGB(0, 0, 0x80));
  }
  EXPECT_EQ(ColorsOf(Win32Handle(*Form->lbMidiIn), WM_CTLCOLORLISTBOX).Back,
            GetSysColor(COLOR_WINDOW));

  HWND combo = Win32Handle(*Form->cbMidiMsg);
  EXPECT_EQ(GetWindowLongPtrW(combo, GWL_STYLE) & 3, CBS_DROPDOWN);
  EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 129);

  // Tab goes through the lists, the combo box and the check boxes, and round again; the
  // picture button and the labels are never on the way.
  Form->lbMidiIn->SetFocus();
  ASSERT_EQ(GetFocus(), Win32Handle(*Form->lbMidiIn));
  TWinControl* const order[] = {Form->lbMidiOut, Form->cbMidiMsg, Form->cbFilterChanAT,
                                Form->cbAllNotes, Form->lbMidiIn};
  TWinControl* current = Form->lbMidiIn;
  for (TWinControl* next : order) {
    PressKey(*current, keyTab);
    EXPECT_TRUE(next->Focused()) << ClassOf(Win32Handle(*next));
    current = next;
  }
}

// The picture is drawn centred on the panel's colour; clicking it leaves the focus alone.
TEST_F(Win32WindowTest, DonatePictureOnTheFlatButton) {
  Service.AddInput({"Keys"});
  CreateForm();
  SetShellOpenHandler([](const std::string&, TForm*) { return true; });
  HWND button = Win32Handle(*Form->sbDonate);
  const TPicture picture = Draw(button);
  const COLORREF navy = RGB(0, 0, 0x80);
  EXPECT_EQ(picture.Count({0, 0, 2, 2}, navy), 4);
  int orange = 0;
  for (COLORREF pixel : picture.Pixels)
    if (GetRValue(pixel) > 200 && GetGValue(pixel) > 80 && GetGValue(pixel) < 200 &&
        GetBValue(pixel) < 80)
      ++orange;
  EXPECT_GT(orange, 93 * 27 / 3);
  EXPECT_EQ(GetWindowLongPtrW(button, GWL_STYLE) & WS_TABSTOP, 0);

  Form->lbMidiIn->SetFocus();
  ClickButton(*Form->sbDonate);
  EXPECT_TRUE(Form->lbMidiIn->Focused());
  SetShellOpenHandler({});
}

// Dimmed items are grey, selected or not; the others navy, white on the highlight when selected.
TEST_F(Win32WindowTest, DimmedItemsAreDrawnGrey) {
  Service.AddInput({"Keys"});
  Service.AddInput({"Pads"});
  CreateForm();
  TListBox& list = *Form->lbMidiIn;
  list.SetItemDimmed(1, true);
  const COLORREF navy = RGB(0, 0, 0x80);
  const COLORREF grey = GetSysColor(COLOR_GRAYTEXT);
  list.SetItemIndex(0);
  TPicture picture = Draw(Win32Handle(list));
  EXPECT_GT(picture.Count(ItemPlace(list, 0), GetSysColor(COLOR_HIGHLIGHTTEXT)), 0);
  EXPECT_GT(picture.Count(ItemPlace(list, 1), grey), 0);
  EXPECT_EQ(picture.Count(ItemPlace(list, 1), navy), 0);
  EXPECT_GT(picture.Count(ItemPlace(list, 2), navy), 0);

  list.SetItemIndex(1);
  picture = Draw(Win32Handle(list));
  EXPECT_GT(picture.Count(ItemPlace(list, 0), navy), 0);
  EXPECT_GT(picture.Count(ItemPlace(list, 1), grey), 0);
  EXPECT_EQ(picture.Count(ItemPlace(list, 1), GetSysColor(COLOR_HIGHLIGHT)), 0);

  list.SetItemDimmed(1, false);
  list.SetItemIndex(2);
  picture = Draw(Win32Handle(list));
  EXPECT_GT(picture.Count(ItemPlace(list, 1), navy), 0);
  EXPECT_EQ(picture.Count(ItemPlace(list, 1), grey), 0);
}

// Names are UTF-8 inside and UTF-16 on the screen; letter case is compared as the user's
// language has it.
TEST_F(Win32WindowTest, NonAsciiNamesCrossTheBoundary) {
  Service.AddInput({"M\xC3\xBCsik Keys"});
  WriteSettings("[MidiDevices]\nInput=M\xC3\x9CSIK KEYS\n");
  CreateForm();
  EXPECT_EQ(Form->lbMidiIn->ItemIndex(), 0);
  EXPECT_EQ(Form->MidiSynthToPC->State(), misOpen);
  wchar_t shown[64] = L"";
  SendMessageW(Win32Handle(*Form->lbMidiIn), LB_GETTEXT, 0, reinterpret_cast<LPARAM>(shown));
  EXPECT_STREQ(shown, L"M\u00fcsik Keys");
  EXPECT_EQ(Setting("MidiDevices", "Input"), "M\xC3\xBCsik Keys");

  TypeText(*Form->cbMidiMsg, "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(Form->cbMidiMsg->Text(), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(ShownText(*Form->cbMidiMsg), "\xC3\xA9t\xC3\xA9");
}

struct TDialogCase {
  TMsgDlgButtons Buttons;
  const wchar_t* Press;  // null: closed with the close box
  int ButtonCount;
  int Result;
};

// The system's message box where it has the row of buttons, a dialog of our own where not;
// each button gives its own result, and closing otherwise gives mrCancel.
TEST_F(Win32WindowTest, MessageDialogButtonsAndResults) {
  SetMessageDialogDisplay({});
  const TDialogCase cases[] = {
      {{mbYesToAll, mbAll, mbNo}, L"&All", 3, mrAll},
      {{mbYesToAll, mbAll, mbNo}, L"Yes to &All", 3, mrYesToAll},
      {{mbHelp, mbClose}, nullptr, 2, mrCancel},
      {{mbOK}, L"OK", 1, mrOk},
      {{mbYes, mbNo}, L"&No", 2, mrNo},
      {{mbYes, mbNo, mbCancel}, nullptr, 3, mrCancel},
  };
  for (const auto& c : cases) {
    int buttons = 0;
    std::wstring caption, texts;
    WhenDialogShows([&](HWND box) {
      caption = TextOf(box);
      for (HWND text : Children(box, L"Static")) texts += TextOf(text);
      const auto found = Children(box, L"Button");
      buttons = int(found.size());
      if (!c.Press) {
        PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0);
        return;
      }
      for (HWND button : found)
        if (TextOf(button) == c.Press) PostMessageW(button, BM_CLICK, 0, 0);
    });
    EXPECT_EQ(MessageDlg("Replace?", mtConfirmation, c.Buttons, 0), c.Result)
        << (c.Press ? Utf8(c.Press) : "closed");
    EXPECT_EQ(buttons, c.ButtonCount);
    EXPECT_EQ(caption, L"Confirmation");
    EXPECT_NE(texts.find(L"Replace?"), std::wstring::npos);
  }
}

TEST_F(Win32WindowTest, StandardErrorDisplayIsTheSystemsErrorBox) {
  App->SetErrorDisplay({});
  std::wstring caption, texts;
  bool errorIcon = false;
  WhenDialogShows([&](HWND box) {
    caption = TextOf(box);
    for (HWND text : Children(box, L"Static")) {
      texts += TextOf(text);
      const auto icon = reinterpret_cast<HICON>(SendMessageW(text, STM_GETICON, 0, 0));
      if (icon && icon == LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_ERROR)))
        errorIcon = true;
    }
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  App->ShowException(Exception("The synth went away"));
  EXPECT_EQ(caption, L"Velora");
  EXPECT_NE(texts.find(L"The synth went away"), std::wstring::npos);
  EXPECT_TRUE(errorIcon);
}

// The main form as the program makes it (Application->CreateForm), on the suite's settings file.
class TTestMainForm : public TfMain {
 public:
  TTestMainForm() : TfMain(IniPath) {}
  static inline std::string IniPath;
};

class SessionEnd : public Win32WindowTest {
 protected:
  void SetUp() override {
    Win32WindowTest::SetUp();
    Service.AddInput({"Keys"});
    WriteSettings("[MidiDevices]\nInput=Keys\n");
    TTestMainForm::IniPath = IniPath;
    TTestMainForm* form = nullptr;
    App->CreateForm(form);
    ASSERT_EQ(form->MidiSynthToPC->State(), misOpen);
    // Someone else changed the file meanwhile; FormDestroy writes the device name again.
    TIniFile(IniPath).WriteString("MidiDevices", "Input", "Other");
  }

  // The system's side: another thread sends what log-off sends.
  void EndTheSession(LRESULT& answer, std::string& writtenWhenAnswered) {
    HWND application = Win32ApplicationWindow();
    answer = SendMessageW(application, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    SendMessageW(application, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    // From here on the system may end the process at any moment.
    writtenWhenAnswered = Setting("MidiDevices", "Input");
  }

  std::thread System;
};

TEST_F(SessionEnd, DestroysTheFormsOnceBeforeItAnswers) {
  LRESULT answer = 0;
  std::string written;
  RunInLoop([&] { System = std::thread([&] { EndTheSession(answer, written); }); });
  App->Run();
  System.join();
  EXPECT_EQ(answer, TRUE);
  EXPECT_EQ(written, "Keys");
  EXPECT_EQ(App->MainForm(), nullptr);
  EXPECT_EQ(Service.OpenInputs(), 0u);
  EXPECT_TRUE(App->Terminated());
  // Once: the application's own end leaves the file alone.
  TIniFile(IniPath).WriteString("MidiDevices", "Input", "Later");
  App.reset();
  EXPECT_EQ(Setting("MidiDevices", "Input"), "Later");
}

// With a modal box open the code below it would go on with destroyed controls: the forms stay
// until the program's own end, which the session's end asks for.
TEST_F(SessionEnd, DuringAModalBoxLeavesTheFormsToTheProgramsEnd) {
  SetMessageDialogDisplay({});
  LRESULT answer = 0;
  std::string written;
  const DWORD mainThread = GetCurrentThreadId();
  RunInLoop([&] {
    RunInLoop([&] {
      System = std::thread([&] {
        EndTheSession(answer, written);
        HWND box = nullptr;
        for (int i = 0; i < 1000 && !box; ++i, Sleep(5)) box = ShownDialog(mainThread);
        PostMessageW(box, WM_COMMAND, IDOK, 0);
      });
    });
    MessageDlg("Still here", mtInformation, {mbOK}, 0);
  });
  App->Run();
  System.join();
  EXPECT_EQ(answer, TRUE);
  EXPECT_EQ(written, "Other");
  ASSERT_NE(App->MainForm(), nullptr);
  EXPECT_TRUE(App->Terminated());
  App.reset();
  EXPECT_EQ(Setting("MidiDevices", "Input"), "Keys");
}

}  // namespace
}  // namespace velora

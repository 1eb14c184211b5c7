// The WinMM service as Windows (or Wine) answers on a machine without MIDI devices: no devices,
// device 0 refused, the mapper's answer, a text for every code the service can return, and word
// of devices that come and go passed on to the window that asked.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "midi/MidiIn.h"
#include "midi/MidiOut.h"
#include "platform/MessageWindow.h"
#include "platform/winmm/WinMmService.h"

// After the system's own headers, which it needs.
#include <dbt.h>

namespace velora {
namespace {

// Wine's ntdll exports wine_get_version; Windows' does not.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

class WinMm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (service.midiInGetNumDevs() != 0 || service.midiOutGetNumDevs() != 0)
      GTEST_SKIP() << "this machine has MIDI devices";
  }
  TWinMmMidiService service;
};

TEST_F(WinMm, DeviceZeroIsRefusedWithBadDeviceId) {
  MIDIINCAPS in;
  MIDIOUTCAPS out;
  HMIDIIN inHandle = nullptr;
  HMIDIOUT outHandle = nullptr;
  const struct {
    const char* Call;
    MMRESULT Result;
  } cases[] = {
      {"midiInGetDevCapsA", service.midiInGetDevCapsA(0, &in, MIDIINCAPS_SIZE)},
      {"midiOutGetDevCapsA", service.midiOutGetDevCapsA(0, &out, MIDIOUTCAPS_SIZE)},
      {"midiInOpen", service.midiInOpen(&inHandle, 0, nullptr, 0, CALLBACK_FUNCTION)},
      {"midiOutOpen", service.midiOutOpen(&outHandle, 0, nullptr, 0, CALLBACK_FUNCTION)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Result, MMSYSERR_BADDEVICEID) << c.Call;
}

TEST_F(WinMm, CapabilityRecordsOfAnotherSizeAreRefused) {
  MIDIINCAPS in;
  MIDIOUTCAPS out;
  EXPECT_EQ(service.midiInGetDevCapsA(0, &in, MIDIINCAPS_SIZE + 1), MMSYSERR_INVALPARAM);
  EXPECT_EQ(service.midiOutGetDevCapsA(0, &out, MIDIOUTCAPS_SIZE - 1), MMSYSERR_INVALPARAM);
  EXPECT_EQ(service.midiOutGetDevCapsA(0, nullptr, MIDIOUTCAPS_SIZE), MMSYSERR_INVALPARAM);
}

TEST_F(WinMm, TheMapperAnswersWithItsRecordOrACodeWithAText) {
  MIDIOUTCAPS caps;
  const MMRESULT capsResult = service.midiOutGetDevCapsA(MIDI_MAPPER, &caps, MIDIOUTCAPS_SIZE);
  HMIDIOUT handle = nullptr;
  const MMRESULT openResult = service.midiOutOpen(&handle, MIDI_MAPPER, nullptr, 0, 0);
  if (openResult == MMSYSERR_NOERROR) service.midiOutClose(handle);
  if (UnderWine()) {
    // Wine's mapper has nothing to map to: no record, and opening finds the setup unusable.
    EXPECT_EQ(capsResult, MMSYSERR_BADDEVICEID);
    EXPECT_EQ(openResult, MIDIERR_INVALIDSETUP);
  }
  if (capsResult == MMSYSERR_NOERROR) {
    EXPECT_EQ(caps.wTechnology, MOD_MAPPER);
    EXPECT_FALSE(caps.szPname.empty());
  }
  char text[128];
  for (MMRESULT r : {capsResult, openResult}) {
    if (r != MMSYSERR_NOERROR) {
      EXPECT_EQ(service.midiOutGetErrorTextA(r, text, sizeof text), 0u);
    }
  }
}

TEST_F(WinMm, ClosedOrNoHandlesAreInvalid) {
  EXPECT_EQ(service.midiInClose(nullptr), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(service.midiInStart(nullptr), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(service.midiInReset(nullptr), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(service.midiOutClose(nullptr), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(service.midiOutShortMsg(nullptr, 0x90), MMSYSERR_INVALHANDLE);
}

// Every code of the interface has a text from both directions: the system's where it has one,
// else ours; a code unknown to both is refused; a short buffer gets the text cut to fit.
TEST(WinMmTexts, EveryCodeHasAText) {
  TWinMmMidiService service;
  std::vector<MMRESULT> codes;
  for (MMRESULT c = 0; c <= 12; ++c) codes.push_back(c);
  for (MMRESULT c : {20u, 21u}) codes.push_back(c);
  for (MMRESULT c = 64; c <= 71; ++c) codes.push_back(c);
  for (MMRESULT code : codes) {
    char in[128] = "", out[128] = "", system[128] = "";
    ASSERT_EQ(service.midiInGetErrorTextA(code, in, sizeof in), 0u) << code;
    ASSERT_EQ(service.midiOutGetErrorTextA(code, out, sizeof out), 0u) << code;
    EXPECT_GT(std::strlen(in), 0u) << code;
    EXPECT_STREQ(in, out) << code;
    if (::midiOutGetErrorTextA(code, system, sizeof system) == MMSYSERR_NOERROR) {
      EXPECT_STREQ(out, system) << code;
    } else {
      EXPECT_STREQ(out, MidiResultText(code)) << code;
    }
  }
  char text[128];
  EXPECT_EQ(service.midiOutGetErrorTextA(1000, text, sizeof text), MMSYSERR_BADERRNUM);
  EXPECT_EQ(service.midiInGetErrorTextA(1000, text, sizeof text), MMSYSERR_BADERRNUM);
  char small[8];
  ASSERT_EQ(service.midiOutGetErrorTextA(MMSYSERR_BADDEVICEID, small, sizeof small), 0u);
  EXPECT_LT(std::strlen(small), sizeof small);
}

// The components on the service: no devices to count, and a device number that the service
// refuses raises the component's error.
TEST_F(WinMm, ComponentsSeeNoDevices) {
  TMidiServiceScope scope(service);
  TMidiInput input(nullptr);
  TMidiOutput output(nullptr);
  EXPECT_EQ(input.DeviceCount(), 0u);
  EXPECT_EQ(output.DeviceCount(), 0u);
  EXPECT_THROW(input.SetDeviceID(0), EMidiInputError);
  EXPECT_THROW(output.SetDeviceID(0), EMidiOutputError);
}

// The service's device watch window, of this thread.
HWND DeviceWatchWindow() {
  HWND found = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM result) -> BOOL {
        wchar_t name[64] = L"";
        GetClassNameW(window, name, 64);
        if (lstrcmpW(name, DeviceWatchClass) != 0) return TRUE;
        *reinterpret_cast<HWND*>(result) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The system's notice of a device that came or went reaches the window that asked, at once and
// twice more soon after (winmm may see the change later); other notices, or any once the window
// is taken back, post nothing.
TEST(WinMmDeviceChanges, NoticesArePostedToTheWindowThatAsked) {
  TWinMmMidiService service;
  constexpr UINT changed = WM_USER + 9;
  int posts = 0;
  HWND window = AllocateHWnd([&](TMessage& message) {
    if (message.Msg == changed) ++posts;
  });
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(service.SetDeviceChangeWindow(reinterpret_cast<std::uintptr_t>(window), changed));
  HWND watch = DeviceWatchWindow();
  ASSERT_NE(watch, nullptr);

  SendMessageW(watch, WM_DEVICECHANGE, DBT_CONFIGCHANGED, 0);
  ProcessMessages();
  EXPECT_EQ(posts, 0);
  for (WPARAM notice : {DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE, DBT_DEVNODES_CHANGED}) {
    posts = 0;
    SendMessageW(watch, WM_DEVICECHANGE, notice, 0);
    ProcessMessages();
    EXPECT_EQ(posts, 1) << notice;
  }
  // The two later posts, after the last notice.
  for (int i = 0; i < 500 && posts < 3; ++i) {
    WaitMessage(10);
    ProcessMessages();
  }
  EXPECT_EQ(posts, 3);

  ASSERT_TRUE(service.SetDeviceChangeWindow(0, 0));
  posts = 0;
  SendMessageW(watch, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
  WaitMessage(700);
  ProcessMessages();
  EXPECT_EQ(posts, 0);
  DeallocateHWnd(window);
}

}  // namespace
}  // namespace velora

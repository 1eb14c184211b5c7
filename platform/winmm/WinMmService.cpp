/*
 * Implements the MIDI service on winmm's wide-character functions, turning the service's stable
 * device numbers into winmm's current ones before each open, volume call or driver message. Each
 * count, and each number not yet known, rereads winmm's whole list through RefreshDevices. That
 * pass updates the two device tables and files capability records by stable number in FInputCaps
 * and FOutputCaps. Calls that take a handle pass straight through. SetDeviceChangeWindow creates a
 * hidden watch window; its procedure finds the service through the window's user data and posts
 * the caller's message when devices change, repeated by a timer.
 */
#include "platform/winmm/WinMmService.h"

#include <dbt.h>

#include <algorithm>

#include "platform/win32/WinText.h"

namespace velora {

namespace {

// Volume and driver messages address a device by number where winmm expects a handle.
HMIDIOUT DeviceAsHandle(UINT index) {
  // Widens through uintptr_t so the device number becomes the pointer's value itself: index 2
  // becomes handle value 2.
  return reinterpret_cast<HMIDIOUT>(static_cast<std::uintptr_t>(index));
}

// The driver calls this very routine on its own thread: winmm's MidiInProc and MidiOutProc
// take the same five pointer-sized or 32-bit arguments.
DWORD_PTR AsCallback(MidiCallback callback) {
  return reinterpret_cast<DWORD_PTR>(callback);
}

std::string NameOf(const WCHAR* name, std::size_t capacity) {
  // wcsnlen stops at the capacity, so a name that fills the whole buffer without a terminator is
  // still read only within the buffer.
  return Utf8(std::wstring_view(name, wcsnlen(name, capacity)));
}

// Copied field by field because our record holds the product name as UTF-8 text rather than the
// system's fixed wide buffer.
MIDIINCAPS FromSystem(const MIDIINCAPSW& raw) {
  MIDIINCAPS caps;
  caps.wMid = raw.wMid;
  caps.wPid = raw.wPid;
  caps.vDriverVersion = raw.vDriverVersion;
  caps.szPname = NameOf(raw.szPname, MAXPNAMELEN);
  caps.dwSupport = raw.dwSupport;
  return caps;
}

MIDIOUTCAPS FromSystem(const MIDIOUTCAPSW& raw) {
  MIDIOUTCAPS caps;
  caps.wMid = raw.wMid;
  caps.wPid = raw.wPid;
  caps.vDriverVersion = raw.vDriverVersion;
  caps.szPname = NameOf(raw.szPname, MAXPNAMELEN);
  caps.wTechnology = raw.wTechnology;
  caps.wVoices = raw.wVoices;
  caps.wNotes = raw.wNotes;
  caps.wChannelMask = raw.wChannelMask;
  caps.dwSupport = raw.dwSupport;
  return caps;
}

// The system's text in UTF-8, cut to fit without splitting a character; for a code that the
// system has no text for (some versions lack a few of the newer ones) our own wording, so
// that every code the service can return has a text.
template <typename SystemText>
MMRESULT ErrorText(SystemText systemText, MMRESULT code, char* text, std::uint32_t size) {
  // Rejects a null or zero-sized buffer before asking the system, since the copy below always
  // writes a terminator at text[length].
  if (!text || size == 0) return MMSYSERR_INVALPARAM;
  WCHAR wide[MAXERRORLENGTH] = L"";
  const MMRESULT r = systemText(code, wide, MAXERRORLENGTH);
  // Our own wording is used only for a code the system calls unknown and MidiResultText has a text
  // for; any other failure of the system is returned as it is.
  if (r == MMSYSERR_BADERRNUM && MidiResultText(code)) return CopyMidiResultText(code, text, size);
  if (r != MMSYSERR_NOERROR) return r;
  const std::string utf8 = NameOf(wide, MAXERRORLENGTH);
  // Leaves room for the terminator: with size 1 the length is 0 and the caller gets an empty
  // string.
  std::size_t length = std::min<std::size_t>(utf8.size(), size - 1);
  while (length > 0 && length < utf8.size() && (utf8[length] & 0xC0) == 0x80) --length;
  std::copy_n(utf8.data(), length, text);
  text[length] = '\0';
  return MMSYSERR_NOERROR;
}

LRESULT CALLBACK DeviceWatchProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The user data is set only after CreateWindowExW returns, so messages during creation find null
  // and go to the default procedure.
  auto* service = reinterpret_cast<TWinMmMidiService*>(GetWindowLongPtrW(wnd, GWLP_USERDATA));
  if (!service) return DefWindowProcW(wnd, msg, wParam, lParam);
  return service->DeviceWatchMessage(wnd, msg, wParam, lParam);
}

// The watch window's only timer, used for the repeated posts after a change.
constexpr UINT_PTR RepeatTimer = 1;

}  // namespace

TWinMmMidiService::~TWinMmMidiService() {
  // Unregisters the notification and stops the timer before the window goes; with window 0 nothing
  // new is created.
  SetDeviceChangeWindow(0, 0);
  if (FWatch) DestroyWindow(FWatch);
}

// --- Stable numbers

namespace {

// Reads winmm's list now and files each device under its stable number; false when the list
// changed while it was read (the next count sees it whole).
template <typename TRaw, typename TCaps, typename TCount, typename TGetCaps>
bool RefreshDevices(TCount count, TGetCaps getCaps, TDeviceTable& table, std::vector<TCaps>& caps) {
  // The table is updated only after every record has been read, so a failed read leaves both table
  // and records as they were.
  const UINT devices = count();
  std::vector<TCaps> now;
  std::vector<std::string> names;
  for (UINT i = 0; i < devices; ++i) {
    TRaw raw{};
    if (getCaps(i, &raw, sizeof raw) != MMSYSERR_NOERROR) return false;
    now.push_back(FromSystem(raw));
    names.push_back(now.back().szPname);
  }
  const std::vector<std::uint32_t> ids = table.Update(names);
  // Grows the records to cover every number seen; records of devices now away are not overwritten
  // and keep their last reading.
  caps.resize(table.Count());
  for (std::size_t i = 0; i < ids.size(); ++i) caps[ids[i]] = std::move(now[i]);
  return true;
}

}  // namespace

bool TWinMmMidiService::RefreshInputs() {
  // Qualified with :: so the call reaches winmm's function, not this class's member of the same
  // name.
  return RefreshDevices<MIDIINCAPSW>(::midiInGetNumDevs, ::midiInGetDevCapsW, FInputs, FInputCaps);
}

bool TWinMmMidiService::RefreshOutputs() {
  return RefreshDevices<MIDIOUTCAPSW>(::midiOutGetNumDevs, ::midiOutGetDevCapsW, FOutputs,
                                      FOutputCaps);
}

// MIDI_MAPPER passes through untranslated; any other number first rereads the list, so the index
// returned is the one valid now.
MMRESULT TWinMmMidiService::InputIndex(std::uint32_t id, UINT& index) {
  if (id == MIDI_MAPPER) {
    index = MIDI_MAPPER;
    return MMSYSERR_NOERROR;
  }
  // The refresh result is not checked: on failure the last table is used.
  RefreshInputs();
  // A number never seen gives MMSYSERR_BADDEVICEID; one seen but now away gives MIDIERR_NODEVICE.
  if (id >= FInputs.Count()) return MMSYSERR_BADDEVICEID;
  if (!FInputs.Present(id)) return MIDIERR_NODEVICE;
  index = static_cast<UINT>(FInputs.SystemIndex(id));
  return MMSYSERR_NOERROR;
}

MMRESULT TWinMmMidiService::OutputIndex(std::uint32_t id, UINT& index) {
  if (id == MIDI_MAPPER) {
    index = MIDI_MAPPER;
    return MMSYSERR_NOERROR;
  }
  RefreshOutputs();
  if (id >= FOutputs.Count()) return MMSYSERR_BADDEVICEID;
  if (!FOutputs.Present(id)) return MIDIERR_NODEVICE;
  index = static_cast<UINT>(FOutputs.SystemIndex(id));
  return MMSYSERR_NOERROR;
}

// --- Input

std::uint32_t TWinMmMidiService::midiInGetNumDevs() {
  RefreshInputs();
  // The count includes devices that are away, so numbers 0 to count-1 stay valid for the whole
  // run.
  return FInputs.Count();
}

MMRESULT TWinMmMidiService::midiInGetDevCapsA(std::uint32_t id, MIDIINCAPS* caps,
                                              std::uint32_t size) {
  // Only our record's exact size is accepted.
  if (!caps || size != MIDIINCAPS_SIZE) return MMSYSERR_INVALPARAM;
  if (id == MIDI_MAPPER) {
    // The mapper has no table entry, so its record is read from the system on each call.
    MIDIINCAPSW raw{};
    const MMRESULT r = ::midiInGetDevCapsW(MIDI_MAPPER, &raw, sizeof raw);
    if (r == MMSYSERR_NOERROR) *caps = FromSystem(raw);
    return r;
  }
  // Rereads only for a number beyond the table, so a known number answers from its last record,
  // even for a device now away.
  if (id >= FInputs.Count()) RefreshInputs();
  if (id >= FInputs.Count()) return MMSYSERR_BADDEVICEID;
  *caps = FInputCaps[id];
  return MMSYSERR_NOERROR;
}

MMRESULT TWinMmMidiService::midiInGetErrorTextA(MMRESULT code, char* text, std::uint32_t size) {
  return ErrorText(::midiInGetErrorTextW, code, text, size);
}

MMRESULT TWinMmMidiService::midiInOpen(HMIDIIN* handle, std::uint32_t id, MidiCallback callback,
                                       std::uintptr_t instance, std::uint32_t flags) {
  UINT index = 0;
  // On a translation failure the caller's handle is cleared, if one was given, before the code is
  // returned.
  if (const MMRESULT r = InputIndex(id, index)) {
    if (handle) *handle = nullptr;
    return r;
  }
  return ::midiInOpen(handle, index, AsCallback(callback), instance, flags);
}

// Handle-based calls need no number translation and go to winmm unchanged.
MMRESULT TWinMmMidiService::midiInClose(HMIDIIN handle) {
  return ::midiInClose(handle);
}
MMRESULT TWinMmMidiService::midiInStart(HMIDIIN handle) {
  return ::midiInStart(handle);
}
MMRESULT TWinMmMidiService::midiInStop(HMIDIIN handle) {
  return ::midiInStop(handle);
}
MMRESULT TWinMmMidiService::midiInReset(HMIDIIN handle) {
  return ::midiInReset(handle);
}
MMRESULT TWinMmMidiService::midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header,
                                                std::uint32_t size) {
  return ::midiInPrepareHeader(handle, header, size);
}
MMRESULT TWinMmMidiService::midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header,
                                                  std::uint32_t size) {
  return ::midiInUnprepareHeader(handle, header, size);
}
MMRESULT TWinMmMidiService::midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, std::uint32_t size) {
  return ::midiInAddBuffer(handle, header, size);
}

// --- Output

std::uint32_t TWinMmMidiService::midiOutGetNumDevs() {
  RefreshOutputs();
  return FOutputs.Count();
}

MMRESULT TWinMmMidiService::midiOutGetDevCapsA(std::uint32_t id, MIDIOUTCAPS* caps,
                                               std::uint32_t size) {
  if (!caps || size != MIDIOUTCAPS_SIZE) return MMSYSERR_INVALPARAM;
  if (id == MIDI_MAPPER) {
    MIDIOUTCAPSW raw{};
    const MMRESULT r = ::midiOutGetDevCapsW(MIDI_MAPPER, &raw, sizeof raw);
    if (r == MMSYSERR_NOERROR) *caps = FromSystem(raw);
    return r;
  }
  if (id >= FOutputs.Count()) RefreshOutputs();
  if (id >= FOutputs.Count()) return MMSYSERR_BADDEVICEID;
  *caps = FOutputCaps[id];
  return MMSYSERR_NOERROR;
}

MMRESULT TWinMmMidiService::midiOutGetErrorTextA(MMRESULT code, char* text, std::uint32_t size) {
  return ErrorText(::midiOutGetErrorTextW, code, text, size);
}

MMRESULT TWinMmMidiService::midiOutOpen(HMIDIOUT* handle, std::uint32_t id, MidiCallback callback,
                                        std::uintptr_t instance, std::uint32_t flags) {
  UINT index = 0;
  if (const MMRESULT r = OutputIndex(id, index)) {
    if (handle) *handle = nullptr;
    return r;
  }
  return ::midiOutOpen(handle, index, AsCallback(callback), instance, flags);
}

MMRESULT TWinMmMidiService::midiOutClose(HMIDIOUT handle) {
  return ::midiOutClose(handle);
}
MMRESULT TWinMmMidiService::midiOutShortMsg(HMIDIOUT handle, std::uint32_t msg) {
  return ::midiOutShortMsg(handle, msg);
}
MMRESULT TWinMmMidiService::midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header,
                                                 std::uint32_t size) {
  return ::midiOutPrepareHeader(handle, header, size);
}
MMRESULT TWinMmMidiService::midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header,
                                                   std::uint32_t size) {
  return ::midiOutUnprepareHeader(handle, header, size);
}
MMRESULT TWinMmMidiService::midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, std::uint32_t size) {
  return ::midiOutLongMsg(handle, header, size);
}

MMRESULT TWinMmMidiService::midiOutGetVolume(std::uint32_t id, std::uint32_t* volume) {
  // The out pointer is checked first, so a null pointer fails before the list is reread.
  if (!volume) return MMSYSERR_INVALPARAM;
  UINT index = 0;
  if (const MMRESULT r = OutputIndex(id, index)) return r;
  DWORD raw = 0;
  // Reads into a DWORD and copies only on success, so *volume is left unchanged on failure.
  const MMRESULT r = ::midiOutGetVolume(DeviceAsHandle(index), &raw);
  if (r == MMSYSERR_NOERROR) *volume = raw;
  return r;
}
MMRESULT TWinMmMidiService::midiOutSetVolume(std::uint32_t id, std::uint32_t volume) {
  UINT index = 0;
  if (const MMRESULT r = OutputIndex(id, index)) return r;
  return ::midiOutSetVolume(DeviceAsHandle(index), volume);
}
MMRESULT TWinMmMidiService::midiOutCachePatches(HMIDIOUT handle, std::uint32_t bank,
                                                std::uint16_t* patches, std::uint32_t flags) {
  return ::midiOutCachePatches(handle, bank, patches, flags);
}
MMRESULT TWinMmMidiService::midiOutCacheDrumPatches(HMIDIOUT handle, std::uint32_t patch,
                                                    std::uint16_t* keys, std::uint32_t flags) {
  return ::midiOutCacheDrumPatches(handle, patch, keys, flags);
}
MMRESULT TWinMmMidiService::midiOutMessage(std::uint32_t id, std::uint32_t msg,
                                           std::uintptr_t param1, std::uintptr_t param2) {
  UINT index = 0;
  // A message to a device that is away fails here with MIDIERR_NODEVICE and never reaches winmm.
  if (const MMRESULT r = OutputIndex(id, index)) return r;
  return ::midiOutMessage(DeviceAsHandle(index), msg, param1, param2);
}

// --- Devices that come and go

bool TWinMmMidiService::SetDeviceChangeWindow(std::uintptr_t window, std::uint32_t msg) {
  // Each call first undoes the previous registration and pending repeats, so a second call
  // replaces the target and window 0 switches posting off.
  if (FNotification) {
    UnregisterDeviceNotification(FNotification);
    FNotification = nullptr;
  }
  if (FWatch) KillTimer(FWatch, RepeatTimer);
  FRepeats = 0;
  FChangeWindow = reinterpret_cast<HWND>(window);
  FChangeMessage = msg;
  // A null window stops here, leaving any watch window in place for a later call.
  if (!FChangeWindow) return true;

  if (!FWatch) {
    // The class is registered once per process; if that fails, every later call returns false
    // without trying again.
    static const bool registered = [] {
      WNDCLASSW watch{};
      watch.lpfnWndProc = DeviceWatchProc;
      watch.hInstance = GetModuleHandleW(nullptr);
      watch.lpszClassName = DeviceWatchClass;
      return RegisterClassW(&watch) != 0;
    }();
    // Top-level, never shown: the broadcast of changed device nodes reaches no message-only
    // window.
    if (registered)
      FWatch = CreateWindowExW(WS_EX_TOOLWINDOW, DeviceWatchClass, L"", WS_POPUP, 0, 0, 0, 0,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!FWatch) return false;
    // Links the window to this service for DeviceWatchProc; the destructor destroys the window, so
    // the link does not outlive the service.
    SetWindowLongPtrW(FWatch, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  // Every device interface: a MIDI device brings interfaces of several classes, and which
  // ones winmm lists them by differs between drivers.
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  // The handle is kept so the next call or the destructor can unregister it.
  FNotification = RegisterDeviceNotificationW(
      FWatch, &filter, DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
  return FNotification != nullptr;
}

void TWinMmMidiService::PostDeviceChange() {
  // Posted rather than sent, with both parameters zero, so the target handles it later from its
  // own queue.
  if (FChangeWindow) PostMessageW(FChangeWindow, FChangeMessage, 0, 0);
}

LRESULT TWinMmMidiService::DeviceWatchMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_DEVICECHANGE:
      // Arrival, completed removal and the node broadcast each post once now and restart the
      // repeat series; other device events are only answered.
      if (FChangeWindow && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE ||
                            wParam == DBT_DEVNODES_CHANGED)) {
        PostDeviceChange();
        // Two more posts follow: the first after 500 ms, then the timer is reset to 1500 ms,
        // giving posts at about 0.5 s and 2 s. A new change restarts the series.
        FRepeats = 2;
        SetTimer(wnd, RepeatTimer, 500, nullptr);
      }
      // Every WM_DEVICECHANGE, requests included, is answered TRUE without the default procedure.
      return TRUE;
    case WM_TIMER:
      // A timer of another id falls through to the default procedure.
      if (wParam != RepeatTimer) break;
      PostDeviceChange();
      if (--FRepeats > 0)
        SetTimer(wnd, RepeatTimer, 1500, nullptr);
      else
        KillTimer(wnd, RepeatTimer);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(wnd, msg, wParam, lParam);
}

std::unique_ptr<TMidiService> CreateWinMmMidiService() {
  // Each call makes a separate service with its own tables and no watch window until
  // SetDeviceChangeWindow is called.
  return std::make_unique<TWinMmMidiService>();
}

}  // namespace velora

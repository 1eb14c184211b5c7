#include "platform/winmm/WinMmService.h"

namespace velora {

namespace {

// Volume and driver messages address a device by number where winmm expects a handle.
HMIDIOUT DeviceAsHandle(std::uint32_t id) {
  return reinterpret_cast<HMIDIOUT>(static_cast<std::uintptr_t>(id));
}

// The driver calls this very routine on its own thread: winmm's MidiInProc and MidiOutProc
// take the same five pointer-sized or 32-bit arguments.
DWORD_PTR AsCallback(MidiCallback callback) {
  return reinterpret_cast<DWORD_PTR>(callback);
}

// The system's text; for a code that the system has no text for (some versions lack a few of
// the newer ones) our own wording, so that every code the service can return has a text.
MMRESULT ErrorText(MMRESULT systemResult, MMRESULT code, char* text, std::uint32_t size) {
  if (systemResult == MMSYSERR_BADERRNUM && MidiResultText(code))
    return CopyMidiResultText(code, text, size);
  return systemResult;
}

}  // namespace

std::uint32_t TWinMmMidiService::midiInGetNumDevs() {
  return ::midiInGetNumDevs();
}

MMRESULT TWinMmMidiService::midiInGetDevCapsA(std::uint32_t id, MIDIINCAPS* caps,
                                              std::uint32_t size) {
  if (!caps || size != MIDIINCAPS_SIZE) return MMSYSERR_INVALPARAM;
  MIDIINCAPSA raw{};
  const MMRESULT r = ::midiInGetDevCapsA(id, &raw, sizeof raw);
  if (r != MMSYSERR_NOERROR) return r;
  caps->wMid = raw.wMid;
  caps->wPid = raw.wPid;
  caps->vDriverVersion = raw.vDriverVersion;
  caps->szPname.assign(raw.szPname, strnlen(raw.szPname, sizeof raw.szPname));
  caps->dwSupport = raw.dwSupport;
  return MMSYSERR_NOERROR;
}

MMRESULT TWinMmMidiService::midiInGetErrorTextA(MMRESULT code, char* text, std::uint32_t size) {
  return ErrorText(::midiInGetErrorTextA(code, text, size), code, text, size);
}

MMRESULT TWinMmMidiService::midiInOpen(HMIDIIN* handle, std::uint32_t id, MidiCallback callback,
                                       std::uintptr_t instance, std::uint32_t flags) {
  return ::midiInOpen(handle, id, AsCallback(callback), instance, flags);
}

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

std::uint32_t TWinMmMidiService::midiOutGetNumDevs() {
  return ::midiOutGetNumDevs();
}

MMRESULT TWinMmMidiService::midiOutGetDevCapsA(std::uint32_t id, MIDIOUTCAPS* caps,
                                               std::uint32_t size) {
  if (!caps || size != MIDIOUTCAPS_SIZE) return MMSYSERR_INVALPARAM;
  MIDIOUTCAPSA raw{};
  const MMRESULT r = ::midiOutGetDevCapsA(id, &raw, sizeof raw);
  if (r != MMSYSERR_NOERROR) return r;
  caps->wMid = raw.wMid;
  caps->wPid = raw.wPid;
  caps->vDriverVersion = raw.vDriverVersion;
  caps->szPname.assign(raw.szPname, strnlen(raw.szPname, sizeof raw.szPname));
  caps->wTechnology = raw.wTechnology;
  caps->wVoices = raw.wVoices;
  caps->wNotes = raw.wNotes;
  caps->wChannelMask = raw.wChannelMask;
  caps->dwSupport = raw.dwSupport;
  return MMSYSERR_NOERROR;
}

MMRESULT TWinMmMidiService::midiOutGetErrorTextA(MMRESULT code, char* text, std::uint32_t size) {
  return ErrorText(::midiOutGetErrorTextA(code, text, size), code, text, size);
}

MMRESULT TWinMmMidiService::midiOutOpen(HMIDIOUT* handle, std::uint32_t id, MidiCallback callback,
                                        std::uintptr_t instance, std::uint32_t flags) {
  return ::midiOutOpen(handle, id, AsCallback(callback), instance, flags);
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
  if (!volume) return MMSYSERR_INVALPARAM;
  DWORD raw = 0;
  const MMRESULT r = ::midiOutGetVolume(DeviceAsHandle(id), &raw);
  if (r == MMSYSERR_NOERROR) *volume = raw;
  return r;
}
MMRESULT TWinMmMidiService::midiOutSetVolume(std::uint32_t id, std::uint32_t volume) {
  return ::midiOutSetVolume(DeviceAsHandle(id), volume);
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
  return ::midiOutMessage(DeviceAsHandle(id), msg, param1, param2);
}

std::unique_ptr<TMidiService> CreateWinMmMidiService() {
  return std::make_unique<TWinMmMidiService>();
}

}  // namespace velora

// The MIDI service on Windows: every operation goes to the system's multimedia MIDI functions
// (winmm). The callback routine is handed to winmm as it is, so it runs on the driver's thread;
// headers are the system's own MIDIHDR; error texts are the system's, or ours for a code that
// the system has no text for.
//
// Capability records are copied into ours (product names as the driver gives them). Volume and
// driver messages take the device number, as winmm accepts in place of a handle.
#pragma once

#include <memory>

#include "platform/MidiService.h"

namespace velora {

class TWinMmMidiService : public TMidiService {
 public:
  std::uint32_t midiInGetNumDevs() override;
  MMRESULT midiInGetDevCapsA(std::uint32_t id, MIDIINCAPS* caps, std::uint32_t size) override;
  MMRESULT midiInGetErrorTextA(MMRESULT code, char* text, std::uint32_t size) override;
  MMRESULT midiInOpen(HMIDIIN* handle, std::uint32_t id, MidiCallback callback,
                      std::uintptr_t instance, std::uint32_t flags) override;
  MMRESULT midiInClose(HMIDIIN handle) override;
  MMRESULT midiInStart(HMIDIIN handle) override;
  MMRESULT midiInStop(HMIDIIN handle) override;
  MMRESULT midiInReset(HMIDIIN handle) override;
  MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, std::uint32_t size) override;
  MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, std::uint32_t size) override;
  MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, std::uint32_t size) override;
  std::uint32_t midiOutGetNumDevs() override;
  MMRESULT midiOutGetDevCapsA(std::uint32_t id, MIDIOUTCAPS* caps, std::uint32_t size) override;
  MMRESULT midiOutGetErrorTextA(MMRESULT code, char* text, std::uint32_t size) override;
  MMRESULT midiOutOpen(HMIDIOUT* handle, std::uint32_t id, MidiCallback callback,
                       std::uintptr_t instance, std::uint32_t flags) override;
  MMRESULT midiOutClose(HMIDIOUT handle) override;
  MMRESULT midiOutShortMsg(HMIDIOUT handle, std::uint32_t msg) override;
  MMRESULT midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, std::uint32_t size) override;
  MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, std::uint32_t size) override;
  MMRESULT midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, std::uint32_t size) override;
  MMRESULT midiOutGetVolume(std::uint32_t id, std::uint32_t* volume) override;
  MMRESULT midiOutSetVolume(std::uint32_t id, std::uint32_t volume) override;
  MMRESULT midiOutCachePatches(HMIDIOUT handle, std::uint32_t bank, std::uint16_t* patches,
                               std::uint32_t flags) override;
  MMRESULT midiOutCacheDrumPatches(HMIDIOUT handle, std::uint32_t patch, std::uint16_t* keys,
                                   std::uint32_t flags) override;
  MMRESULT midiOutMessage(std::uint32_t id, std::uint32_t msg, std::uintptr_t param1,
                          std::uintptr_t param2) override;
};

std::unique_ptr<TMidiService> CreateWinMmMidiService();

}  // namespace velora

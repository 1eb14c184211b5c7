// The MIDI service: device counts and capabilities, opening with a function callback, input
// start/stop/reset/close, short messages, prepared buffer headers for system exclusive input
// and long output, volume, patch caching, driver messages and error texts.
//
// Every call returns 0 or a numeric result code (MMRESULT). The components call the free
// functions below, which go to the process-wide current service; tests and tools replace it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/WinApi.h"

namespace velora {

// Our own wording for every code above; nullptr for a code without a text.
const char* MidiResultText(MMRESULT code);
// Copies the text for `code` into `text` (size bytes, zero-terminated, cut to fit).
// Returns 0, MMSYSERR_BADERRNUM for a code without a text, MMSYSERR_INVALPARAM for no buffer.
MMRESULT CopyMidiResultText(MMRESULT code, char* text, std::uint32_t size);

// Capability records. Product names are never cut short.
struct MIDIINCAPS {
  std::uint16_t wMid = 0;
  std::uint16_t wPid = 0;
  std::uint32_t vDriverVersion = 0;
  std::string szPname;
  std::uint32_t dwSupport = 0;
};
struct MIDIOUTCAPS {
  std::uint16_t wMid = 0;
  std::uint16_t wPid = 0;
  std::uint32_t vDriverVersion = 0;
  std::string szPname;
  std::uint16_t wTechnology = 0;
  std::uint16_t wVoices = 0;
  std::uint16_t wNotes = 0;
  std::uint16_t wChannelMask = 0;
  std::uint32_t dwSupport = 0;
};
// The sizes the callers pass; a record of any other size is refused with MMSYSERR_INVALPARAM.
constexpr std::uint32_t MIDIINCAPS_SIZE = 44;
constexpr std::uint32_t MIDIOUTCAPS_SIZE = 52;

// service thread: the callback. handle is the device handle, instance the value given to
// open, param1 and param2 as the message code says.
using MidiCallback = void (*)(std::uintptr_t handle, std::uint32_t msg, std::uintptr_t instance,
                              std::uintptr_t param1, std::uintptr_t param2);

// The service interface. Every operation is called on the main thread; callbacks come on a
// thread of the service. After close returns 0, no callback for that device runs or will run.
class TMidiService {
 public:
  virtual ~TMidiService() = default;

  virtual std::uint32_t midiInGetNumDevs() = 0;
  virtual MMRESULT midiInGetDevCapsA(std::uint32_t id, MIDIINCAPS* caps, std::uint32_t size) = 0;
  virtual MMRESULT midiInGetErrorTextA(MMRESULT code, char* text, std::uint32_t size) = 0;
  virtual MMRESULT midiInOpen(HMIDIIN* handle, std::uint32_t id, MidiCallback callback,
                              std::uintptr_t instance, std::uint32_t flags) = 0;
  virtual MMRESULT midiInClose(HMIDIIN handle) = 0;
  virtual MMRESULT midiInStart(HMIDIIN handle) = 0;
  virtual MMRESULT midiInStop(HMIDIIN handle) = 0;
  // Stops input and hands every queued buffer back through the callback before it returns.
  virtual MMRESULT midiInReset(HMIDIIN handle) = 0;
  virtual MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, std::uint32_t size) = 0;
  virtual MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, std::uint32_t size) = 0;
  virtual MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, std::uint32_t size) = 0;

  virtual std::uint32_t midiOutGetNumDevs() = 0;
  virtual MMRESULT midiOutGetDevCapsA(std::uint32_t id, MIDIOUTCAPS* caps, std::uint32_t size) = 0;
  virtual MMRESULT midiOutGetErrorTextA(MMRESULT code, char* text, std::uint32_t size) = 0;
  virtual MMRESULT midiOutOpen(HMIDIOUT* handle, std::uint32_t id, MidiCallback callback,
                               std::uintptr_t instance, std::uint32_t flags) = 0;
  virtual MMRESULT midiOutClose(HMIDIOUT handle) = 0;
  virtual MMRESULT midiOutShortMsg(HMIDIOUT handle, std::uint32_t msg) = 0;
  virtual MMRESULT midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, std::uint32_t size) = 0;
  virtual MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, std::uint32_t size) = 0;
  // Completes later with MOM_DONE from a thread of the service, never inside this call.
  virtual MMRESULT midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, std::uint32_t size) = 0;
  virtual MMRESULT midiOutGetVolume(std::uint32_t id, std::uint32_t* volume) = 0;
  virtual MMRESULT midiOutSetVolume(std::uint32_t id, std::uint32_t volume) = 0;
  virtual MMRESULT midiOutCachePatches(HMIDIOUT handle, std::uint32_t bank, std::uint16_t* patches,
                                       std::uint32_t flags) = 0;
  virtual MMRESULT midiOutCacheDrumPatches(HMIDIOUT handle, std::uint32_t patch,
                                           std::uint16_t* keys, std::uint32_t flags) = 0;
  virtual MMRESULT midiOutMessage(std::uint32_t id, std::uint32_t msg, std::uintptr_t param1,
                                  std::uintptr_t param2) = 0;

  // --- Devices that come and go while the program runs; not part of the platform's own set.
  // Whether the device numbered `id` was there at the last count: a service may keep the
  // number of a device that went away, and give it back when the device returns. By default
  // every counted device is there.
  virtual bool InputPresent(std::uint32_t id) { return id < midiInGetNumDevs(); }
  virtual bool OutputPresent(std::uint32_t id) { return id < midiOutGetNumDevs(); }
  // Asks the service to post `msg` (wParam and lParam 0) to the hidden window `window` soon
  // after devices appeared or went; window 0 stops it. Main thread. The service posts from
  // any of its threads with the platform's lock-free post, and may post more often than
  // devices change. Returns false for a service that cannot tell: the caller looks again
  // from time to time instead.
  virtual bool SetDeviceChangeWindow(std::uintptr_t /*window*/, std::uint32_t /*msg*/) {
    return false;
  }
};

// Declares every operation of TMidiService as an override, for the class of a service; each
// service's source defines them.
#define VELORA_MIDI_SERVICE_OPERATIONS                                                            \
  std::uint32_t midiInGetNumDevs() override;                                                      \
  MMRESULT midiInGetDevCapsA(std::uint32_t id, MIDIINCAPS* caps, std::uint32_t size) override;    \
  MMRESULT midiInGetErrorTextA(MMRESULT code, char* text, std::uint32_t size) override;           \
  MMRESULT midiInOpen(HMIDIIN* handle, std::uint32_t id, MidiCallback callback,                   \
                      std::uintptr_t instance, std::uint32_t flags) override;                     \
  MMRESULT midiInClose(HMIDIIN handle) override;                                                  \
  MMRESULT midiInStart(HMIDIIN handle) override;                                                  \
  MMRESULT midiInStop(HMIDIIN handle) override;                                                   \
  MMRESULT midiInReset(HMIDIIN handle) override;                                                  \
  MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, std::uint32_t size) override;     \
  MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, std::uint32_t size) override;   \
  MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, std::uint32_t size) override;         \
  std::uint32_t midiOutGetNumDevs() override;                                                     \
  MMRESULT midiOutGetDevCapsA(std::uint32_t id, MIDIOUTCAPS* caps, std::uint32_t size) override;  \
  MMRESULT midiOutGetErrorTextA(MMRESULT code, char* text, std::uint32_t size) override;          \
  MMRESULT midiOutOpen(HMIDIOUT* handle, std::uint32_t id, MidiCallback callback,                 \
                       std::uintptr_t instance, std::uint32_t flags) override;                    \
  MMRESULT midiOutClose(HMIDIOUT handle) override;                                                \
  MMRESULT midiOutShortMsg(HMIDIOUT handle, std::uint32_t msg) override;                          \
  MMRESULT midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, std::uint32_t size) override;   \
  MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, std::uint32_t size) override; \
  MMRESULT midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, std::uint32_t size) override;         \
  MMRESULT midiOutGetVolume(std::uint32_t id, std::uint32_t* volume) override;                    \
  MMRESULT midiOutSetVolume(std::uint32_t id, std::uint32_t volume) override;                     \
  MMRESULT midiOutCachePatches(HMIDIOUT handle, std::uint32_t bank, std::uint16_t* patches,       \
                               std::uint32_t flags) override;                                     \
  MMRESULT midiOutCacheDrumPatches(HMIDIOUT handle, std::uint32_t patch, std::uint16_t* keys,     \
                                   std::uint32_t flags) override;                                 \
  MMRESULT midiOutMessage(std::uint32_t id, std::uint32_t msg, std::uintptr_t param1,             \
                          std::uintptr_t param2) override;

// A service without devices: counts are 0, everything else fails with a code.
class TNullMidiService : public TMidiService {
 public:
  std::uint32_t midiInGetNumDevs() override { return 0; }
  MMRESULT midiInGetDevCapsA(std::uint32_t, MIDIINCAPS*, std::uint32_t) override;
  MMRESULT midiInGetErrorTextA(MMRESULT code, char* text, std::uint32_t size) override;
  MMRESULT midiInOpen(HMIDIIN*, std::uint32_t, MidiCallback, std::uintptr_t,
                      std::uint32_t) override;
  MMRESULT midiInClose(HMIDIIN) override { return MMSYSERR_INVALHANDLE; }
  MMRESULT midiInStart(HMIDIIN) override { return MMSYSERR_INVALHANDLE; }
  MMRESULT midiInStop(HMIDIIN) override { return MMSYSERR_INVALHANDLE; }
  MMRESULT midiInReset(HMIDIIN) override { return MMSYSERR_INVALHANDLE; }
  MMRESULT midiInPrepareHeader(HMIDIIN, MIDIHDR*, std::uint32_t) override;
  MMRESULT midiInUnprepareHeader(HMIDIIN, MIDIHDR*, std::uint32_t) override;
  MMRESULT midiInAddBuffer(HMIDIIN, MIDIHDR*, std::uint32_t) override;
  std::uint32_t midiOutGetNumDevs() override { return 0; }
  MMRESULT midiOutGetDevCapsA(std::uint32_t, MIDIOUTCAPS*, std::uint32_t) override;
  MMRESULT midiOutGetErrorTextA(MMRESULT code, char* text, std::uint32_t size) override;
  MMRESULT midiOutOpen(HMIDIOUT*, std::uint32_t, MidiCallback, std::uintptr_t,
                       std::uint32_t) override;
  MMRESULT midiOutClose(HMIDIOUT) override { return MMSYSERR_INVALHANDLE; }
  MMRESULT midiOutShortMsg(HMIDIOUT, std::uint32_t) override { return MMSYSERR_INVALHANDLE; }
  MMRESULT midiOutPrepareHeader(HMIDIOUT, MIDIHDR*, std::uint32_t) override;
  MMRESULT midiOutUnprepareHeader(HMIDIOUT, MIDIHDR*, std::uint32_t) override;
  MMRESULT midiOutLongMsg(HMIDIOUT, MIDIHDR*, std::uint32_t) override;
  MMRESULT midiOutGetVolume(std::uint32_t, std::uint32_t*) override;
  MMRESULT midiOutSetVolume(std::uint32_t, std::uint32_t) override;
  MMRESULT midiOutCachePatches(HMIDIOUT, std::uint32_t, std::uint16_t*, std::uint32_t) override;
  MMRESULT midiOutCacheDrumPatches(HMIDIOUT, std::uint32_t, std::uint16_t*, std::uint32_t) override;
  MMRESULT midiOutMessage(std::uint32_t, std::uint32_t, std::uintptr_t, std::uintptr_t) override;
};

// The process-wide current service: a TNullMidiService until one is installed.
TMidiService& CurrentMidiService();
// Installs `service` (not owned; nullptr restores the empty service). Main thread, with no
// device open. Returns the service it replaces.
TMidiService* SetCurrentMidiService(TMidiService* service);

// Installs a service for the lifetime of this object, then restores the previous one.
class TMidiServiceScope {
 public:
  explicit TMidiServiceScope(TMidiService& service) : FPrevious(SetCurrentMidiService(&service)) {}
  ~TMidiServiceScope() { SetCurrentMidiService(FPrevious); }
  TMidiServiceScope(const TMidiServiceScope&) = delete;
  TMidiServiceScope& operator=(const TMidiServiceScope&) = delete;

 private:
  TMidiService* FPrevious;
};

// The operations as the components call them, on the current service. Call them qualified
// (velora::midiInOpen): on Windows the handle types also find the system's functions of the
// same names.
std::uint32_t midiInGetNumDevs();
MMRESULT midiInGetDevCapsA(std::uint32_t id, MIDIINCAPS* caps, std::uint32_t size);
MMRESULT midiInGetErrorTextA(MMRESULT code, char* text, std::uint32_t size);
MMRESULT midiInOpen(HMIDIIN* handle, std::uint32_t id, MidiCallback callback,
                    std::uintptr_t instance, std::uint32_t flags);
MMRESULT midiInClose(HMIDIIN handle);
MMRESULT midiInStart(HMIDIIN handle);
MMRESULT midiInStop(HMIDIIN handle);
MMRESULT midiInReset(HMIDIIN handle);
MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, std::uint32_t size);
MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, std::uint32_t size);
MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, std::uint32_t size);
std::uint32_t midiOutGetNumDevs();
MMRESULT midiOutGetDevCapsA(std::uint32_t id, MIDIOUTCAPS* caps, std::uint32_t size);
MMRESULT midiOutGetErrorTextA(MMRESULT code, char* text, std::uint32_t size);
MMRESULT midiOutOpen(HMIDIOUT* handle, std::uint32_t id, MidiCallback callback,
                     std::uintptr_t instance, std::uint32_t flags);
MMRESULT midiOutClose(HMIDIOUT handle);
MMRESULT midiOutShortMsg(HMIDIOUT handle, std::uint32_t msg);
MMRESULT midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, std::uint32_t size);
MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, std::uint32_t size);
MMRESULT midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, std::uint32_t size);
MMRESULT midiOutGetVolume(std::uint32_t id, std::uint32_t* volume);
MMRESULT midiOutSetVolume(std::uint32_t id, std::uint32_t volume);
MMRESULT midiOutCachePatches(HMIDIOUT handle, std::uint32_t bank, std::uint16_t* patches,
                             std::uint32_t flags);
MMRESULT midiOutCacheDrumPatches(HMIDIOUT handle, std::uint32_t patch, std::uint16_t* keys,
                                 std::uint32_t flags);
MMRESULT midiOutMessage(std::uint32_t id, std::uint32_t msg, std::uintptr_t param1,
                        std::uintptr_t param2);

}  // namespace velora

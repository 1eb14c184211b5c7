// The MIDI service on Windows: every operation goes to the system's multimedia MIDI functions
// (winmm). The callback routine is handed to winmm as it is, so it runs on the driver's thread;
// headers are the system's own MIDIHDR; error texts are the system's (UTF-8 here), or ours for
// a code that the system has no text for.
//
// Device numbers are the service's own and stay the same for the whole run (DeviceTable.h):
// winmm renumbers its devices whenever one is plugged in or pulled out, so every count reads
// winmm's list afresh and every open maps the number to winmm's current one. A device that
// went away keeps its number, its last capability record, and fails to open with
// MIDIERR_NODEVICE; the mapper (MIDI_MAPPER) is winmm's own.
//
// Capability records are copied into ours, product names in UTF-8 as the driver gives them
// in UTF-16. Volume and driver messages take the device number, as winmm accepts in place of
// a handle.
#pragma once

#include <memory>
#include <vector>

#include "platform/MidiService.h"
#include "platform/winmm/DeviceTable.h"

namespace velora {

// The class of the hidden top-level window that hears of devices that come and go.
inline constexpr wchar_t DeviceWatchClass[] = L"VeloraDeviceWatch";

class TWinMmMidiService : public TMidiService {
 public:
  TWinMmMidiService() = default;
  ~TWinMmMidiService() override;
  TWinMmMidiService(const TWinMmMidiService&) = delete;
  TWinMmMidiService& operator=(const TWinMmMidiService&) = delete;

  VELORA_MIDI_SERVICE_OPERATIONS

  bool InputPresent(std::uint32_t id) override { return FInputs.Present(id); }
  bool OutputPresent(std::uint32_t id) override { return FOutputs.Present(id); }
  // Posts `msg` when the system tells of a device interface that arrived or went
  // (WM_DEVICECHANGE through RegisterDeviceNotification, and the broadcast of changed device
  // nodes), and twice more within two seconds, since winmm may see the change a little later.
  // False when the system refuses to tell.
  bool SetDeviceChangeWindow(std::uintptr_t window, std::uint32_t msg) override;

  // The system's messages to the device watch window; for the window's procedure.
  LRESULT DeviceWatchMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);

 private:
  // Reads winmm's list afresh: false (and nothing changed) when a record could not be read.
  bool RefreshInputs();
  bool RefreshOutputs();
  // winmm's number now for the service's `id`: 0 with `index` set, or the code to return.
  MMRESULT InputIndex(std::uint32_t id, UINT& index);
  MMRESULT OutputIndex(std::uint32_t id, UINT& index);
  void PostDeviceChange();

  TDeviceTable FInputs;
  TDeviceTable FOutputs;
  std::vector<MIDIINCAPS> FInputCaps;    // by the service's number, as last seen
  std::vector<MIDIOUTCAPS> FOutputCaps;  // by the service's number, as last seen

  HWND FWatch = nullptr;
  HDEVNOTIFY FNotification = nullptr;
  HWND FChangeWindow = nullptr;
  UINT FChangeMessage = 0;
  int FRepeats = 0;  // posts still to come after the last change
};

std::unique_ptr<TMidiService> CreateWinMmMidiService();

}  // namespace velora

// Lists the MIDI input and output devices that the platform's MIDI service sees.
#include <cstdio>
#include <memory>

#include "platform/MidiService.h"
#ifdef VELORA_HAVE_RTMIDI
#include "platform/rtmidi/RtMidiService.h"
#endif
#ifdef VELORA_HAVE_WINMM
#include "platform/winmm/WinMmService.h"
#endif

using namespace velora;

int main() {
#ifdef VELORA_HAVE_RTMIDI
  std::unique_ptr<TMidiService> service = CreateRtMidiService();
  // The scope puts the service in place for the velora:: calls below until main returns; the WinMM
  // block does the same for its own service.
  TMidiServiceScope scope(*service);
#endif
#ifdef VELORA_HAVE_WINMM
  std::unique_ptr<TMidiService> service = CreateWinMmMidiService();
  TMidiServiceScope scope(*service);
#endif
  // Devices are numbered from 0 to the count less one, as the service counted them at this moment.
  const std::uint32_t inputs = velora::midiInGetNumDevs();
  std::printf("MIDI input devices: %u\n", inputs);
  for (std::uint32_t i = 0; i < inputs; ++i) {
    velora::MIDIINCAPS caps;
    const MMRESULT r = velora::midiInGetDevCapsA(i, &caps, MIDIINCAPS_SIZE);
    // Zero is MMSYSERR_NOERROR; for any other code the line shows its text, or "?" when
    // MidiResultText has none for it.
    if (r == 0)
      std::printf("  %u: %s\n", i, caps.szPname.c_str());
    else
      std::printf("  %u: (unreadable: %s)\n", i, MidiResultText(r) ? MidiResultText(r) : "?");
  }
  const std::uint32_t outputs = velora::midiOutGetNumDevs();
  std::printf("MIDI output devices: %u\n", outputs);
  for (std::uint32_t i = 0; i < outputs; ++i) {
    velora::MIDIOUTCAPS caps;
    const MMRESULT r = velora::midiOutGetDevCapsA(i, &caps, MIDIOUTCAPS_SIZE);
    if (r == 0)
      std::printf("  %u: %s\n", i, caps.szPname.c_str());
    else
      std::printf("  %u: (unreadable: %s)\n", i, MidiResultText(r) ? MidiResultText(r) : "?");
  }
  return 0;
}

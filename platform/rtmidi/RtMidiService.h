// The MIDI service over real devices: JACK when a JACK server answers, otherwise the ALSA
// sequencer; with neither, a service without devices.
//
// Device numbers stay the same for the whole run: every port ever seen keeps the number it was
// first given; a port that vanishes keeps its number and capability record and fails to open,
// and one that returns under the same name takes its old number again. Product names are the
// full JACK port name "client:port", or on ALSA "client:port" without the numeric ids. Our own
// ports are never listed. Output number MIDI_MAPPER opens the first output port that exists.
//
// Largest system exclusive message carried:
//   JACK out: 16379 bytes, RtMidiLongMessageLimit(mbJack): RtMidi's 16 KiB output ring less
//             its length word and free byte; a longer one RtMidi would drop without a word.
//   JACK in:  what one JACK MIDI event holds, 32720 bytes with jackd2's 32 KiB port buffer;
//             split across the queued buffers.
//   ALSA out: 16356 bytes, RtMidiLongMessageLimit(mbAlsa): alsa-lib's 16 KiB output buffer
//             less the event record.
//   ALSA in:  no limit of the backend (RtMidi joins the pieces); split across the buffers.
// A longer long message is refused with MMSYSERR_INVALPARAM; a send the backend reports as
// failed returns MMSYSERR_ERROR, one to a port that has gone MIDIERR_NODEVICE, and every call
// after the JACK server has gone MMSYSERR_NODRIVER.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/MidiService.h"

namespace velora {

enum TMidiBackend : std::uint8_t { mbNone, mbJack, mbAlsa };

// The name of the output mapper: it has no colon, so no port can carry it.
extern const char* const RtMidiMapperName;
// The client name our ports carry; ports of clients of this name are never listed.
extern const char* const RtMidiClientName;

std::size_t RtMidiLongMessageLimit(TMidiBackend backend);

class TRtMidiService : public TMidiService {
 public:
  TRtMidiService();
  // Closes whatever is still open, without calling back.
  ~TRtMidiService() override;
  TRtMidiService(const TRtMidiService&) = delete;
  TRtMidiService& operator=(const TRtMidiService&) = delete;

  // The backend in use now (mbNone until the first device query finds one).
  TMidiBackend Backend() const;

  VELORA_MIDI_SERVICE_OPERATIONS
  bool InputPresent(std::uint32_t id) override;
  bool OutputPresent(std::uint32_t id) override;
  // JACK tells of its ports at once, the ALSA sequencer through its announce port; true while
  // one of them does.
  bool SetDeviceChangeWindow(std::uintptr_t window, std::uint32_t msg) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

std::unique_ptr<TMidiService> CreateRtMidiService();

}  // namespace velora

#include "platform/virtual/VirtualFaults.h"

#include <stdexcept>
#include <string>

namespace velora {

namespace {

// In the order of TMidiOperation.
constexpr std::array<std::string_view, moCount> OperationNames = {
    "midiInGetNumDevs",
    "midiInGetDevCapsA",
    "midiInGetErrorTextA",
    "midiInOpen",
    "midiInClose",
    "midiInStart",
    "midiInStop",
    "midiInReset",
    "midiInPrepareHeader",
    "midiInUnprepareHeader",
    "midiInAddBuffer",
    "midiOutGetNumDevs",
    "midiOutGetDevCapsA",
    "midiOutGetErrorTextA",
    "midiOutOpen",
    "midiOutClose",
    "midiOutShortMsg",
    "midiOutPrepareHeader",
    "midiOutUnprepareHeader",
    "midiOutLongMsg",
    "midiOutGetVolume",
    "midiOutSetVolume",
    "midiOutCachePatches",
    "midiOutCacheDrumPatches",
    "midiOutMessage",
};

}  // namespace

std::string_view MidiOperationName(TMidiOperation operation) {
  return operation < moCount ? OperationNames[operation] : std::string_view{};
}

TMidiOperation MidiOperationByName(std::string_view name) {
  for (std::size_t i = 0; i < OperationNames.size(); ++i)
    if (OperationNames[i] == name) return static_cast<TMidiOperation>(i);
  throw std::invalid_argument("unknown MIDI service operation: " + std::string(name));
}

void TFaultTable::Fail(TMidiOperation operation, MMRESULT code, std::uint32_t skip,
                       std::uint32_t times) {
  FFailures[operation] = TFailure{code, skip, times};
}

MMRESULT TFaultTable::Enter(TMidiOperation operation) {
  ++FCounts[operation];
  TFailure& f = FFailures[operation];
  if (f.Times == 0) return MMSYSERR_NOERROR;
  if (f.Skip > 0) {
    --f.Skip;
    return MMSYSERR_NOERROR;
  }
  --f.Times;
  return f.Code;
}

}  // namespace velora

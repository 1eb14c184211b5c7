/*
 * Names each operation for traces and keeps a call count and a failure countdown for each
 * operation: Fail arms a failure, and Enter counts the call and spends skips before failures.
 */
#include "platform/virtual/VirtualFaults.h"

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
  // Operations out of range, moCount included, give an empty name.
  return operation < moCount ? OperationNames[operation] : std::string_view{};
}

void TFaultTable::Fail(TMidiOperation operation, MMRESULT code, std::uint32_t skip,
                       std::uint32_t times) {
  FFailures[operation] = TFailure{code, skip, times};
}

MMRESULT TFaultTable::Enter(TMidiOperation operation) {
  ++FCounts[operation];
  TFailure& f = FFailures[operation];
  // Example: Fail(op, code, 2, 1) lets two calls pass, fails the third with code, then lets all
  // later calls pass; skips do nothing once times is 0.
  if (f.Times == 0) return MMSYSERR_NOERROR;
  if (f.Skip > 0) {
    --f.Skip;
    return MMSYSERR_NOERROR;
  }
  --f.Times;
  return f.Code;
}

}  // namespace velora

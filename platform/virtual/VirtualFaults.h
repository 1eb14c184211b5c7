// The operations of the virtual service by name of type, and the table of failures a test has
// injected into them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/MidiService.h"

namespace velora {

enum TMidiOperation : std::uint8_t {
  moInGetNumDevs,
  moInGetDevCaps,
  moInGetErrorText,
  moInOpen,
  moInClose,
  moInStart,
  moInStop,
  moInReset,
  moInPrepareHeader,
  moInUnprepareHeader,
  moInAddBuffer,
  moOutGetNumDevs,
  moOutGetDevCaps,
  moOutGetErrorText,
  moOutOpen,
  moOutClose,
  moOutShortMsg,
  moOutPrepareHeader,
  moOutUnprepareHeader,
  moOutLongMsg,
  moOutGetVolume,
  moOutSetVolume,
  moOutCachePatches,
  moOutCacheDrumPatches,
  moOutMessage,
  moCount
};

// The service method an operation stands for ("midiInOpen", ...), for test traces.
std::string_view MidiOperationName(TMidiOperation operation);

// Calls and injected failures per operation. Not locked: the service holds its lock.
class TFaultTable {
 public:
  // After `skip` more successful calls, the next `times` calls return `code`.
  void Fail(TMidiOperation operation, MMRESULT code, std::uint32_t skip, std::uint32_t times);
  void Clear() { FFailures = {}; }
  // Counts the call; returns the injected code, or 0 when the call is to go ahead.
  MMRESULT Enter(TMidiOperation operation);
  std::uint32_t Calls(TMidiOperation operation) const { return FCounts[operation]; }

 private:
  struct TFailure {
    MMRESULT Code = 0;
    std::uint32_t Skip = 0;
    std::uint32_t Times = 0;
  };
  std::array<std::uint32_t, moCount> FCounts{};
  std::array<TFailure, moCount> FFailures{};
};

}  // namespace velora

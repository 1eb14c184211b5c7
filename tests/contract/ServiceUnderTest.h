// What the service contract needs of one MIDI service: the service itself, an input device it
// can feed and an output device whose reception it can read. One adapter per service; a new
// service is one adapter and one entry in ServicesUnderTest().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/MidiService.h"

namespace velora::contract {

using TBytes = std::vector<std::uint8_t>;

// Cases a service does not keep yet, by name. A case in this set is reported as skipped with
// the service's name, never passed; taking it out of the set switches it on.
enum TContractCase : std::uint8_t {
  ccFlagsMustMatchTheCallback,
  ccHeaderOfAnotherHandleRefused,
  ccEmptyBuffersAccepted,
  ccResetCallsBackOnTheServiceThread,
};

// Limits of a backend that the contract allows, read by the cases they concern.
struct TServiceTraits {
  // Largest long output message carried whole; 0 for no limit below 65535 bytes. A longer one
  // is refused with MMSYSERR_INVALPARAM.
  std::size_t LongMessageLimit = 0;
};

class TServiceUnderTest {
 public:
  virtual ~TServiceUnderTest() = default;
  virtual TMidiService& Service() = 0;
  // One input and one output device that the service lists, made by the adapter.
  std::uint32_t Input() const { return FInput; }
  std::uint32_t Output() const { return FOutput; }
  // Sends into the input device from outside, as a keyboard would. The device is open and
  // started when these are called; the message may arrive later.
  virtual void FeedShort(const TBytes& message) = 0;
  virtual void FeedSysex(const TBytes& message) = 0;
  // Waits (a few seconds at most) until the output device received `count` messages;
  // returns what it received, each message as its bytes.
  virtual std::vector<TBytes> WaitReceived(std::size_t count) = 0;
  // What the output received so far, without waiting.
  virtual std::vector<TBytes> Received() = 0;
  // The output device goes away as an unplugged one does, and comes back under its name.
  virtual void UnplugOutput() = 0;
  virtual void PlugOutputBack() = 0;
  virtual TServiceTraits Traits() const { return {}; }
  virtual std::set<TContractCase> KnownDivergences() const { return {}; }

 protected:
  std::uint32_t FInput = 0;
  std::uint32_t FOutput = 0;
};

struct TServiceAdapter {
  std::string Name;
  std::function<std::unique_ptr<TServiceUnderTest>()> Make;
};

// The services one test program runs the contract against, defined once in that program.
// A new service is one more entry.
std::vector<TServiceAdapter> ServicesUnderTest();

inline std::ostream& operator<<(std::ostream& out, const TServiceAdapter& adapter) {
  return out << adapter.Name;
}

// The length of a short message from its status byte.
inline std::size_t ShortMessageLength(std::uint8_t status) {
  if (status >= 0x80 && status < 0xC0) return 3;
  if (status >= 0xC0 && status < 0xE0) return 2;
  if (status >= 0xE0 && status < 0xF0) return 3;
  if (status == 0xF1 || status == 0xF3) return 2;
  if (status == 0xF2) return 3;
  return 1;
}

inline std::uint32_t Pack(const TBytes& message) {
  std::uint32_t packed = 0;
  for (std::size_t i = 0; i < message.size() && i < 3; ++i)
    packed |= static_cast<std::uint32_t>(message[i]) << (8 * i);
  return packed;
}

inline TBytes Unpack(std::uint32_t packed) {
  TBytes bytes(ShortMessageLength(static_cast<std::uint8_t>(packed)));
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(packed >> (8 * i));
  return bytes;
}

// A complete sysex message of `size` bytes (2 at least) whose data bytes tell their place.
inline TBytes Sysex(std::size_t size) {
  TBytes bytes{0xF0};
  while (bytes.size() + 1 < size) bytes.push_back(static_cast<std::uint8_t>(bytes.size() & 0x7F));
  bytes.push_back(0xF7);
  return bytes;
}

// Waits for `done` with a short sleep between looks; returns `done()`.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace velora::contract

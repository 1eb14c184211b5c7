// The process's one JACK client: MIDI ports registered and unregistered on it, their events
// carried in its process callback, and every request that waits for the server made on a
// thread of its own, so that the caller never waits longer than it asked, whatever the server
// does (gone, stalled, killed mid-request).
//
// libjack frees every client of a process when a client open fails after the server stopped
// answering; a second client, or a probe, would leave ours dangling. So there is one client,
// no probe, and a client is closed (never merely dropped) before another is opened.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velora {

// service thread: no allocation, no lock, no throw. One MIDI event that an input port got.
using TJackInputSink = void (*)(void* user, const unsigned char* data, std::size_t size) noexcept;

// Why a port could not be opened.
enum TJackOpenResult : std::uint8_t { jorOpened, jorNoPort, jorNoServer, jorTimedOut, jorFull };

class TJackClient {
 public:
  // Opens a client named `name` on the default server, waiting `wait` at most (less once the
  // program is asked to end); nullptr when no server answered in time (a late answer is
  // closed again by the client's own thread). Port opens wait the same way.
  static std::unique_ptr<TJackClient> Open(const std::string& name, std::chrono::milliseconds wait);
  // Closes the client, waiting `CloseWait` at most; past that the close finishes on its own
  // thread, and what the server's threads may still touch stays allocated.
  ~TJackClient();
  TJackClient(const TJackClient&) = delete;
  TJackClient& operator=(const TJackClient&) = delete;

  static constexpr std::chrono::milliseconds PortWait{2000};
  static constexpr std::chrono::milliseconds CloseWait{700};

  // False once the server has shut down or was lost.
  bool Alive() const noexcept;
  // Changes whenever a port appears, goes, is connected or disconnected, or the server goes.
  std::uint64_t Generation() const noexcept;
  // Our client's name as the server gave it.
  const std::string& Name() const;

  // The full names of the MIDI ports of other clients: `sources` those we can read from
  // (their outputs), else those we can write to.
  std::vector<std::string> Ports(bool sources) const;
  // Whether our port in `slot` is connected to `target`.
  bool Connected(int slot, const std::string& target) const;

  // Registers our port `portName` and connects it with `target`; `sink` gets every event on
  // the server's process thread from then until CloseInput returns. The slot, or -1 with
  // `result` saying why.
  int OpenInput(const std::string& target, const std::string& portName, TJackInputSink sink,
                void* user, TJackOpenResult& result);
  int OpenOutput(const std::string& target, const std::string& portName, TJackOpenResult& result);
  // Once it returns, the process thread no longer touches the slot's sink, user or messages.
  // False when that could not be made sure of in time: then nothing given to the slot may be
  // released.
  bool Close(int slot);

  // Posts `msg` to `window` (0: nobody) whenever a port appears, goes or is connected, and
  // when the server goes.
  void SetChangeWindow(std::uintptr_t window, std::uint32_t msg) noexcept;

  // Main thread. Queues one message for the port's next cycle; false when the port's queue has
  // no room for it (nothing is queued then).
  bool Write(int slot, const unsigned char* data, std::size_t size) noexcept;
  // The largest message Write takes.
  static constexpr std::size_t LongestMessage = 16379;

  struct TShared;

 private:
  explicit TJackClient(std::shared_ptr<TShared> shared);
  std::shared_ptr<TShared> FShared;
};

}  // namespace velora

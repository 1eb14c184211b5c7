// The ALSA sequencer's own notice of clients and ports that come and go: a port of ours
// subscribed to the system's announce port, read on a thread of its own, which posts to the
// change window whenever a client or port starts, ends or changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace velora {

class TAlsaAnnounceWatch {
 public:
  // nullptr when the sequencer is not there or refuses the subscription (the caller then
  // looks again from time to time).
  static std::unique_ptr<TAlsaAnnounceWatch> Open(const char* clientName);
  // Stops the thread; nothing is posted once it returns.
  ~TAlsaAnnounceWatch();
  TAlsaAnnounceWatch(const TAlsaAnnounceWatch&) = delete;
  TAlsaAnnounceWatch& operator=(const TAlsaAnnounceWatch&) = delete;

  // Posts `msg` to `window` (0: nobody) at every change.
  void SetChangeWindow(std::uintptr_t window, std::uint32_t msg) noexcept;

  struct TSequencer;

 private:
  explicit TAlsaAnnounceWatch(std::unique_ptr<TSequencer> sequencer);
  void Run() noexcept;

  std::unique_ptr<TSequencer> FSequencer;
  std::atomic<std::uintptr_t> FWindow{0};
  std::atomic<std::uint32_t> FMsg{0};
  std::atomic<bool> FStopping{false};
  std::thread FThread;  // last: starts once the rest is set
};

}  // namespace velora

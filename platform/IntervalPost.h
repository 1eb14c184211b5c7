// A message posted to a hidden window at a steady interval, from a thread of its own: for
// what a service cannot tell of itself (devices that came or went), looked at again on the
// main thread each time the message arrives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/WinApi.h"

namespace velora {

class TIntervalPost {
 public:
  // Posts `msg` (wParam and lParam 0) to `wnd` every `interval`, the first after one interval.
  TIntervalPost(HWND wnd, std::uint32_t msg, std::chrono::milliseconds interval);
  // Stops the thread; nothing is posted once it returns.
  ~TIntervalPost();
  TIntervalPost(const TIntervalPost&) = delete;
  TIntervalPost& operator=(const TIntervalPost&) = delete;

  std::chrono::milliseconds Interval() const;
  // Takes effect from the next post on.
  void SetInterval(std::chrono::milliseconds interval);

 private:
  void Run();

  const HWND FWnd;
  const std::uint32_t FMsg;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::chrono::milliseconds FInterval;
  bool FStopping = false;
  std::thread FThread;  // last: starts once the rest is set
};

}  // namespace velora

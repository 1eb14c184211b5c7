/*
 * Posts one message to a window at a steady interval from its own thread, which holds FLock except
 * while waiting on FWake; SetInterval and the destructor change state under that lock, then notify
 * to cut the wait short.
 */
#include "platform/IntervalPost.h"

namespace velora {

TIntervalPost::TIntervalPost(HWND wnd, std::uint32_t msg, std::chrono::milliseconds interval)
    : FWnd(wnd), FMsg(msg), FInterval(interval), FThread([this] { Run(); }) {}

TIntervalPost::~TIntervalPost() {
  {
    std::lock_guard<std::mutex> lk(FLock);
    FStopping = true;
  }
  FWake.notify_all();
  FThread.join();
}

std::chrono::milliseconds TIntervalPost::Interval() const {
  std::lock_guard<std::mutex> lk(FLock);
  return FInterval;
}

void TIntervalPost::SetInterval(std::chrono::milliseconds interval) {
  {
    std::lock_guard<std::mutex> lk(FLock);
    FInterval = interval;
  }
  FWake.notify_all();
}

void TIntervalPost::Run() {
  std::unique_lock<std::mutex> lk(FLock);
  auto next = std::chrono::steady_clock::now() + FInterval;
  for (;;) {
    const auto interval = FInterval;
    // True means a stop or a changed interval ended the wait; false means the deadline passed, so
    // the message is due.
    if (FWake.wait_until(lk, next, [&] { return FStopping || FInterval != interval; })) {
      if (FStopping) return;
      next = std::chrono::steady_clock::now() + FInterval;  // a new interval starts afresh
      continue;
    }
    PostMessage(FWnd, FMsg, 0, 0);
    next = std::chrono::steady_clock::now() + FInterval;
  }
}

}  // namespace velora

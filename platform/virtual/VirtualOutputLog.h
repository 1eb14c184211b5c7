// What the virtual service's output devices received, and the waits and hook on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velora {

struct TRecordedOutput;

class TOutputRecorder {
 public:
  using THook = std::function<void(std::uint32_t id, const TRecordedOutput&)>;

  // Lock held.
  void SetHook(THook hook);
  // Lock held through `lk`: appends to `log`, wakes the waiters, then unlocks and calls the
  // hook outside the lock.
  void Record(std::unique_lock<std::mutex>& lk, std::vector<TRecordedOutput>& log, std::uint32_t id,
              TRecordedOutput&& record);
  // Lock held through `lk`: waits until `reached` holds; false on time-out.
  bool Wait(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds timeout,
            const std::function<bool()>& reached);

 private:
  std::shared_ptr<const THook> FHook;
  std::size_t FWaiters = 0;
  std::condition_variable FAdded;
};

}  // namespace velora

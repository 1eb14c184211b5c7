/*
 * Appends an output record to a log under the caller's lock, wakes threads waiting on it, then
 * unlocks and calls the optional hook; waiters count themselves so that a record wakes nobody when
 * no one waits.
 */
#include "platform/virtual/VirtualOutputLog.h"

#include "platform/virtual/VirtualMidiService.h"

namespace velora {

void TOutputRecorder::SetHook(THook hook) {
  FHook = hook ? std::make_shared<const THook>(std::move(hook)) : nullptr;
}

void TOutputRecorder::Record(std::unique_lock<std::mutex>& lk, std::vector<TRecordedOutput>& log,
                             std::uint32_t id, TRecordedOutput&& record) {
  auto hook = FHook;  // kept alive past the unlock, should the hook be replaced meanwhile
  // Copied, not moved, when a hook exists, because the hook still reads `record` after the unlock.
  if (hook)
    log.push_back(record);
  else
    log.push_back(std::move(record));
  if (FWaiters > 0) FAdded.notify_all();
  lk.unlock();
  if (hook) (*hook)(id, record);
}

bool TOutputRecorder::Wait(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds timeout,
                           const std::function<bool()>& reached) {
  // Counted under the lock, so Record's check of FWaiters sees every waiter.
  ++FWaiters;
  const bool done = FAdded.wait_for(lk, timeout, reached);
  --FWaiters;
  return done;
}

}  // namespace velora

// The virtual service's own thread: work queued by any thread is delivered in order, in
// batches, so that a burst costs one wake-up and steady input allocates nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velora {

enum TWorkKind : std::uint8_t { wkShort, wkSysex, wkRaw, wkReset, wkLongDone };

struct TWork {
  TWorkKind Kind = wkShort;
  void* Handle = nullptr;
  std::uint32_t Msg = 0;
  std::uintptr_t Param1 = 0;
  std::uintptr_t Param2 = 0;
  bool Complete = true;
  std::vector<std::uint8_t> Bytes;
};

class TDeliveryThread {
 public:
  // `lock` is the service's lock, which guards the queue too; `deliver` runs on the thread
  // without it, once for each piece of work.
  TDeliveryThread(std::mutex& lock, std::function<void(TWork&)> deliver);
  ~TDeliveryThread();
  TDeliveryThread(const TDeliveryThread&) = delete;
  TDeliveryThread& operator=(const TDeliveryThread&) = delete;

  bool OnThread() const { return std::this_thread::get_id() == FThreadId; }

  // Lock held. Returns whether the thread must be woken (WakeUp, best outside the lock).
  bool Push(TWork&& work);
  void WakeUp() { FWorkReady.notify_one(); }
  // Lock held: Push and wake at once.
  void Enqueue(TWork&& work) {
    if (Push(std::move(work))) WakeUp();
  }
  // Lock held through `lk`: waits until everything queued so far was delivered.
  void WaitDelivered(std::unique_lock<std::mutex>& lk);
  // Lock held through `lk`: waits until the batch now being delivered, if any, has ended, so
  // that no callback for a handle closed just now can still be running.
  void WaitForBatch(std::unique_lock<std::mutex>& lk);

 private:
  void Run();

  std::mutex& FLock;
  std::function<void(TWork&)> FDeliver;
  std::condition_variable FWorkReady;  // wakes the thread
  std::condition_variable FProgress;   // a batch ended
  // Producers append to FQueue; the thread swaps it with FBatch, so both keep their capacity.
  std::vector<TWork> FQueue;
  std::vector<TWork> FBatch;
  std::uint64_t FEnqueued = 0;
  std::uint64_t FProcessed = 0;
  std::uint64_t FBatchSeq = 0;
  bool FSleeping = false;
  bool FStopping = false;
  bool FBatchActive = false;
  std::thread FThread;
  std::thread::id FThreadId;
};

}  // namespace velora

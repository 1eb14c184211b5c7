#include "platform/virtual/VirtualDelivery.h"

#include "platform/Realtime.h"

namespace velora {

TDeliveryThread::TDeliveryThread(std::mutex& lock, std::function<void(TWork&)> deliver)
    : FLock(lock), FDeliver(std::move(deliver)) {
  // The device's thread, like a driver's, runs ahead of normal work where the system lets it;
  // put back before it ends, as its id may be reused.
  FThread = std::thread([this] {
    RequestRealtimeScheduling();
    Run();
    ReleaseRealtimeScheduling();
  });
  FThreadId = FThread.get_id();
}

TDeliveryThread::~TDeliveryThread() {
  {
    std::lock_guard<std::mutex> lk(FLock);
    FStopping = true;
  }
  FWorkReady.notify_one();
  FThread.join();
}

bool TDeliveryThread::Push(TWork&& work) {
  FQueue.push_back(std::move(work));
  ++FEnqueued;
  // Only the first push after the thread fell asleep wakes it.
  const bool wake = FSleeping;
  FSleeping = false;
  return wake;
}

void TDeliveryThread::WaitDelivered(std::unique_lock<std::mutex>& lk) {
  if (OnThread()) return;  // would wait for itself
  const std::uint64_t ticket = FEnqueued;
  FProgress.wait(lk, [&] { return FProcessed >= ticket || FStopping; });
}

void TDeliveryThread::WaitForBatch(std::unique_lock<std::mutex>& lk) {
  if (!FBatchActive || OnThread()) return;
  const std::uint64_t seq = FBatchSeq;
  FProgress.wait(lk, [&] { return !FBatchActive || FBatchSeq != seq; });
}

// Runs on the service thread; takes the service's lock, never while delivering.
void TDeliveryThread::Run() {
  std::unique_lock<std::mutex> lk(FLock);
  for (;;) {
    while (!FStopping && FQueue.empty()) {
      FSleeping = true;
      FWorkReady.wait(lk);
      FSleeping = false;  // also when woken for nothing
    }
    if (FStopping) break;
    std::swap(FQueue, FBatch);
    FBatchActive = true;
    ++FBatchSeq;
    lk.unlock();
    const std::size_t count = FBatch.size();
    for (TWork& work : FBatch) FDeliver(work);
    FBatch.clear();
    lk.lock();
    FProcessed += count;
    FBatchActive = false;
    FProgress.notify_all();
  }
}

}  // namespace velora

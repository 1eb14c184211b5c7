#include "platform/SharedMemoryHooks.h"

#include <atomic>

#include "platform/SharedMemory.h"

namespace velora {

namespace {

// relaxed, all three: tallies and a hook for tests on the main thread; they publish nothing.
std::atomic<std::size_t> liveBlocks{0};
std::atomic<std::size_t> allocCalls{0};
std::atomic<std::size_t> failAt{0};  // allocation call number that fails; 0 = none

}  // namespace

namespace shared_memory_hooks {

bool AllocationRefused() {
  const std::size_t call = allocCalls.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t target = failAt.load(std::memory_order_relaxed);
  if (target == 0 || call != target) return false;
  failAt.compare_exchange_strong(target, 0, std::memory_order_relaxed);
  return true;
}

void BlockMade() {
  liveBlocks.fetch_add(1, std::memory_order_relaxed);
}

void BlockFreed() {
  liveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace shared_memory_hooks

void GlobalAllocFailAt(std::size_t n) {
  failAt.store(n == 0 ? 0 : allocCalls.load(std::memory_order_relaxed) + n,
               std::memory_order_relaxed);
}

std::size_t GlobalLiveBlocks() {
  return liveBlocks.load(std::memory_order_relaxed);
}

std::size_t GlobalAllocCalls() {
  return allocCalls.load(std::memory_order_relaxed);
}

}  // namespace velora

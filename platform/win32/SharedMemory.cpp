// Shareable blocks on Windows: the system's global memory allocator, with the same test hooks
// as elsewhere.
#include "platform/SharedMemory.h"

#include <atomic>

namespace velora {

namespace {

std::atomic<std::size_t> liveBlocks{0};
std::atomic<std::size_t> allocCalls{0};
std::atomic<std::size_t> failAt{0};  // allocation call number that fails; 0 = none

}  // namespace

HGLOBAL GlobalAlloc(std::uint32_t flags, std::size_t size) {
  // relaxed: tallies and the hook are for tests on the main thread; they publish nothing.
  const std::size_t call = allocCalls.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t target = failAt.load(std::memory_order_relaxed);
  if (target != 0 && call == target) {
    failAt.compare_exchange_strong(target, 0, std::memory_order_relaxed);
    return nullptr;
  }
  HGLOBAL handle = ::GlobalAlloc(flags, size);
  // relaxed: a tally, as above.
  if (handle) liveBlocks.fetch_add(1, std::memory_order_relaxed);
  return handle;
}

void* GlobalLock(HGLOBAL handle) {
  return handle ? ::GlobalLock(handle) : nullptr;
}

bool GlobalUnlock(HGLOBAL handle) {
  return handle && ::GlobalUnlock(handle) != 0;
}

HGLOBAL GlobalFree(HGLOBAL handle) {
  if (!handle) return handle;
  HGLOBAL left = ::GlobalFree(handle);
  // relaxed: a tally, as above.
  if (!left) liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  return left;
}

std::size_t GlobalSize(HGLOBAL handle) {
  return handle ? ::GlobalSize(handle) : 0;
}

void GlobalAllocFailAt(std::size_t n) {
  // relaxed: the hook is set and used on the main thread.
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

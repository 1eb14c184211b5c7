// Shareable blocks on Windows: the system's global memory allocator, with the same test hooks
// as elsewhere.
#include "platform/SharedMemory.h"
#include "platform/SharedMemoryHooks.h"

namespace velora {

HGLOBAL GlobalAlloc(std::uint32_t flags, std::size_t size) {
  if (shared_memory_hooks::AllocationRefused()) return nullptr;
  HGLOBAL handle = ::GlobalAlloc(flags, size);
  if (handle) shared_memory_hooks::BlockMade();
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
  if (!left) shared_memory_hooks::BlockFreed();
  return left;
}

std::size_t GlobalSize(HGLOBAL handle) {
  return handle ? ::GlobalSize(handle) : 0;
}

}  // namespace velora

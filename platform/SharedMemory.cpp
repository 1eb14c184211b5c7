/*
 * Implements handle-based memory blocks on top of malloc: each handle is the address of a
 * BlockRecord placed just before the data. Every call checks the record's marker before using it.
 * Allocation consults the test hooks first and reports each block it makes. Freeing clears the
 * marker and reports the block gone.
 */
#include "platform/SharedMemory.h"
#include "platform/SharedMemoryHooks.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace velora {

namespace {

// A block is one allocation: this record, then the data, aligned for any type.
struct alignas(std::max_align_t) BlockRecord {
  std::uint64_t magic;
  std::size_t size;
  std::uint32_t lockCount;
};
constexpr std::uint64_t kMagic = 0x56656c6f72614d42ull;  // "VeloraMB"

BlockRecord* Record(HGLOBAL handle) {
  auto* r = reinterpret_cast<BlockRecord*>(handle);
  return (r && r->magic == kMagic) ? r : nullptr;
}

}  // namespace

HGLOBAL GlobalAlloc(std::uint32_t flags, std::size_t size) {
  if (shared_memory_hooks::AllocationRefused()) return 0;
  // Blocks above 2^30 bytes are refused, so adding the record's size to the request cannot wrap.
  if (size > (std::size_t{1} << 30)) return 0;
  void* raw = (flags & GMEM_ZEROINIT) ? std::calloc(1, sizeof(BlockRecord) + size)
                                      : std::malloc(sizeof(BlockRecord) + size);
  if (!raw) return 0;
  auto* r = new (raw) BlockRecord{kMagic, size, 0};
  shared_memory_hooks::BlockMade();
  return reinterpret_cast<HGLOBAL>(r);
}

void* GlobalLock(HGLOBAL handle) {
  BlockRecord* r = Record(handle);
  if (!r) return nullptr;
  ++r->lockCount;
  // The data starts just past the record; the record's alignas makes that address suitable for any
  // type.
  return r + 1;
}

bool GlobalUnlock(HGLOBAL handle) {
  BlockRecord* r = Record(handle);
  if (!r || r->lockCount == 0) return false;
  // With two nested locks, the first unlock leaves a count of 1 and returns true; the second
  // leaves 0 and returns false.
  return --r->lockCount != 0;
}

HGLOBAL GlobalFree(HGLOBAL handle) {
  BlockRecord* r = Record(handle);
  if (!r) return handle;
  r->magic = 0;
  std::free(r);
  shared_memory_hooks::BlockFreed();
  return 0;
}

std::size_t GlobalSize(HGLOBAL handle) {
  BlockRecord* r = Record(handle);
  return r ? r->size : 0;
}

}  // namespace velora

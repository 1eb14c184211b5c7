// The test hooks of the shareable blocks, kept once for every platform's allocator: the calls
// counted, the blocks alive, and the allocation chosen to fail.
#pragma once

#include <cstddef>

namespace velora::shared_memory_hooks {

// Counts the call; true when this is the one GlobalAllocFailAt chose to fail.
bool AllocationRefused();
void BlockMade();
void BlockFreed();

}  // namespace velora::shared_memory_hooks

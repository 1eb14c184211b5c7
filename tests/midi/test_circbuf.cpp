// Shareable locked blocks, buffer headers and the event ring.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "midi/Circbuf.h"
#include "midi/MidiType.h"
#include "midi/Midicallback.h"

namespace velora {
namespace {

// Makes the n-th allocation from now fail and always switches failing off again.
struct FailAt {
  // Arms the failure counter on construction, so a FailAt made inside a loop body counts from that
  // round's own first allocation.
  explicit FailAt(std::size_t n) { GlobalAllocFailAt(n); }
  // Resetting to 0 in the destructor keeps a failure armed in one test or loop round from reaching
  // the next allocation anywhere else.
  ~FailAt() { GlobalAllocFailAt(0); }
};

TMidiBufferItem Short(std::uint32_t n) {
  // The packed word is derived from the time stamp (n = 3 gives 22), so Take can check that a
  // stamp and its message still belong together after they pass through the ring.
  return {n, n * 7 + 1, nullptr};
}

bool Put(TCircularBuffer* ring, std::uint32_t n) {
  const TMidiBufferItem item = Short(n);
  return CircbufPutEvent(ring, &item);
}

// Reads and removes the oldest entry; returns its time stamp.
std::uint32_t Take(TCircularBuffer* ring) {
  TMidiBufferItem item{};
  // Reading only copies the oldest entry; the removal on the next line is what frees its slot, so
  // a Take that fails either step records a failure.
  EXPECT_TRUE(CircbufReadEvent(ring, item));
  EXPECT_TRUE(CircbufRemoveEvent(ring));
  EXPECT_EQ(item.PackedMessage, item.TimeStamp * 7 + 1);
  return item.TimeStamp;
}

TEST(SharedBlock, IsZeroFilledAndReleasedByHandle) {
  // Counting relative to the live total at the start lets the check hold whatever blocks other
  // tests still keep.
  const std::size_t live = GlobalLiveBlocks();
  HGLOBAL handle = 0;
  auto* bytes = static_cast<std::uint8_t*>(GlobalSharedLockedAlloc(300, handle));
  ASSERT_NE(bytes, nullptr);
  EXPECT_NE(handle, HGLOBAL{});
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 300), std::vector<std::uint8_t>(300, 0));
  EXPECT_EQ(GlobalLiveBlocks(), live + 1);
  GlobalSharedLockedFree(handle, bytes);
  EXPECT_EQ(GlobalLiveBlocks(), live);

  GlobalSharedLockedFree(0, bytes);  // handle 0: nothing, even with an address
  EXPECT_EQ(GlobalLiveBlocks(), live);
}

TEST(SharedBlock, FailedAllocationYieldsNilAndHandleZero) {
  const std::size_t live = GlobalLiveBlocks();
  FailAt fail(1);
  // The handle starts non-zero, so the check below shows that a failed allocation writes zero into
  // it rather than leaving it alone.
  HGLOBAL handle = reinterpret_cast<HGLOBAL>(std::uintptr_t{12345});
  EXPECT_EQ(GlobalSharedLockedAlloc(16, handle), nullptr);
  EXPECT_EQ(handle, HGLOBAL{});
  EXPECT_EQ(GlobalLiveBlocks(), live);
}

TEST(MidiHdr, SizeZeroHoldsNothing) {
  const std::size_t live = GlobalLiveBlocks();
  {
    // A zero size must allocate neither the header block nor the data block; the live count stays
    // level inside and after the scope.
    TMyMidiHdr hdr(0);
    EXPECT_EQ(hdr.HeaderHandle, HGLOBAL{});
    EXPECT_EQ(hdr.Header, nullptr);
    EXPECT_EQ(hdr.DataHandle, HGLOBAL{});
    EXPECT_EQ(hdr.DataBuffer, nullptr);
    EXPECT_EQ(GlobalLiveBlocks(), live);
  }
  EXPECT_EQ(GlobalLiveBlocks(), live);
}

TEST(MidiHdr, NewHeaderDescribesItsZeroedDataBlock) {
  const std::size_t live = GlobalLiveBlocks();
  // 65535 is the largest value a std::uint16_t size can hold; each header takes two blocks, one
  // for itself and one for its data.
  for (std::uint16_t size : {std::uint16_t{1}, std::uint16_t{1024}, std::uint16_t{65535}}) {
    SCOPED_TRACE(size);
    auto* hdr = new TMyMidiHdr(size);
    EXPECT_EQ(GlobalLiveBlocks(), live + 2);
    ASSERT_NE(hdr->Header, nullptr);
    EXPECT_NE(hdr->HeaderHandle, HGLOBAL{});
    EXPECT_NE(hdr->DataHandle, HGLOBAL{});
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(hdr->Header->lpData), hdr->DataBuffer);
    EXPECT_EQ(hdr->Header->dwBufferLength, size);
    EXPECT_EQ(hdr->Header->dwBytesRecorded, 0u);
    EXPECT_EQ(hdr->Header->dwUser, 0u);
    EXPECT_EQ(hdr->Header->dwFlags, 0u);
    EXPECT_EQ(hdr->Header->dwOffset, 0u);
    EXPECT_EQ(hdr->Header->lpNext, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(hdr->DataBuffer, hdr->DataBuffer + size),
              std::vector<std::uint8_t>(size, 0));
    delete hdr;
    EXPECT_EQ(GlobalLiveBlocks(), live);
  }
}

TEST(MidiHdr, FailedBlockRaisesAndLeavesNothingLive) {
  const std::size_t live = GlobalLiveBlocks();
  for (std::size_t failing : {1u, 2u}) {  // the header block, then the data block
    SCOPED_TRACE(failing);
    FailAt fail(failing);
    EXPECT_THROW(TMyMidiHdr(64), Exception);
    EXPECT_EQ(GlobalLiveBlocks(), live);
  }
}

TEST(Circbuf, UnsupportedCapacitiesAreRefused) {
  const std::size_t live = GlobalLiveBlocks();
  // 5461 is the largest capacity the allocator accepts and 5462 the smallest above it that it
  // refuses; 0 and 65535 are refused as well.
  for (std::uint16_t capacity : {std::uint16_t{0}, std::uint16_t{5462}, std::uint16_t{65535}}) {
    EXPECT_EQ(CircbufAlloc(capacity), nullptr) << capacity;
    EXPECT_EQ(GlobalLiveBlocks(), live);
  }
  TCircularBuffer* largest = CircbufAlloc(5461);
  ASSERT_NE(largest, nullptr);
  EXPECT_EQ(largest->MaxCount, 5461);
  EXPECT_EQ(largest->ItemsEnd - largest->ItemsStart, 5461);
  for (std::uint32_t n = 0; n < 5461; ++n) ASSERT_TRUE(Put(largest, n));
  // Once 5461 entries are in, the 5462nd put is refused.
  EXPECT_FALSE(Put(largest, 5461));
  CircbufFree(largest);
  EXPECT_EQ(GlobalLiveBlocks(), live);
  // Freeing a null ring must be harmless; the fixture below relies on that when allocation failed.
  CircbufFree(nullptr);
}

TEST(Circbuf, FailureAtEitherBlockLeavesNothing) {
  const std::size_t live = GlobalLiveBlocks();
  for (std::size_t failing : {1u, 2u}) {  // the record, then the entry array
    SCOPED_TRACE(failing);
    FailAt fail(failing);
    EXPECT_EQ(CircbufAlloc(16), nullptr);
    EXPECT_EQ(GlobalLiveBlocks(), live);
  }
}

TEST(Circbuf, NewRingIsEmptyAndHandlesItsBlocks) {
  const std::size_t live = GlobalLiveBlocks();
  TCircularBuffer* ring = CircbufAlloc(4);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(GlobalLiveBlocks(), live + 2);
  EXPECT_NE(ring->BlockHandle, HGLOBAL{});
  EXPECT_NE(ring->ItemsHandle, HGLOBAL{});
  // The lock is undone right away so that the block's lock state stays as CircbufAlloc left it.
  EXPECT_EQ(GlobalLock(ring->BlockHandle), ring);  // the record sits in its own block
  GlobalUnlock(ring->BlockHandle);
  EXPECT_EQ(ring->ReadPosition, ring->ItemsStart);
  EXPECT_EQ(ring->WritePosition, ring->ItemsStart);
  EXPECT_EQ(ring->EventCount.load(), 0);

  TMidiBufferItem item{1, 2, nullptr};
  // A read from an empty ring fails and leaves the caller's item untouched.
  EXPECT_FALSE(CircbufReadEvent(ring, item));
  EXPECT_EQ(item.TimeStamp, 1u);  // untouched
  EXPECT_EQ(item.PackedMessage, 2u);
  EXPECT_FALSE(CircbufRemoveEvent(ring));
  EXPECT_EQ(ring->ReadPosition, ring->ItemsStart);
  CircbufFree(ring);
  EXPECT_EQ(GlobalLiveBlocks(), live);
}

class CircbufCapacity : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  // A null ring here makes each test stop at its first assertion, and TearDown still frees it.
  void SetUp() override { ring = CircbufAlloc(GetParam()); }
  void TearDown() override { CircbufFree(ring); }
  TCircularBuffer* ring = nullptr;
};

TEST_P(CircbufCapacity, TakesExactlyItsCapacityThenRefusesWithoutChange) {
  const std::uint16_t n = GetParam();
  ASSERT_NE(ring, nullptr);
  for (std::uint32_t i = 0; i < n; ++i) ASSERT_TRUE(Put(ring, i));
  EXPECT_EQ(ring->EventCount.load(), n);

  TMidiBufferItem before[2] = {*ring->ItemsStart, *(ring->ItemsEnd - 1)};
  EXPECT_FALSE(Put(ring, 999999));
  EXPECT_EQ(ring->EventCount.load(), n);
  // Full, the write position has wrapped to where reading starts: for n = 7, seven puts leave both
  // positions at ItemsStart, just as in an empty ring, so only EventCount tells full from empty.
  EXPECT_EQ(ring->WritePosition, ring->ItemsStart);
  EXPECT_EQ(ring->ReadPosition, ring->ItemsStart);
  // The refused put must not overwrite the first or last slot.
  EXPECT_EQ(std::memcmp(&before[0], ring->ItemsStart, sizeof(TMidiBufferItem)), 0);
  EXPECT_EQ(std::memcmp(&before[1], ring->ItemsEnd - 1, sizeof(TMidiBufferItem)), 0);

  // Taking entry 0 frees exactly one slot, so one more put fits and the next is refused again.
  EXPECT_EQ(Take(ring), 0u);  // one slot free again
  EXPECT_TRUE(Put(ring, n));
  EXPECT_FALSE(Put(ring, n + 1));
}

TEST_P(CircbufCapacity, KeepsOrderAcrossWrapsAndReturnsHome) {
  const std::uint16_t n = GetParam();
  ASSERT_NE(ring, nullptr);
  // Put and remove one by one: after n rounds both positions are home again.
  for (std::uint32_t i = 0; i < n; ++i) {
    ASSERT_TRUE(Put(ring, i));
    EXPECT_EQ(Take(ring), i);
  }
  EXPECT_EQ(ring->ReadPosition, ring->ItemsStart);
  EXPECT_EQ(ring->WritePosition, ring->ItemsStart);

  // Keep the ring partly filled while it wraps several times.
  const std::uint32_t keep = n / 2;
  std::uint32_t next = 0, expected = 0;
  while (next < keep) ASSERT_TRUE(Put(ring, next++));
  // 3n rounds move both positions around the ring at least three times.
  for (std::uint32_t round = 0; round < 3u * n; ++round) {
    ASSERT_TRUE(Put(ring, next++)) << round;
    ASSERT_EQ(Take(ring), expected++);
  }
  while (expected < next) ASSERT_EQ(Take(ring), expected++);
  EXPECT_EQ(ring->EventCount.load(), 0);
  EXPECT_FALSE(CircbufRemoveEvent(ring));
}

TEST_P(CircbufCapacity, ReadWithoutRemoveYieldsTheSameEntry) {
  ASSERT_NE(ring, nullptr);
  MIDIHDR header{};
  const TMidiBufferItem sysex{42, 0, &header};
  ASSERT_TRUE(CircbufPutEvent(ring, &sysex));
  // With capacity 1 the sysex entry already fills the ring, so the second put is made only when it
  // fits.
  if (GetParam() > 1) {
    ASSERT_TRUE(Put(ring, 7));
  }
  TMidiBufferItem first{}, second{};
  ASSERT_TRUE(CircbufReadEvent(ring, first));
  // Both reads return the oldest entry, the sysex one, because nothing was removed between them.
  ASSERT_TRUE(CircbufReadEvent(ring, second));
  EXPECT_EQ(first.TimeStamp, 42u);
  EXPECT_EQ(first.SysexHeader, &header);
  EXPECT_EQ(second.TimeStamp, 42u);
  EXPECT_EQ(second.SysexHeader, &header);
  EXPECT_EQ(second.PackedMessage, 0u);
}

// 1 and 5461 are the smallest and largest capacities accepted; 2, 7 and 64 lie between.
INSTANTIATE_TEST_SUITE_P(Capacities, CircbufCapacity, ::testing::Values(1, 2, 7, 64, 5461));

}  // namespace
}  // namespace velora

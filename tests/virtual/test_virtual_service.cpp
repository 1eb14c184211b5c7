#include "platform/virtual/VirtualMidiService.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velora {
namespace {

// One callback as the service delivered it; Handle and Instance let a test check that the open's
// handle and instance came back unchanged, and Thread that the call ran off the test thread.
struct TCallRecord {
  std::uintptr_t Handle;
  std::uint32_t Msg;
  std::uintptr_t Instance;
  std::uintptr_t Param1;
  std::uintptr_t Param2;
  std::thread::id Thread;
  bool AfterClose;  // the test had already seen close return
};

// Written by the service thread only; the test reads it after WaitIdle or an acquire of Count.
struct TRecorder {
  // Fixed so Record never allocates; calls beyond this many are dropped, not stored.
  static constexpr std::size_t Capacity = 4096;
  std::array<TCallRecord, Capacity> Calls{};
  // Entries below Count are complete; Record raises it only after writing the entry.
  std::atomic<std::size_t> Count{0};
  // Copied into each new record's AfterClose at the moment it is stored.
  std::atomic<bool> Closed{false};

  std::size_t Size() const {
    return Count.load(std::memory_order_acquire);  // acquire: pairs with the release in Record
  }
  const TCallRecord& operator[](std::size_t i) const { return Calls[i]; }
};

// service thread: no allocation, no lock, no throw.
void Record(std::uintptr_t handle, std::uint32_t msg, std::uintptr_t instance,
            std::uintptr_t param1, std::uintptr_t param2) {
  // The instance is the address of the TRecorder passed at open: OpenIn passes &In and OpenOut
  // passes &Out.
  auto* r = reinterpret_cast<TRecorder*>(instance);
  // relaxed: the service thread is the only writer of Count.
  const std::size_t i = r->Count.load(std::memory_order_relaxed);
  // A full recorder drops the call rather than write past the array.
  if (i >= TRecorder::Capacity) return;
  // acquire: sees the test's note that close has returned.
  const bool afterClose = r->Closed.load(std::memory_order_acquire);
  // Written before the release store below, so a reader that sees Count above i also sees this
  // whole entry.
  r->Calls[i] = {handle, msg, instance, param1, param2, std::this_thread::get_id(), afterClose};
  r->Count.store(i + 1, std::memory_order_release);  // release: publishes the entry above
}

// Owns the bytes its header points at; the vector is never resized after construction, so lpData
// stays valid.
struct TBuffer {
  explicit TBuffer(std::size_t size) : Data(size) {
    Header.lpData = reinterpret_cast<decltype(Header.lpData)>(Data.data());
    Header.dwBufferLength = static_cast<std::uint32_t>(size);
  }
  std::vector<std::uint8_t> Data;
  MIDIHDR Header{};
};

TVirtualInputDevice InputNamed(const char* name) {
  TVirtualInputDevice d;
  d.Name = name;
  return d;
}

TVirtualOutputDevice OutputNamed(const char* name, std::uint32_t support) {
  TVirtualOutputDevice d;
  d.Name = name;
  d.Support = support;
  return d;
}

// Two inputs; output 0 supports volume and caching, output 1 nothing.
struct TRig {
  // Ids follow the order added: input 0 is Keys In, input 1 Pad In, so id 2 is out of range for
  // either kind.
  TRig() {
    S.AddInput(InputNamed("Keys In"));
    S.AddInput(InputNamed("Pad In"));
    S.AddOutput(OutputNamed("Synth Out", MIDICAPS_VOLUME | MIDICAPS_CACHE));
    S.AddOutput(OutputNamed("Plain Out", 0));
  }

  // EXPECT instead of ASSERT because gtest's ASSERT needs a void function; on failure this returns
  // whatever the open left in h.
  HMIDIIN OpenIn(std::uint32_t id = 0) {
    HMIDIIN h = nullptr;
    EXPECT_EQ(
        S.midiInOpen(&h, id, Record, reinterpret_cast<std::uintptr_t>(&In), CALLBACK_FUNCTION),
        MMSYSERR_NOERROR);
    return h;
  }
  HMIDIOUT OpenOut(std::uint32_t id = 0) {
    HMIDIOUT h = nullptr;
    EXPECT_EQ(
        S.midiOutOpen(&h, id, Record, reinterpret_cast<std::uintptr_t>(&Out), CALLBACK_FUNCTION),
        MMSYSERR_NOERROR);
    return h;
  }
  // The header comes back unprepared; the deque never moves existing elements on emplace_back, so
  // earlier headers keep their addresses while the service holds them.
  MIDIHDR* Buffer(std::size_t size) { return &Buffers.emplace_back(size).Header; }
  // Prepare must come before add: adding an unprepared header is refused with MIDIERR_UNPREPARED.
  MIDIHDR* Queued(HMIDIIN h, std::size_t size) {
    MIDIHDR* b = Buffer(size);
    EXPECT_EQ(S.midiInPrepareHeader(h, b, MIDIHDR_SIZE), MMSYSERR_NOERROR);
    EXPECT_EQ(S.midiInAddBuffer(h, b, MIDIHDR_SIZE), MMSYSERR_NOERROR);
    return b;
  }
  // The header stays in flight until the service reports it done, later still if
  // HoldLongDone(true) is set.
  MIDIHDR* Sent(HMIDIOUT h, std::vector<std::uint8_t> bytes) {
    MIDIHDR* b = Buffer(bytes.size());
    std::memcpy(b->lpData, bytes.data(), bytes.size());
    EXPECT_EQ(S.midiOutPrepareHeader(h, b, MIDIHDR_SIZE), MMSYSERR_NOERROR);
    EXPECT_EQ(S.midiOutLongMsg(h, b, MIDIHDR_SIZE), MMSYSERR_NOERROR);
    return b;
  }

  TRecorder In;
  TRecorder Out;
  std::deque<TBuffer> Buffers;
  TVirtualMidiService S;  // last: destroyed first, while recorders and buffers still exist
};

// Each TEST_F gets a fresh TRig, reached as S, In, Out and the helpers without qualification.
class VirtualServiceTest : public ::testing::Test, protected TRig {};

// Pointers reach callbacks as integers in Handle and Param1, so tests compare in that form.
std::uintptr_t Address(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

// Table of calls that break a state or argument rule, each run on its own fresh rig and paired
// with the code the service must return.
TEST(VirtualService, StateRules) {
  struct TCase {
    const char* Name;
    std::function<MMRESULT(TRig&)> Run;
    MMRESULT Expected;
  };
  const std::vector<TCase> cases = {
      {"add an unprepared buffer",
       [](TRig& r) { return r.S.midiInAddBuffer(r.OpenIn(), r.Buffer(8), MIDIHDR_SIZE); },
       MIDIERR_UNPREPARED},
      {"send an unprepared long message",
       [](TRig& r) { return r.S.midiOutLongMsg(r.OpenOut(), r.Buffer(8), MIDIHDR_SIZE); },
       MIDIERR_UNPREPARED},
      {"add a buffer prepared on another input",
       [](TRig& r) {
         // Prepared on input 1, so input 0 must treat it as unprepared: preparation belongs to a
         // handle.
         MIDIHDR* b = r.Buffer(8);
         EXPECT_EQ(r.S.midiInPrepareHeader(r.OpenIn(1), b, MIDIHDR_SIZE), 0u);
         return r.S.midiInAddBuffer(r.OpenIn(0), b, MIDIHDR_SIZE);
       },
       MIDIERR_UNPREPARED},
      {"add a buffer twice",
       [](TRig& r) {
         // Queued already added the buffer once, so this second add finds it still queued.
         HMIDIIN h = r.OpenIn();
         return r.S.midiInAddBuffer(h, r.Queued(h, 8), MIDIHDR_SIZE);
       },
       MIDIERR_STILLPLAYING},
      {"unprepare a queued buffer",
       [](TRig& r) {
         HMIDIIN h = r.OpenIn();
         return r.S.midiInUnprepareHeader(h, r.Queued(h, 8), MIDIHDR_SIZE);
       },
       MIDIERR_STILLPLAYING},
      {"close an input with buffers queued",
       [](TRig& r) {
         HMIDIIN h = r.OpenIn();
         r.Queued(h, 8);
         return r.S.midiInClose(h);
       },
       MIDIERR_STILLPLAYING},
      {"close an output with a long message in flight",
       [](TRig& r) {
         // Holding the done keeps the message in flight at close; without it the done could come
         // back first and close would succeed.
         r.S.HoldLongDone(true);
         HMIDIOUT h = r.OpenOut();
         r.Sent(h, {0xF0, 0xF7});
         return r.S.midiOutClose(h);
       },
       MIDIERR_STILLPLAYING},
      {"unprepare a long message in flight",
       [](TRig& r) {
         r.S.HoldLongDone(true);
         HMIDIOUT h = r.OpenOut();
         return r.S.midiOutUnprepareHeader(h, r.Sent(h, {0xF0, 0xF7}), MIDIHDR_SIZE);
       },
       MIDIERR_STILLPLAYING},
      {"prepare again a buffer that came back",
       [](TRig& r) {
         // Reset hands the buffer back done but still prepared; preparing it again is accepted.
         HMIDIIN h = r.OpenIn();
         MIDIHDR* b = r.Queued(h, 8);
         EXPECT_EQ(r.S.midiInReset(h), 0u);
         return r.S.midiInPrepareHeader(h, b, MIDIHDR_SIZE);
       },
       MMSYSERR_NOERROR},
      {"start a closed handle",
       [](TRig& r) {
         HMIDIIN h = r.OpenIn();
         EXPECT_EQ(r.S.midiInClose(h), 0u);
         return r.S.midiInStart(h);
       },
       MMSYSERR_INVALHANDLE},
      {"input call with an output handle",
       [](TRig& r) { return r.S.midiInStart(reinterpret_cast<HMIDIIN>(r.OpenOut())); },
       MMSYSERR_INVALHANDLE},
      {"short message without a handle", [](TRig& r) { return r.S.midiOutShortMsg(nullptr, 0x90); },
       MMSYSERR_INVALHANDLE},
      {"cache patches on a closed handle",
       [](TRig& r) {
         HMIDIOUT h = r.OpenOut();
         EXPECT_EQ(r.S.midiOutClose(h), 0u);
         // The handle check is expected to fail before the patch arguments matter.
         std::uint16_t patches[128] = {};
         return r.S.midiOutCachePatches(h, 0, patches, 0);
       },
       MMSYSERR_INVALHANDLE},
      {"open an unknown input",
       [](TRig& r) {
         HMIDIIN h = nullptr;
         // Only ids 0 and 1 exist; the instance 0 is never used because the open is refused.
         return r.S.midiInOpen(&h, 2, Record, 0, CALLBACK_FUNCTION);
       },
       MMSYSERR_BADDEVICEID},
      {"open the mapper when there is none",
       [](TRig& r) {
         HMIDIOUT h = nullptr;
         // TRig sets no mapper; after SetMapper the same id becomes valid, as the volume test
         // shows.
         return r.S.midiOutOpen(&h, MIDI_MAPPER, Record, 0, CALLBACK_FUNCTION);
       },
       MMSYSERR_BADDEVICEID},
      {"volume of an unknown output",
       [](TRig& r) {
         std::uint32_t v = 0;
         return r.S.midiOutGetVolume(2, &v);
       },
       MMSYSERR_BADDEVICEID},
      {"driver message to an unknown output",
       [](TRig& r) { return r.S.midiOutMessage(7, 0, 0, 0); }, MMSYSERR_BADDEVICEID},
      {"open an open input",
       [](TRig& r) {
         // This first open holds input 0, so the second open of the same id is refused.
         r.OpenIn();
         HMIDIIN h = nullptr;
         return r.S.midiInOpen(&h, 0, Record, 0, CALLBACK_FUNCTION);
       },
       MMSYSERR_ALLOCATED},
      {"callback with flags other than a function callback",
       [](TRig& r) {
         HMIDIIN h = nullptr;
         // Any flag value other than CALLBACK_FUNCTION is rejected here.
         return r.S.midiInOpen(&h, 0, Record, 0, 0x10000);
       },
       MMSYSERR_INVALFLAG},
      {"header of the wrong size",
       [](TRig& r) { return r.S.midiInPrepareHeader(r.OpenIn(), r.Buffer(8), 63); },
       MMSYSERR_INVALPARAM},
      {"no header", [](TRig& r) { return r.S.midiOutPrepareHeader(r.OpenOut(), nullptr, 64); },
       MMSYSERR_INVALPARAM},
      {"header without data",
       [](TRig& r) {
         // A zeroed header has no data pointer and zero length.
         MIDIHDR empty{};
         return r.S.midiInPrepareHeader(r.OpenIn(), &empty, MIDIHDR_SIZE);
       },
       MMSYSERR_INVALPARAM},
      {"input capabilities with the output record size",
       [](TRig& r) {
         MIDIINCAPS caps;
         // The size argument must match the record being filled, so the output record size is
         // refused for input caps.
         return r.S.midiInGetDevCapsA(0, &caps, MIDIOUTCAPS_SIZE);
       },
       MMSYSERR_INVALPARAM},
      {"output capabilities with the input record size",
       [](TRig& r) {
         MIDIOUTCAPS caps;
         return r.S.midiOutGetDevCapsA(0, &caps, MIDIINCAPS_SIZE);
       },
       MMSYSERR_INVALPARAM},
      {"volume of an output without volume",
       [](TRig& r) { return r.S.midiOutSetVolume(1, 0x8000'8000); }, MMSYSERR_NOTSUPPORTED},
      {"cache patches without caching",
       [](TRig& r) {
         std::uint16_t patches[128] = {};
         // Output 1 was added with support 0, so caching is refused on a valid open handle.
         return r.S.midiOutCachePatches(r.OpenOut(1), 0, patches, 0);
       },
       MMSYSERR_NOTSUPPORTED},
      {"driver message to an existing output",
       [](TRig& r) { return r.S.midiOutMessage(0, 0x800, 0, 0); }, MMSYSERR_NOTSUPPORTED},
      {"long message beyond 4096 in flight",
       [](TRig& r) {
         // 4096 held messages fill what the service keeps in flight, so the next prepared one is
         // refused with MIDIERR_NOTREADY.
         r.S.HoldLongDone(true);
         HMIDIOUT h = r.OpenOut();
         for (int i = 0; i < 4096; ++i) r.Sent(h, {0xF0, 0xF7});
         MIDIHDR* extra = r.Buffer(2);
         EXPECT_EQ(r.S.midiOutPrepareHeader(h, extra, MIDIHDR_SIZE), 0u);
         return r.S.midiOutLongMsg(h, extra, MIDIHDR_SIZE);
       },
       MIDIERR_NOTREADY},
      {"error text of an unknown code",
       [](TRig& r) {
         char text[128];
         // 999 is not a code the service knows, so no text is produced.
         return r.S.midiOutGetErrorTextA(999, text, sizeof text);
       },
       MMSYSERR_BADERRNUM},
  };
  // SCOPED_TRACE tags any failure with the case name, since all cases share one test.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig rig;  // left with devices open: the service must tidy up on its own
    EXPECT_EQ(c.Run(rig), c.Expected);
  }
}

// Input is dropped before start, after stop and on an input that is not open; the four that pass
// arrive in send order.
TEST_F(VirtualServiceTest, InputIsDeliveredInOrderOnlyWhileStarted) {
  HMIDIIN h = OpenIn();
  MIDIHDR* b = Queued(h, 16);
  S.SendShort(0, 0x90, 1, 1);  // not started: dropped
  ASSERT_EQ(S.midiInStart(h), 0u);
  S.SendShort(0, 0x90, 60, 100);
  S.SendSysex(0, {0xF0, 0x01, 0xF7});
  // Packed as status in the low byte, then data1, then data2: 0x80, 0x3C, 0x40, matching how 0x90,
  // 60, 100 arrives as 0x00643C90.
  S.SendShort(0, 0x00403C80u);
  S.SendShort(1, 0x90, 2, 2);  // input 1 is not open: dropped
  ASSERT_EQ(S.midiInStop(h), 0u);
  S.SendShort(0, 0x90, 3, 3);  // stopped: dropped
  // A raw message is expected to arrive even though the input is stopped, as the fourth record.
  S.SendRaw(0, MIM_ERROR, 0x1234, 0x56);
  S.WaitIdle();

  // Four records: the note on, the sysex buffer, the note off and the raw error.
  ASSERT_EQ(In.Size(), 4u);
  const std::array<std::pair<std::uint32_t, std::uintptr_t>, 4> expected = {
      {{MIM_DATA, 0x00643C90u},
       {MIM_LONGDATA, Address(b)},
       {MIM_DATA, 0x00403C80u},
       {MIM_ERROR, 0x1234}}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(In[i].Msg, expected[i].first);
    EXPECT_EQ(In[i].Param1, expected[i].second);
    EXPECT_EQ(In[i].Handle, Address(h));
    EXPECT_EQ(In[i].Instance, Address(&In));
    // Callbacks must run on the service thread, never on the caller's.
    EXPECT_NE(In[i].Thread, std::this_thread::get_id());
  }
  EXPECT_EQ(In[3].Param2, 0x56u);
}

// Each case splits one sysex message across queued buffers of given sizes and checks which buffers
// return, with what code and how many bytes.
TEST_F(VirtualServiceTest, SysexFillsBuffersInTheOrderAdded) {
  struct TCase {
    const char* Name;
    std::vector<std::size_t> Sizes;
    std::size_t Length;
    bool Complete;
    // The second code appears only on a buffer handed back while the message is still unfinished,
    // because the sender left it open or no buffer remained.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Returned;  // code, bytes recorded
  };
  // In fits exactly, 8 bytes fill the buffers of 4 and 4, so the 8-byte buffer stays queued and
  // QueuedBuffers ends at 3 minus 2, that is 1.
  const std::vector<TCase> cases = {
      {"spans three buffers", {4, 4, 4}, 10, true, {{964, 4}, {964, 4}, {964, 2}}},
      {"fits exactly", {4, 4, 8}, 8, true, {{964, 4}, {964, 4}}},
      {"sender left it open", {4, 4}, 6, false, {{964, 4}, {966, 2}}},
      {"runs out of buffers", {4}, 6, true, {{966, 4}}},
      {"no buffer at all", {}, 6, true, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig r;
    HMIDIIN h = r.OpenIn();
    std::vector<MIDIHDR*> buffers;
    for (std::size_t size : c.Sizes) buffers.push_back(r.Queued(h, size));
    ASSERT_EQ(r.S.midiInStart(h), 0u);
    std::vector<std::uint8_t> bytes(c.Length);
    // Bytes 1, 2, 3 and so on make each slice distinct, so a buffer filled from the wrong offset
    // fails the memcmp.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    // The 77 passed here must come back as Param2 of every returned buffer.
    r.S.SendSysex(0, bytes, c.Complete, 77);
    r.S.WaitIdle();

    ASSERT_EQ(r.In.Size(), c.Returned.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.Returned.size(); ++i) {
      SCOPED_TRACE(i);
      const MIDIHDR* b = buffers[i];
      EXPECT_EQ(r.In[i].Msg, c.Returned[i].first);
      EXPECT_EQ(r.In[i].Param1, Address(b));
      EXPECT_EQ(r.In[i].Param2, 77u);
      EXPECT_EQ(b->dwBytesRecorded, c.Returned[i].second);
      // A returned buffer is done and still prepared but no longer queued.
      EXPECT_EQ(b->dwFlags & (MHDR_DONE | MHDR_INQUEUE | MHDR_PREPARED), MHDR_DONE | MHDR_PREPARED);
      EXPECT_EQ(std::memcmp(b->lpData, bytes.data() + offset, b->dwBytesRecorded), 0);
      // Slices are contiguous: for 10 bytes in three 4-byte buffers the offsets run 0, 4, 8 and
      // the last buffer holds 2 bytes.
      offset += b->dwBytesRecorded;
    }
    // Buffers not returned stay queued, ready for the next message.
    EXPECT_EQ(r.S.QueuedBuffers(), c.Sizes.size() - c.Returned.size());
  }
}

// Reset must return every queued buffer before it returns, after the input already sent.
TEST_F(VirtualServiceTest, ResetHandsQueuedBuffersBackBeforeItReturns) {
  HMIDIIN h = OpenIn();
  std::vector<MIDIHDR*> buffers = {Queued(h, 8), Queued(h, 8), Queued(h, 8)};
  ASSERT_EQ(S.midiInStart(h), 0u);
  S.SendShort(0, 0xC0, 5, 0);

  // Reset is synchronous, so the records can be read without waiting.
  ASSERT_EQ(S.midiInReset(h), 0u);
  // No WaitIdle: everything is back already, after the input that was sent before.
  ASSERT_EQ(In.Size(), 4u);
  EXPECT_EQ(In[0].Msg, MIM_DATA);
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(In[i + 1].Msg, MIM_LONGDATA);
    EXPECT_EQ(In[i + 1].Param1, Address(buffers[i]));
    // Buffers returned by reset carry no bytes and are done, not queued.
    EXPECT_EQ(buffers[i]->dwBytesRecorded, 0u);
    EXPECT_EQ(buffers[i]->dwFlags & (MHDR_DONE | MHDR_INQUEUE), MHDR_DONE);
  }
  EXPECT_EQ(S.QueuedBuffers(), 0u);

  // After reset the input counts as stopped, so this message never arrives and the count stays at
  // 4.
  S.SendShort(0, 0xC0, 6, 0);  // reset stopped input
  S.WaitIdle();
  EXPECT_EQ(In.Size(), 4u);
  // Returned buffers can be unprepared; with none queued, close then succeeds.
  for (MIDIHDR* b : buffers) EXPECT_EQ(S.midiInUnprepareHeader(h, b, MIDIHDR_SIZE), 0u);
  EXPECT_EQ(S.PreparedHeaders(), 0u);
  EXPECT_EQ(S.midiInClose(h), 0u);
  EXPECT_EQ(S.OpenInputs(), 0u);
}

// Blocks the service thread in the first callback until the test lets it go.
struct TGate {
  // Set by the first callback once it is blocked.
  std::atomic<bool> Entered{false};
  std::atomic<bool> Release{false};
  // Set by the closer thread right after close returns.
  std::atomic<bool> CloseReturned{false};
  // Set when the first callback sees close had returned before it was released, meaning close did
  // not wait for it.
  std::atomic<bool> CloseHadReturnedInCallback{false};
  std::atomic<int> Calls{0};
  std::atomic<int> CallsAfterClose{0};
};

// service thread: no allocation, no lock, no throw.
void Gated(std::uintptr_t, std::uint32_t, std::uintptr_t instance, std::uintptr_t, std::uintptr_t) {
  // The instance is the gate passed at open.
  auto* g = reinterpret_cast<TGate*>(instance);
  // All seq_cst: the flags hand a few facts between three threads; speed does not matter.
  if (g->CloseReturned) ++g->CallsAfterClose;
  // Post-increment returns the old value, so only the very first callback blocks.
  if (g->Calls++ == 0) {
    g->Entered = true;
    while (!g->Release) std::this_thread::yield();
    if (g->CloseReturned) g->CloseHadReturnedInCallback = true;
  }
}

// 1000 clock messages keep callbacks queued behind the blocked one, so close must both wait for
// the running callback and cancel the rest.
TEST(VirtualService, CloseWaitsForTheCallbackInFlightAndStopsAllLaterOnes) {
  TGate gate;
  TVirtualMidiService s;
  s.AddInput(InputNamed("Keys In"));
  HMIDIIN h = nullptr;
  ASSERT_EQ(s.midiInOpen(&h, 0, Gated, reinterpret_cast<std::uintptr_t>(&gate), CALLBACK_FUNCTION),
            0u);
  ASSERT_EQ(s.midiInStart(h), 0u);
  for (int i = 0; i < 1000; ++i) s.SendShort(0, 0xF8);
  while (!gate.Entered) std::this_thread::yield();

  MMRESULT closed = MMSYSERR_ERROR;
  std::thread closer([&] {
    closed = s.midiInClose(h);
    gate.CloseReturned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // give a wrong close time to return
  gate.Release = true;
  closer.join();
  // Sent after close returned, so it must produce no callback.
  s.SendShort(0, 0xF8);  // after close: dropped
  s.WaitIdle();

  EXPECT_EQ(closed, 0u);
  // Close returned before the first callback finished if this flag is set.
  EXPECT_FALSE(gate.CloseHadReturnedInCallback);
  EXPECT_EQ(gate.CallsAfterClose.load(), 0);
  EXPECT_EQ(s.OpenInputs(), 0u);
}

// FailCall makes chosen calls fail with a given code; the shown uses take an optional count of
// calls to skip, then of calls to fail.
TEST_F(VirtualServiceTest, FaultInjection) {
  S.FailCall(moInOpen, MMSYSERR_NOMEM);
  HMIDIIN h = reinterpret_cast<HMIDIIN>(&In);  // stale garbage the failed call must clear
  EXPECT_EQ(S.midiInOpen(&h, 0, Record, 0, CALLBACK_FUNCTION), MMSYSERR_NOMEM);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(S.OpenInputs(), 0u);
  // The rule failed one call and is gone, so this open succeeds; CallCount counts both attempts.
  h = OpenIn();  // the rule was used up
  EXPECT_EQ(S.CallCount(moInOpen), 2u);

  // Skip one call, then fail two.
  S.FailCall(moOutShortMsg, MIDIERR_NOTREADY, 1, 2);
  HMIDIOUT out = OpenOut();
  const std::array<MMRESULT, 4> results = {S.midiOutShortMsg(out, 1), S.midiOutShortMsg(out, 2),
                                           S.midiOutShortMsg(out, 3), S.midiOutShortMsg(out, 4)};
  // Call 1 is skipped, calls 2 and 3 fail, call 4 passes.
  EXPECT_EQ(results, (std::array<MMRESULT, 4>{0, MIDIERR_NOTREADY, MIDIERR_NOTREADY, 0}));
  // Only the sends that succeeded are logged: values 1 and 4.
  const std::vector<TRecordedOutput> log = S.OutputLog(0);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Short, 1u);
  EXPECT_EQ(log[1].Short, 4u);
  EXPECT_EQ(S.CallCount(moOutShortMsg), 4u);

  // A failed call leaves no trace in the service's state.
  MIDIHDR* b = Buffer(8);
  ASSERT_EQ(S.midiInPrepareHeader(h, b, MIDIHDR_SIZE), 0u);
  S.FailCall(moInAddBuffer, MMSYSERR_NOMEM);
  EXPECT_EQ(S.midiInAddBuffer(h, b, MIDIHDR_SIZE), MMSYSERR_NOMEM);
  EXPECT_EQ(S.QueuedBuffers(), 0u);
  // The failed add must leave the header unqueued.
  EXPECT_EQ(b->dwFlags & MHDR_INQUEUE, 0u);
  S.FailCall(moInUnprepareHeader, MMSYSERR_ERROR);
  EXPECT_EQ(S.midiInUnprepareHeader(h, b, MIDIHDR_SIZE), MMSYSERR_ERROR);
  // A failed unprepare leaves the header counted as prepared.
  EXPECT_EQ(S.PreparedHeaders(), 1u);

  // A failing count query answers 0; ClearFailures drops the unused rules so the real count 2
  // comes back.
  S.FailCall(moInGetNumDevs, MMSYSERR_NODRIVER, 0, 3);
  EXPECT_EQ(S.midiInGetNumDevs(), 0u);
  S.ClearFailures();
  EXPECT_EQ(S.midiInGetNumDevs(), 2u);
}

// Devices are removed while an input has a buffer queued and an output has a long message held in
// flight.
TEST_F(VirtualServiceTest, RemovedDevicesRefuseEverythingButClose) {
  HMIDIIN in = OpenIn();
  MIDIHDR* b = Queued(in, 8);
  ASSERT_EQ(S.midiInStart(in), 0u);
  S.HoldLongDone(true);
  HMIDIOUT out = OpenOut();
  Sent(out, {0xF0, 0x7E, 0xF7});

  S.RemoveInput(0);
  S.RemoveOutput(0);
  // Input aimed at the removed device is dropped, which the empty recorder checks below.
  S.SendShort(0, 0x90, 60, 1);
  S.SendSysex(0, {0xF0, 0xF7});
  std::uint32_t volume = 0;
  const std::array<MMRESULT, 6> refused = {S.midiInStart(in),
                                           S.midiInAddBuffer(in, Buffer(8), MIDIHDR_SIZE),
                                           S.midiInReset(in),
                                           S.midiOutShortMsg(out, 0x90),
                                           S.midiOutGetVolume(0, &volume),
                                           S.midiOutMessage(0, 0, 0, 0)};
  for (MMRESULT r : refused) EXPECT_EQ(r, MIDIERR_NODEVICE);
  EXPECT_EQ(S.midiInGetNumDevs(), 2u);  // the number stays taken
  MIDIINCAPS caps;
  EXPECT_EQ(S.midiInGetDevCapsA(0, &caps, MIDIINCAPS_SIZE), 0u);
  EXPECT_EQ(caps.szPname, "Keys In");

  // Close still works on a removed device and returns the queued buffer done.
  EXPECT_EQ(S.midiInClose(in), 0u);
  EXPECT_EQ(S.midiOutClose(out), 0u);  // in spite of the long message in flight
  EXPECT_EQ(b->dwFlags & (MHDR_DONE | MHDR_INQUEUE), MHDR_DONE);
  EXPECT_EQ(S.QueuedBuffers(), 0u);
  EXPECT_EQ(S.PreparedHeaders(), 0u);
  EXPECT_EQ(S.LongMessagesInFlight(), 0u);
  // Releasing the hold after close must not deliver a done for the closed output.
  S.HoldLongDone(false);
  S.WaitIdle();
  EXPECT_EQ(In.Size(), 0u);
  EXPECT_EQ(Out.Size(), 0u);  // no done after close

  HMIDIIN again = nullptr;
  // A removed slot cannot be opened again, and the failed open clears the handle.
  EXPECT_EQ(S.midiInOpen(&again, 0, Record, 0, CALLBACK_FUNCTION), MIDIERR_NODEVICE);
  EXPECT_EQ(again, nullptr);
  EXPECT_NE(OpenIn(1), nullptr);  // the others are untouched
}

// Param2 of input is milliseconds since start unless the sender gives a time, as the 26th message
// does.
TEST_F(VirtualServiceTest, TimeStampsCountFromStart) {
  HMIDIIN h = OpenIn();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(S.midiInStart(h), 0u);
  for (int i = 0; i < 50; ++i) {
    if (i == 25)
      S.SendShort(0, 0xFE, 0xABCDEFu);
    else
      S.SendShort(0, 0xFE);
  }
  S.WaitIdle();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - before)
                           .count();

  ASSERT_EQ(In.Size(), 50u);
  EXPECT_EQ(In[25].Param2, 0xABCDEFu);
  std::uintptr_t previous = 0;
  for (std::size_t i = 0; i < 50; ++i) {
    // The explicit time is skipped, since it is neither ordered nor bounded.
    if (i == 25) continue;
    SCOPED_TRACE(i);
    // Times never decrease and stay within the time measured from just before start.
    EXPECT_GE(In[i].Param2, previous);
    EXPECT_LE(In[i].Param2, static_cast<std::uintptr_t>(elapsed));  // relative, not absolute
    previous = In[i].Param2;
  }
}

TEST_F(VirtualServiceTest, LongMessageIsRecordedAtOnceAndDoneLaterOnTheServiceThread) {
  std::vector<std::pair<std::thread::id, TRecordedOutput>> hooked;
  // The hook records which thread delivers each output, and for which device.
  S.SetOutputHook([&](std::uint32_t id, const TRecordedOutput& rec) {
    EXPECT_EQ(id, 0u);
    hooked.emplace_back(std::this_thread::get_id(), rec);
  });
  const std::vector<std::uint8_t> bytes = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  HMIDIOUT h = OpenOut();
  S.HoldLongDone(true);
  MIDIHDR* b = Sent(h, bytes);

  ASSERT_EQ(hooked.size(), 1u);
  // The hook runs at once on the calling thread, while the done waits for the service thread.
  EXPECT_EQ(hooked[0].first, std::this_thread::get_id());
  EXPECT_TRUE(hooked[0].second.IsLong);
  EXPECT_EQ(hooked[0].second.Bytes, bytes);
  ASSERT_EQ(S.OutputLog(0).size(), 1u);
  EXPECT_EQ(S.OutputLog(0)[0].Bytes, bytes);
  EXPECT_EQ(S.LongMessagesInFlight(), 1u);
  // Held, the header is still queued and not done.
  EXPECT_EQ(b->dwFlags & (MHDR_DONE | MHDR_INQUEUE), MHDR_INQUEUE);
  S.WaitIdle();
  // WaitIdle does not release a held done.
  EXPECT_EQ(Out.Size(), 0u);

  S.HoldLongDone(false);
  S.WaitIdle();
  ASSERT_EQ(Out.Size(), 1u);
  EXPECT_EQ(Out[0].Msg, MOM_DONE);
  EXPECT_EQ(Out[0].Param1, Address(b));
  EXPECT_EQ(Out[0].Handle, Address(h));
  EXPECT_NE(Out[0].Thread, std::this_thread::get_id());
  EXPECT_EQ(b->dwFlags & (MHDR_DONE | MHDR_INQUEUE), MHDR_DONE);
  EXPECT_EQ(S.LongMessagesInFlight(), 0u);

  EXPECT_EQ(S.midiOutShortMsg(h, 0x007F3C90), 0u);
  ASSERT_EQ(hooked.size(), 2u);
  EXPECT_EQ(hooked[1].second.Short, 0x007F3C90u);
  // The log already holds two entries, so a zero wait succeeds at once.
  EXPECT_TRUE(S.WaitOutput(0, 2, std::chrono::milliseconds(0)));
  EXPECT_EQ(S.midiOutUnprepareHeader(h, b, MIDIHDR_SIZE), 0u);
  EXPECT_EQ(S.midiOutClose(h), 0u);
}

TEST_F(VirtualServiceTest, VolumeGoesByNumberAndTheMapperAnswersAsAnOutput) {
  TVirtualOutputDevice mapper = OutputNamed("Mapper", MIDICAPS_VOLUME);
  mapper.Technology = MOD_MAPPER;
  mapper.Volume = 0x1234'5678;
  S.SetMapper(mapper);
  // The mapper is not counted among the numbered outputs.
  EXPECT_EQ(S.midiOutGetNumDevs(), 2u);
  MIDIOUTCAPS caps;
  ASSERT_EQ(S.midiOutGetDevCapsA(MIDI_MAPPER, &caps, MIDIOUTCAPS_SIZE), 0u);
  EXPECT_EQ(caps.szPname, "Mapper");
  EXPECT_EQ(caps.wTechnology, MOD_MAPPER);

  std::uint32_t volume = 0;
  ASSERT_EQ(S.midiOutGetVolume(MIDI_MAPPER, &volume), 0u);
  EXPECT_EQ(volume, 0x1234'5678u);
  // Volume set by number on a closed output is kept and read back once it is open.
  ASSERT_EQ(S.midiOutSetVolume(0, 0xAAAA'5555), 0u);  // closed
  HMIDIOUT h = OpenOut(0);
  ASSERT_EQ(S.midiOutGetVolume(0, &volume), 0u);  // open
  EXPECT_EQ(volume, 0xAAAA'5555u);

  // The mapper keeps its own log, apart from output 0.
  HMIDIOUT m = OpenOut(MIDI_MAPPER);
  ASSERT_EQ(S.midiOutShortMsg(m, 0x90), 0u);
  EXPECT_EQ(S.OutputLog(MIDI_MAPPER).size(), 1u);
  EXPECT_TRUE(S.OutputLog(0).empty());
  EXPECT_EQ(S.OpenOutputs(), 2u);
  EXPECT_EQ(S.midiOutClose(m), 0u);
  EXPECT_EQ(S.midiOutClose(h), 0u);

  // Clearing the mapper makes its id unknown again.
  S.SetMapper(std::nullopt);
  EXPECT_EQ(S.midiOutGetVolume(MIDI_MAPPER, &volume), MMSYSERR_BADDEVICEID);
}

}  // namespace
}  // namespace velora

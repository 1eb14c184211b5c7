// The contract every MIDI service keeps, whatever its backend: state rules, device numbers,
// flags, buffers, callback threads, reset and close, error texts. Each service runs it
// through an adapter (ServiceUnderTest.h).
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/MessageWindow.h"
#include "tests/contract/ServiceUnderTest.h"

namespace velora::contract {
namespace {

// What the callback saw.
struct TCall {
  std::uint32_t Msg;
  std::uintptr_t Param1;
  std::uintptr_t Param2;
  std::uint32_t Bytes;  // bytes recorded, for a header
  TBytes Data;          // what the header's buffer held, for input
  std::thread::id Thread;
};

// Records each callback one handle makes. The test thread reads the record while the service
// thread keeps adding to it, so only the list is locked, and late callbacks are counted apart from
// it.
class TRecorder {
 public:
  // Has the MidiCallback shape, so it can be passed to open. The first argument is ignored, and
  // the instance argument carries the recorder's address from Instance(). Header bytes are copied
  // at once because the test may unprepare or reuse the buffer after the callback returns.
  static void Callback(std::uintptr_t, std::uint32_t msg, std::uintptr_t instance,
                       std::uintptr_t param1, std::uintptr_t param2) {
    auto* self = reinterpret_cast<TRecorder*>(instance);
    // acquire: pairs with the release in MarkClosed.
    if (self->FClosed.load(std::memory_order_acquire)) ++self->FLate;
    TCall call{msg, param1, param2, 0, {}, std::this_thread::get_id()};
    // Only these three messages carry a MIDIHDR pointer in param1. For MIM_DATA, param1 is the
    // packed short message itself.
    if (msg == MIM_LONGDATA || msg == MIM_LONGERROR || msg == MOM_DONE) {
      const auto* header = reinterpret_cast<const MIDIHDR*>(param1);
      call.Bytes = header->dwBytesRecorded;
      // Output headers hold what the test sent, so for MOM_DONE only the byte count is kept.
      if (msg != MOM_DONE) call.Data.assign(header->lpData, header->lpData + call.Bytes);
    }
    std::lock_guard lock(self->FMutex);
    self->FCalls.push_back(std::move(call));
  }

  // The recorder must outlive every handle opened with this instance. As fixture members, both
  // recorders are destroyed only after TearDown has closed In and Out.
  std::uintptr_t Instance() { return reinterpret_cast<std::uintptr_t>(this); }
  // Returns a copy, so callers can index into it while new callbacks keep arriving.
  std::vector<TCall> Calls() {
    std::lock_guard lock(FMutex);
    return FCalls;
  }
  // The result of WaitUntil is ignored. On a timeout, fewer than count calls come back, and
  // callers catch that by checking the size.
  std::vector<TCall> WaitFor(std::size_t count) {
    WaitUntil([&] { return Calls().size() >= count; });
    return Calls();
  }
  void Clear() {
    std::lock_guard lock(FMutex);
    FCalls.clear();
  }
  // From here on every callback is one too many.
  void MarkClosed() { FClosed.store(true, std::memory_order_release); }
  int Late() const { return FLate.load(); }

 private:
  std::mutex FMutex;
  std::vector<TCall> FCalls;
  std::atomic<bool> FClosed{false};
  std::atomic<int> FLate{0};
};

// Pairs a header with the buffer it describes. Data always has at least one byte, so lpData is a
// real pointer even for an empty buffer: TBuffer(0) gives a one-byte Data but dwBufferLength 0.
struct TBuffer {
  explicit TBuffer(std::uint32_t size) : Data(size ? size : 1) {
    // lpData points into Data. Code that assigns a new vector to Data must point lpData at it
    // again, as the long-message test does.
    Header.lpData = reinterpret_cast<decltype(Header.lpData)>(Data.data());
    Header.dwBufferLength = size;
  }
  TBytes Data;
  MIDIHDR Header{};
};

// Captured during static initialization, on the thread that then runs the tests. A callback
// reporting this id ran on the caller's thread rather than the service's.
const std::thread::id kTestThread = std::this_thread::get_id();

// Runs every test once per adapter from ServicesUnderTest, with a fresh adapter for each test.
class ServiceContract : public ::testing::TestWithParam<TServiceAdapter> {
 protected:
  void SetUp() override {
    // S points into Sut and stays valid only while Sut lives.
    Sut = GetParam().Make();
    ASSERT_TRUE(Sut);
    S = &Sut->Service();
  }
  // Close refuses while input buffers are still queued, so TearDown resets, unprepares and then
  // closes, in that order. Tests that close a handle themselves set In or Out to nullptr so
  // TearDown leaves it alone.
  void TearDown() override {
    if (In) {
      S->midiInReset(In);
      for (TBuffer* b : InBuffers) S->midiInUnprepareHeader(In, &b->Header, MIDIHDR_SIZE);
      S->midiInClose(In);
    }
    if (Out) {
      // Output close is retried while long messages are still in flight.
      WaitUntil([&] { return S->midiOutClose(Out) != MIDIERR_STILLPLAYING; });
    }
  }

  bool Diverges(TContractCase c) const { return Sut->KnownDivergences().count(c) > 0; }

  // Opens device `id` through `open`; a refused open must leave no handle behind.
  template <typename THandle>
  MMRESULT OpenLeavingNoHandle(MMRESULT (TMidiService::*open)(THandle*, std::uint32_t, MidiCallback,
                                                              std::uintptr_t, std::uint32_t),
                               std::uint32_t id) {
    // The handle starts non-null, so a refused open that simply leaves it untouched is caught; a
    // refused open has to write nullptr.
    THandle h = reinterpret_cast<THandle>(1);
    // The instance is 0 because no recorder is expected to receive anything from these opens.
    const MMRESULT r = (S->*open)(&h, id, &TRecorder::Callback, 0, CALLBACK_FUNCTION);
    if (r != MMSYSERR_NOERROR) {
      EXPECT_EQ(h, nullptr) << "a refused open left a handle";
    }
    return r;
  }

  // start is false only where a test needs a handle that was never started.
  void OpenInput(bool start = true) {
    ASSERT_EQ(S->midiInOpen(&In, Sut->Input(), &TRecorder::Callback, InCalls.Instance(),
                            CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    ASSERT_NE(In, nullptr);
    if (start) {
      ASSERT_EQ(S->midiInStart(In), MMSYSERR_NOERROR);
    }
  }
  void OpenOutput() {
    ASSERT_EQ(S->midiOutOpen(&Out, Sut->Output(), &TRecorder::Callback, OutCalls.Instance(),
                             CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    ASSERT_NE(Out, nullptr);
  }
  // Prepares and adds an input buffer that TearDown takes back.
  void AddInputBuffer(TBuffer& buffer) {
    ASSERT_EQ(S->midiInPrepareHeader(In, &buffer.Header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
    InBuffers.push_back(&buffer);
    ASSERT_EQ(S->midiInAddBuffer(In, &buffer.Header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
  }
  // Sends one long message and waits for its completion; returns the send's result.
  MMRESULT SendLong(TBuffer& buffer) {
    EXPECT_EQ(S->midiOutPrepareHeader(Out, &buffer.Header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
    // Counting the calls beforehand lets the completion be found by index even when earlier
    // completions are already recorded.
    const std::size_t before = OutCalls.Calls().size();
    const MMRESULT r = S->midiOutLongMsg(Out, &buffer.Header, MIDIHDR_SIZE);
    if (r == MMSYSERR_NOERROR) {
      const std::vector<TCall> calls = OutCalls.WaitFor(before + 1);
      EXPECT_EQ(calls.size(), before + 1);
      if (calls.size() > before) {
        EXPECT_EQ(calls[before].Msg, MOM_DONE);
        EXPECT_EQ(calls[before].Param1, reinterpret_cast<std::uintptr_t>(&buffer.Header));
        EXPECT_NE(calls[before].Thread, kTestThread);
      }
      // The callback and the DONE flag may show up in either order, so the flag is waited for
      // rather than read once.
      EXPECT_TRUE(WaitUntil([&] { return buffer.Header.dwFlags & MHDR_DONE; }));
      EXPECT_FALSE(buffer.Header.dwFlags & MHDR_INQUEUE);
    }
    EXPECT_EQ(S->midiOutUnprepareHeader(Out, &buffer.Header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
    return r;
  }

  std::unique_ptr<TServiceUnderTest> Sut;
  TMidiService* S = nullptr;
  TRecorder InCalls, OutCalls;
  HMIDIIN In = nullptr;
  HMIDIOUT Out = nullptr;
  std::vector<TBuffer*> InBuffers;
};

// GTEST_SKIP returns from the test. Placed at the end of a test, it lets the shared checks run
// first and still reports the divergence as a skip.
#define SKIP_IF_DIVERGES(c) \
  if (Diverges(c)) GTEST_SKIP() << GetParam().Name << " does not keep this yet: " #c

// A device that goes keeps its number (nothing else moves), is not there and cannot be
// opened; back under its name it takes the same number and works. A service that can tell
// says so through the window it was given.
TEST_P(ServiceContract, DeviceThatGoesKeepsItsNumberAndComesBackUnderIt) {
  int notices = 0;
  // Counts only the message number that is registered below. Any other message reaching the window
  // is ignored.
  const HWND window = AllocateHWnd([&](TMessage& m) { notices += m.Msg == WM_USER + 7 ? 1 : 0; });
  ASSERT_TRUE(window);
  // When the service cannot report changes through a window, lookUntil stops demanding a notice
  // and waits only for presence.
  const bool tells =
      S->SetDeviceChangeWindow(reinterpret_cast<std::uintptr_t>(window), WM_USER + 7);
  // Each round pumps the window's messages, so notices posted by the service reach the counter.
  const auto lookUntil = [&](bool present) {
    return WaitUntil([&] {
      ProcessMessages();
      S->midiOutGetNumDevs();  // looks again
      return S->OutputPresent(Sut->Output()) == present && (!tells || notices > 0);
    });
  };
  // Taken before unplugging, so the device count can be compared after the port goes and after it
  // comes back.
  const std::uint32_t outputs = S->midiOutGetNumDevs();
  EXPECT_TRUE(S->OutputPresent(Sut->Output()));

  Sut->UnplugOutput();
  EXPECT_TRUE(lookUntil(false)) << "still there, or not told";
  EXPECT_EQ(S->midiOutGetNumDevs(), outputs);
  EXPECT_TRUE(S->InputPresent(Sut->Input()));
  // The number is still known, so the open must fail with NODEVICE rather than BADDEVICEID.
  EXPECT_EQ(OpenLeavingNoHandle(&TMidiService::midiOutOpen, Sut->Output()), MIDIERR_NODEVICE);

  // Cleared so that the return has to produce a notice of its own.
  notices = 0;
  Sut->PlugOutputBack();
  EXPECT_TRUE(lookUntil(true)) << "not back, or not told";
  EXPECT_EQ(S->midiOutGetNumDevs(), outputs);
  OpenOutput();
  // The short message is packed with the status in the low byte, so 0x403C90 reaches the
  // synthesizer as 0x90, 0x3C, 0x40.
  ASSERT_EQ(S->midiOutShortMsg(Out, 0x403C90), MMSYSERR_NOERROR);
  EXPECT_EQ(Sut->WaitReceived(1), (std::vector<TBytes>{{0x90, 0x3C, 0x40}}));

  // The window is unregistered before it is destroyed, so the service no longer posts to it.
  S->SetDeviceChangeWindow(0, 0);
  DeallocateHWnd(window);
}

TEST_P(ServiceContract, DeviceNumbersCountFromZeroAndUnknownOnesAreRefused) {
  const std::uint32_t inputs = S->midiInGetNumDevs();
  const std::uint32_t outputs = S->midiOutGetNumDevs();
  ASSERT_LT(Sut->Input(), inputs);
  ASSERT_LT(Sut->Output(), outputs);
  // The count must not change between two calls when no device came or went.
  EXPECT_EQ(S->midiInGetNumDevs(), inputs) << "the count changed with nothing coming or going";

  MIDIINCAPS inCaps;
  ASSERT_EQ(S->midiInGetDevCapsA(Sut->Input(), &inCaps, MIDIINCAPS_SIZE), MMSYSERR_NOERROR);
  EXPECT_FALSE(inCaps.szPname.empty());
  MIDIOUTCAPS outCaps;
  ASSERT_EQ(S->midiOutGetDevCapsA(Sut->Output(), &outCaps, MIDIOUTCAPS_SIZE), MMSYSERR_NOERROR);
  EXPECT_FALSE(outCaps.szPname.empty());
  // A caps record one byte short must be refused, and so must a missing one.
  EXPECT_EQ(S->midiInGetDevCapsA(Sut->Input(), &inCaps, MIDIINCAPS_SIZE - 1), MMSYSERR_INVALPARAM);
  EXPECT_EQ(S->midiInGetDevCapsA(Sut->Input(), nullptr, MIDIINCAPS_SIZE), MMSYSERR_INVALPARAM);
  // The output query is given the input record's size, which is not the size it expects.
  EXPECT_EQ(S->midiOutGetDevCapsA(Sut->Output(), &outCaps, MIDIINCAPS_SIZE), MMSYSERR_INVALPARAM);
  EXPECT_EQ(S->midiOutGetDevCapsA(Sut->Output(), nullptr, MIDIOUTCAPS_SIZE), MMSYSERR_INVALPARAM);

  // Unknown numbers, for every operation that takes one. The mapper is an output number only.
  const std::vector<std::uint32_t> badInputs = {inputs, inputs + 7, MIDI_MAPPER};
  const std::vector<std::uint32_t> badOutputs = {outputs, outputs + 7};
  // Ids is a reference; badInputs and badOutputs outlive the operations list.
  struct TByNumber {
    const char* Name;
    const std::vector<std::uint32_t>& Ids;
    std::function<MMRESULT(std::uint32_t)> Call;
  };
  std::uint32_t volume = 0;
  const std::vector<TByNumber> operations = {
      {"input caps", badInputs,
       [&](std::uint32_t id) { return S->midiInGetDevCapsA(id, &inCaps, MIDIINCAPS_SIZE); }},
      {"input open", badInputs,
       [&](std::uint32_t id) { return OpenLeavingNoHandle(&TMidiService::midiInOpen, id); }},
      {"output caps", badOutputs,
       [&](std::uint32_t id) { return S->midiOutGetDevCapsA(id, &outCaps, MIDIOUTCAPS_SIZE); }},
      {"output open", badOutputs,
       [&](std::uint32_t id) { return OpenLeavingNoHandle(&TMidiService::midiOutOpen, id); }},
      {"get volume", badOutputs,
       [&](std::uint32_t id) { return S->midiOutGetVolume(id, &volume); }},
      {"set volume", badOutputs, [&](std::uint32_t id) { return S->midiOutSetVolume(id, 0); }},
      {"driver message", badOutputs,
       [&](std::uint32_t id) { return S->midiOutMessage(id, 0, 0, 0); }},
  };
  // Each operation is tried with each of its bad numbers. With two inputs, for example, the input
  // operations see 2, 9 and MIDI_MAPPER.
  for (const TByNumber& op : operations)
    for (const std::uint32_t id : op.Ids)
      EXPECT_EQ(op.Call(id), MMSYSERR_BADDEVICEID) << op.Name << " " << id;
}

// Flags that do not match the callback are refused, rather than opening a device whose callback
// never runs or one that calls nothing.
TEST_P(ServiceContract, FlagsSayWhetherThereIsACallback) {
  struct TCase {
    bool Callback;
    std::uint32_t Flags;
    MMRESULT Expected;
    // Set for the mismatched rows when the service is known not to refuse them yet.
    bool Diverging;
  };
  const bool mismatchDiverges = Diverges(ccFlagsMustMatchTheCallback);
  const std::array<TCase, 5> cases = {{
      {true, CALLBACK_FUNCTION, MMSYSERR_NOERROR, false},
      {false, 0, MMSYSERR_NOERROR, false},
      {true, 0, MMSYSERR_INVALFLAG, mismatchDiverges},
      {false, CALLBACK_FUNCTION, MMSYSERR_INVALPARAM, mismatchDiverges},
      {true, 0x50000, MMSYSERR_INVALFLAG, false},  // an event, which we do not offer
  }};
  for (const TCase& c : cases) {
    // Diverging rows are skipped, not failed; the SKIP at the end reports them.
    if (c.Diverging) continue;
    SCOPED_TRACE("callback " + std::to_string(c.Callback) + ", flags " + std::to_string(c.Flags));
    const MidiCallback callback = c.Callback ? &TRecorder::Callback : nullptr;
    HMIDIIN in = nullptr;
    EXPECT_EQ(S->midiInOpen(&in, Sut->Input(), callback, InCalls.Instance(), c.Flags), c.Expected);
    // A handle has to come back exactly when the open succeeds.
    EXPECT_EQ(in != nullptr, c.Expected == MMSYSERR_NOERROR);
    if (in) {
      EXPECT_EQ(S->midiInClose(in), MMSYSERR_NOERROR);
    }
    HMIDIOUT out = nullptr;
    EXPECT_EQ(S->midiOutOpen(&out, Sut->Output(), callback, OutCalls.Instance(), c.Flags),
              c.Expected);
    EXPECT_EQ(out != nullptr, c.Expected == MMSYSERR_NOERROR);
    if (out) {
      EXPECT_EQ(S->midiOutClose(out), MMSYSERR_NOERROR);
    }
  }
  // A refused open holds nothing.
  OpenInput();
  // Opening both sides again after all the cases shows that none of the refused opens left
  // anything held.
  OpenOutput();
  SKIP_IF_DIVERGES(ccFlagsMustMatchTheCallback);
}

TEST_P(ServiceContract, HandlesThatAreNotOpenAreInvalid) {
  OpenInput();
  OpenOutput();
  HMIDIIN closedIn = nullptr;
  HMIDIOUT closedOut = nullptr;
  ASSERT_EQ(S->midiInClose(In), MMSYSERR_NOERROR);
  ASSERT_EQ(S->midiOutClose(Out), MMSYSERR_NOERROR);
  // The closed handles move to locals, so In and Out become nullptr and TearDown does not close
  // them a second time.
  std::swap(closedIn, In);
  std::swap(closedOut, Out);
  TBuffer buffer(16);
  std::uint16_t patches[128] = {};
  const std::vector<std::pair<const char*, std::function<MMRESULT(HMIDIIN)>>> inOps = {
      {"close", [&](HMIDIIN h) { return S->midiInClose(h); }},
      {"start", [&](HMIDIIN h) { return S->midiInStart(h); }},
      {"stop", [&](HMIDIIN h) { return S->midiInStop(h); }},
      {"reset", [&](HMIDIIN h) { return S->midiInReset(h); }},
      {"prepare", [&](HMIDIIN h) { return S->midiInPrepareHeader(h, &buffer.Header, 64); }},
      {"unprepare", [&](HMIDIIN h) { return S->midiInUnprepareHeader(h, &buffer.Header, 64); }},
      {"add", [&](HMIDIIN h) { return S->midiInAddBuffer(h, &buffer.Header, 64); }},
  };
  const std::vector<std::pair<const char*, std::function<MMRESULT(HMIDIOUT)>>> outOps = {
      {"close", [&](HMIDIOUT h) { return S->midiOutClose(h); }},
      {"short", [&](HMIDIOUT h) { return S->midiOutShortMsg(h, 0x90); }},
      {"prepare", [&](HMIDIOUT h) { return S->midiOutPrepareHeader(h, &buffer.Header, 64); }},
      {"unprepare", [&](HMIDIOUT h) { return S->midiOutUnprepareHeader(h, &buffer.Header, 64); }},
      {"long", [&](HMIDIOUT h) { return S->midiOutLongMsg(h, &buffer.Header, 64); }},
      {"patches", [&](HMIDIOUT h) { return S->midiOutCachePatches(h, 0, patches, 0); }},
      {"drums", [&](HMIDIOUT h) { return S->midiOutCacheDrumPatches(h, 0, patches, 0); }},
  };
  // Each operation is tried both on nullptr and on a handle that was open and is now closed.
  for (const auto& [name, op] : inOps) {
    EXPECT_EQ(op(nullptr), MMSYSERR_INVALHANDLE) << "input " << name << " on no handle";
    EXPECT_EQ(op(closedIn), MMSYSERR_INVALHANDLE) << "input " << name << " on a closed handle";
  }
  for (const auto& [name, op] : outOps) {
    EXPECT_EQ(op(nullptr), MMSYSERR_INVALHANDLE) << "output " << name << " on no handle";
    EXPECT_EQ(op(closedOut), MMSYSERR_INVALHANDLE) << "output " << name << " on a closed handle";
  }
}

TEST_P(ServiceContract, HeadersMustBePreparedOnTheHandleThatQueuesThem) {
  OpenInput();
  OpenOutput();
  TBuffer buffer(16);
  // A header that was never prepared is refused on both sides.
  EXPECT_EQ(S->midiInAddBuffer(In, &buffer.Header, MIDIHDR_SIZE), MIDIERR_UNPREPARED);
  EXPECT_EQ(S->midiOutLongMsg(Out, &buffer.Header, MIDIHDR_SIZE), MIDIERR_UNPREPARED);

  // Prepared and unprepared again is as good as never prepared.
  ASSERT_EQ(S->midiInPrepareHeader(In, &buffer.Header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
  EXPECT_TRUE(buffer.Header.dwFlags & MHDR_PREPARED);
  ASSERT_EQ(S->midiInUnprepareHeader(In, &buffer.Header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
  EXPECT_FALSE(buffer.Header.dwFlags & MHDR_PREPARED);
  EXPECT_EQ(S->midiInAddBuffer(In, &buffer.Header, MIDIHDR_SIZE), MIDIERR_UNPREPARED);

  // Header records of the wrong size, or none, are refused before anything else.
  for (const std::uint32_t size : {0u, MIDIHDR_SIZE - 1, MIDIHDR_SIZE + 1}) {
    // The size check must fail before any other check: 0, one short and one over are each refused
    // on both sides.
    EXPECT_EQ(S->midiInPrepareHeader(In, &buffer.Header, size), MMSYSERR_INVALPARAM) << size;
    EXPECT_EQ(S->midiOutPrepareHeader(Out, &buffer.Header, size), MMSYSERR_INVALPARAM) << size;
  }
  EXPECT_EQ(S->midiInPrepareHeader(In, nullptr, MIDIHDR_SIZE), MMSYSERR_INVALPARAM);
  EXPECT_EQ(S->midiOutPrepareHeader(Out, nullptr, MIDIHDR_SIZE), MMSYSERR_INVALPARAM);

  SKIP_IF_DIVERGES(ccHeaderOfAnotherHandleRefused);
  // The header is prepared on the input handle, and the output handle must not accept it.
  ASSERT_EQ(S->midiInPrepareHeader(In, &buffer.Header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
  EXPECT_EQ(S->midiOutLongMsg(Out, &buffer.Header, MIDIHDR_SIZE), MIDIERR_UNPREPARED);
  ASSERT_EQ(S->midiInUnprepareHeader(In, &buffer.Header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
  ASSERT_EQ(S->midiOutPrepareHeader(Out, &buffer.Header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
  EXPECT_EQ(S->midiInAddBuffer(In, &buffer.Header, MIDIHDR_SIZE), MIDIERR_UNPREPARED);
  EXPECT_EQ(S->midiOutUnprepareHeader(Out, &buffer.Header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
  // Nothing was sent, so no MOM_DONE may have been recorded.
  EXPECT_TRUE(OutCalls.Calls().empty());
}

TEST_P(ServiceContract, QueuedBuffersAreStillPlayingUntilResetHandsThemBack) {
  OpenInput();
  TBuffer buffer(16);
  AddInputBuffer(buffer);
  EXPECT_TRUE(buffer.Header.dwFlags & MHDR_INQUEUE);
  EXPECT_FALSE(buffer.Header.dwFlags & MHDR_DONE);
  // While the buffer is queued, unprepare, a second add and close are all refused.
  EXPECT_EQ(S->midiInUnprepareHeader(In, &buffer.Header, MIDIHDR_SIZE), MIDIERR_STILLPLAYING);
  EXPECT_EQ(S->midiInAddBuffer(In, &buffer.Header, MIDIHDR_SIZE), MIDIERR_STILLPLAYING);
  EXPECT_EQ(S->midiInClose(In), MIDIERR_STILLPLAYING);
  // Reset takes the buffer out of the queue, and after that unprepare and close succeed.
  ASSERT_EQ(S->midiInReset(In), MMSYSERR_NOERROR);
  EXPECT_EQ(S->midiInUnprepareHeader(In, &buffer.Header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
  // The buffer is already unprepared and the handle is closed here, so TearDown must not touch
  // either again.
  InBuffers.clear();
  EXPECT_EQ(S->midiInClose(In), MMSYSERR_NOERROR);
  In = nullptr;
}

TEST_P(ServiceContract, ResetHandsEveryQueuedBufferBackOnTheServiceThreadBeforeItReturns) {
  // Reset has to hand buffers back whether or not input was ever started.
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "started" : "never started");
    InCalls.Clear();
    OpenInput(started);
    // The buffers live only for this round. Before the round ends they are unprepared, InBuffers
    // is cleared and the handle is closed, so nothing refers to them afterwards.
    std::array<TBuffer, 3> buffers = {TBuffer(16), TBuffer(16), TBuffer(16)};
    for (TBuffer& b : buffers) AddInputBuffer(b);
    ASSERT_EQ(S->midiInReset(In), MMSYSERR_NOERROR);
    // Reset must already have delivered every callback by the time it returns.
    const std::vector<TCall> calls = InCalls.Calls();  // no waiting: they came already
    ASSERT_EQ(calls.size(), buffers.size());
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      // The buffers come back in the order they were added, each with zero bytes recorded.
      EXPECT_EQ(calls[i].Msg, MIM_LONGDATA);
      EXPECT_EQ(calls[i].Param1, reinterpret_cast<std::uintptr_t>(&buffers[i].Header));
      EXPECT_EQ(calls[i].Bytes, 0u);
      EXPECT_TRUE(buffers[i].Header.dwFlags & MHDR_DONE);
      EXPECT_FALSE(buffers[i].Header.dwFlags & MHDR_INQUEUE);
      if (!Diverges(ccResetCallsBackOnTheServiceThread)) {
        EXPECT_NE(calls[i].Thread, kTestThread) << "called back on the caller's thread";
      }
    }
    for (TBuffer& b : buffers)
      EXPECT_EQ(S->midiInUnprepareHeader(In, &b.Header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
    InBuffers.clear();
    EXPECT_EQ(S->midiInClose(In), MMSYSERR_NOERROR);
    In = nullptr;
  }
  // Reported as a skip only after both rounds have run their other checks.
  SKIP_IF_DIVERGES(ccResetCallsBackOnTheServiceThread);
}

TEST_P(ServiceContract, InputAndOutputCallBackFromTheServiceThread) {
  OpenInput();
  OpenOutput();
  TBuffer sysexBuffer(64);
  AddInputBuffer(sysexBuffer);
  // Status 0x90, key 60, velocity 100. Pack must give the same packed form that the callback
  // reports in param1.
  const TBytes note = {0x90, 60, 100};
  Sut->FeedShort(note);
  std::vector<TCall> calls = InCalls.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Msg, MIM_DATA);
  EXPECT_EQ(calls[0].Param1, Pack(note));
  EXPECT_NE(calls[0].Thread, kTestThread);

  const TBytes sysex = Sysex(10);
  Sut->FeedSysex(sysex);
  calls = InCalls.WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Msg, MIM_LONGDATA);
  EXPECT_EQ(calls[1].Param1, reinterpret_cast<std::uintptr_t>(&sysexBuffer.Header));
  EXPECT_EQ(calls[1].Data, sysex);
  // Param2 carries the time stamp; the later message must not have an earlier one.
  EXPECT_GE(calls[1].Param2, calls[0].Param2) << "time stamps ran backwards";
  EXPECT_NE(calls[1].Thread, kTestThread);

  ASSERT_EQ(S->midiOutShortMsg(Out, Pack(note)), MMSYSERR_NOERROR);
  TBuffer longMessage(12);
  std::memcpy(longMessage.Data.data(), Sysex(12).data(), 12);
  EXPECT_EQ(SendLong(longMessage), MMSYSERR_NOERROR);
  // The synthesizer has to receive the short and the long message whole and in sending order.
  EXPECT_EQ(Sut->WaitReceived(2), (std::vector<TBytes>{note, Sysex(12)}));
}

TEST_P(ServiceContract, NoCallbackRunsAfterCloseReturns) {
  OpenInput();
  std::atomic<bool> feeding{true};
  // Feeds input without pause, so callbacks are still arriving when the handle is stopped and
  // closed.
  std::thread feeder([&] {
    // relaxed: a stop request only.
    while (feeding.load(std::memory_order_relaxed)) Sut->FeedShort({0x90, 1, 1});
  });
  // At least ten callbacks show that input is flowing before the shutdown begins.
  InCalls.WaitFor(10);
  ASSERT_EQ(S->midiInStop(In), MMSYSERR_NOERROR);
  ASSERT_EQ(S->midiInReset(In), MMSYSERR_NOERROR);
  ASSERT_EQ(S->midiInClose(In), MMSYSERR_NOERROR);
  // Marked only after close returns; any callback counted from here on broke the contract.
  InCalls.MarkClosed();
  In = nullptr;
  // The pauses give a stray callback time to arrive and be counted, both before and after the
  // feeder stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  feeding = false;
  feeder.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(InCalls.Calls().size(), 10u);
  EXPECT_EQ(InCalls.Late(), 0);

  // Output: closing as soon as the service lets us, with long messages in flight.
  OpenOutput();
  // Held through unique_ptr so that each header keeps its address when the vector grows; the
  // service holds those addresses while the messages are queued.
  std::vector<std::unique_ptr<TBuffer>> messages;
  for (int i = 0; i < 32; ++i) {
    auto& m = messages.emplace_back(std::make_unique<TBuffer>(8));
    std::memcpy(m->Data.data(), Sysex(8).data(), 8);
    ASSERT_EQ(S->midiOutPrepareHeader(Out, &m->Header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
    ASSERT_EQ(S->midiOutLongMsg(Out, &m->Header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
  }
  MMRESULT closed = MMSYSERR_ERROR;
  // The result of each try is kept, so the last one can be checked once close stops reporting
  // STILLPLAYING.
  EXPECT_TRUE(WaitUntil([&] { return (closed = S->midiOutClose(Out)) != MIDIERR_STILLPLAYING; }));
  EXPECT_EQ(closed, MMSYSERR_NOERROR);
  OutCalls.MarkClosed();
  Out = nullptr;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(OutCalls.Late(), 0);
}

TEST_P(ServiceContract, EmptyBuffersComeBackEmptyAndNothingIsSent) {
  SKIP_IF_DIVERGES(ccEmptyBuffersAccepted);
  OpenInput();
  OpenOutput();
  // An empty header, whose buffer length is 0 but whose pointer is real.
  TBuffer empty(0);
  AddInputBuffer(empty);
  // The empty buffer is queued, and reset must hand it back with zero bytes.
  ASSERT_EQ(S->midiInReset(In), MMSYSERR_NOERROR);
  const std::vector<TCall> calls = InCalls.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Param1, reinterpret_cast<std::uintptr_t>(&empty.Header));
  EXPECT_EQ(calls[0].Bytes, 0u);

  TBuffer emptyOut(0);
  EXPECT_EQ(SendLong(emptyOut), MMSYSERR_NOERROR);
  // The marker must be the first message received, which shows that the empty long message sent
  // nothing.
  const TBytes marker = {0x90, 2, 2};
  ASSERT_EQ(S->midiOutShortMsg(Out, Pack(marker)), MMSYSERR_NOERROR);
  EXPECT_EQ(Sut->WaitReceived(1), (std::vector<TBytes>{marker}));
}

TEST_P(ServiceContract, LongMessagesUpToTheLimitTravelWholeAndLongerOnesAreRefused) {
  OpenOutput();
  // A limit of 0 means the service has no limit of its own, so the largest size a 16-bit length
  // allows is used instead.
  const std::size_t limit = Sut->Traits().LongMessageLimit;
  const std::size_t largest = limit ? limit : 65535;
  TBuffer whole(static_cast<std::uint32_t>(largest));
  // Data is replaced with the message, so lpData has to be pointed at the new vector; the length
  // is already set.
  whole.Data = Sysex(largest);
  whole.Header.lpData = reinterpret_cast<decltype(whole.Header.lpData)>(whole.Data.data());
  EXPECT_EQ(SendLong(whole), MMSYSERR_NOERROR);
  EXPECT_EQ(Sut->WaitReceived(1), (std::vector<TBytes>{Sysex(largest)}));
  if (!limit) return;  // the service carries every size a header can describe

  // One byte over the limit.
  TBuffer tooLong(static_cast<std::uint32_t>(limit + 1));
  tooLong.Data = Sysex(limit + 1);
  tooLong.Header.lpData = reinterpret_cast<decltype(tooLong.Header.lpData)>(tooLong.Data.data());
  const std::size_t callsBefore = OutCalls.Calls().size();
  // SendLong still prepares and unprepares the header, so the refused send leaves nothing
  // prepared.
  EXPECT_EQ(SendLong(tooLong), MMSYSERR_INVALPARAM);
  EXPECT_FALSE(tooLong.Header.dwFlags & MHDR_INQUEUE);
  const TBytes marker = {0x90, 3, 3};
  ASSERT_EQ(S->midiOutShortMsg(Out, Pack(marker)), MMSYSERR_NOERROR);
  // Only the whole message and the marker may arrive; the refused message must not reach the
  // synthesizer.
  EXPECT_EQ(Sut->WaitReceived(2), (std::vector<TBytes>{Sysex(largest), marker}));
  // A refused message must not produce a MOM_DONE.
  EXPECT_EQ(OutCalls.Calls().size(), callsBefore) << "a refused message completed";
}

TEST_P(ServiceContract, EveryCodeHasItsTextAndUnknownCodesAreRefused) {
  // Every known code must have its text; the gaps in this list are tested as unknown below.
  const std::vector<MMRESULT> codes = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                       12, 20, 21, 64, 65, 66, 67, 68, 69, 70, 71};
  using TGetText = std::function<MMRESULT(MMRESULT, char*, std::uint32_t)>;
  const std::vector<std::pair<const char*, TGetText>> getters = {
      {"input",
       [&](MMRESULT c, char* t, std::uint32_t n) { return S->midiInGetErrorTextA(c, t, n); }},
      {"output",
       [&](MMRESULT c, char* t, std::uint32_t n) { return S->midiOutGetErrorTextA(c, t, n); }},
  };
  for (const auto& [side, get] : getters) {
    SCOPED_TRACE(side);
    char text[128];
    for (const MMRESULT code : codes) {
      ASSERT_EQ(get(code, text, sizeof text), MMSYSERR_NOERROR) << code;
      // The text must match MidiResultText exactly, on both the input and the output side.
      ASSERT_NE(MidiResultText(code), nullptr) << code;
      EXPECT_STREQ(text, MidiResultText(code)) << code;
    }
    // Numbers in the gaps and past the end of the known codes are refused.
    for (const MMRESULT code : {13u, 19u, 22u, 63u, 72u, 1000u})
      EXPECT_EQ(get(code, text, sizeof text), MMSYSERR_BADERRNUM) << code;
    // Cut to fit, always terminated.
    char small[8];
    // Eight bytes hold seven characters and the terminator, so the first seven characters of the
    // text are expected.
    ASSERT_EQ(get(MIDIERR_NODEVICE, small, sizeof small), MMSYSERR_NOERROR);
    EXPECT_EQ(std::string(small), std::string(MidiResultText(MIDIERR_NODEVICE)).substr(0, 7));
    // A missing buffer and a zero length are both refused.
    EXPECT_EQ(get(MIDIERR_NODEVICE, nullptr, 128), MMSYSERR_INVALPARAM);
    EXPECT_EQ(get(MIDIERR_NODEVICE, text, 0), MMSYSERR_INVALPARAM);
  }
}

// Each instance of the suite is named after its adapter, for example RtMidiOnJack.
INSTANTIATE_TEST_SUITE_P(Services, ServiceContract, ::testing::ValuesIn(ServicesUnderTest()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace velora::contract

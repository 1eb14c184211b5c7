/*
 * Implements the MIDI input and output calls against virtual devices that a test adds, removes,
 * returns and feeds. Each call takes Impl::Lock, counts itself in the fault table and may return
 * an injected failure before the handle or device is checked. Test input, input resets and done
 * notices of long output messages go as TWork through the delivery thread, which runs client
 * callbacks without the lock, in the order the work was queued. Short and long output messages are
 * appended to their output's log, which a test reads or waits on. Handle objects are kept until
 * the service is destroyed, so closed handles stay distinct and queued work may still point at
 * them.
 */
#include "platform/virtual/VirtualMidiService.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "platform/WinApi.h"
#include "platform/virtual/VirtualDelivery.h"
#include "platform/virtual/VirtualHeaders.h"
#include "platform/virtual/VirtualOutputLog.h"

namespace velora {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps done notifications bounded when a caller floods an output with long messages.
constexpr std::size_t MaxLongMessagesInFlight = 4096;

// One open of a device. The object lives as long as the service, so a closed handle never
// aliases a later one and queued work may point at it after close.
struct THandleState {
  bool IsInput = true;
  std::uint32_t Device = 0;
  MidiCallback Callback = nullptr;
  std::uintptr_t Instance = 0;
  // Written under the lock; relaxed: the service thread only uses them to skip work early,
  // the lock and the batch hand-over give the ordering that close relies on.
  std::atomic<bool> Closed{false};
  std::atomic<bool> Removed{false};
  bool Started = false;
  // Set by midiInStart only when the handle was not started, so a start after stop or reset
  // restarts the clock; test input is stamped from it, and midiInReset stamps buffers 0 while it
  // still holds the default value.
  Clock::time_point StartTime{};
  std::deque<MIDIHDR*> Buffers;  // input buffers added and not handed back, oldest first
  std::size_t InFlight = 0;      // long output messages not yet done
};

struct TInputState {
  TVirtualInputDevice Info;
  bool Removed = false;
  THandleState* Open = nullptr;
};

struct TOutputState {
  TVirtualOutputDevice Info;
  bool Present = true;  // false only for an unset mapper
  bool Removed = false;
  THandleState* Open = nullptr;
  // Every short and long message sent through this output, oldest first; OutputLog copies it and
  // WaitOutput waits for it to reach a length.
  std::vector<TRecordedOutput> Log;
};

// A callback to run once the lock is released: FillBuffers and TakeBuffersBack collect these under
// the lock and invoke them after dropping it.
struct TCall {
  THandleState* Handle;
  std::uint32_t Msg;
  std::uintptr_t Param1;
  std::uintptr_t Param2;
};

// Truncates to whole milliseconds and keeps the low 32 bits of the count, e.g. 250.9 ms after
// start gives 250.
std::uint32_t MillisecondsSince(Clock::time_point start, Clock::time_point now) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// The handle pointer itself is the handle value the client got from open; a handle opened without
// a callback receives nothing.
void Invoke(const TCall& call) {
  THandleState* h = call.Handle;
  if (h->Callback)
    h->Callback(reinterpret_cast<std::uintptr_t>(h), call.Msg, h->Instance, call.Param1,
                call.Param2);
}

THandleState* HandleOf(const TWork& work) {
  return static_cast<THandleState*>(work.Handle);
}

}  // namespace

// All service state; everything but Calls is guarded by Lock, and client callbacks are invoked
// only with Lock released.
struct TVirtualMidiService::Impl {
  mutable std::mutex Lock;

  // These are deques because ids are indexes and Impl keeps pointers into them: emplace_back on a
  // deque leaves existing elements in place, so adding a device moves none in use.
  std::deque<TInputState> Inputs;
  std::deque<TOutputState> Outputs;
  // The mapper lives apart from Outputs and is reached only through MIDI_MAPPER, so the device
  // counts leave it out.
  TOutputState Mapper = UnsetMapper();

  static TOutputState UnsetMapper() {
    TOutputState m;
    m.Present = false;
    return m;
  }

  // Owns every handle ever opened; nothing is erased before the service is destroyed, so a later
  // open never reuses a closed handle's address.
  std::vector<std::unique_ptr<THandleState>> Handles;
  // The handles now open: FindHandle trusts a pointer only after finding it here, so a closed or
  // unknown pointer yields MMSYSERR_INVALHANDLE without being dereferenced.
  std::unordered_set<const void*> OpenHandles;
  THeaderBook Headers;
  TFaultTable Faults;
  TOutputRecorder Recorder;
  // Cleared and refilled for each piece of work instead of built anew, so it keeps its capacity.
  std::vector<TCall> Calls;  // service thread only
  // Done notices of long messages kept back while HoldDone is set; HoldLongDone(false) queues them
  // in the order the messages were sent.
  std::vector<TWork> HeldDone;
  bool HoldDone = false;
  // When this is off, NoteDeviceChange posts nothing; SetDeviceChangeWindow reports its value.
  bool Notices = true;
  std::uintptr_t ChangeWindow = 0;
  std::uint32_t ChangeMessage = 0;

  // Tells the change window, when there is one and notices are on.
  void NoteDeviceChange() {
    // The window and message are copied under the lock and posted only after the lock is released.
    std::uintptr_t window = 0;
    std::uint32_t msg = 0;
    {
      std::lock_guard<std::mutex> lk(Lock);
      if (!Notices) return;
      window = ChangeWindow;
      msg = ChangeMessage;
    }
    if (window) PostMessage(reinterpret_cast<HWND>(window), msg, 0, 0);
  }
  // Constructed after Lock, which it keeps a reference to; as the last member it is destroyed
  // first, so the thread stops before the state Deliver uses is torn down.
  TDeliveryThread Delivery{Lock, [this](TWork& work) { Deliver(work); }};  // last: stops first

  // --- Everything below that takes `lk` or says "lock held" runs with Lock held.

  // What every operation on a handle begins with: the call counted and any injected failure
  // applied, then the handle looked up and, unless `removedToo`, a removed device refused.
  struct TEntry {
    MMRESULT Result = MMSYSERR_NOERROR;
    THandleState* Handle = nullptr;
  };
  TEntry Enter(TMidiOperation op, const void* handle, bool input,
               bool removedToo = false) {  // lock held
    // The fault table is asked first, so an injected failure is returned even for a bad handle,
    // and the call is counted whatever the outcome.
    if (MMRESULT r = Faults.Enter(op)) return {r};
    THandleState* h = FindHandle(handle, input);
    if (!h) return {MMSYSERR_INVALHANDLE};
    // The close calls pass removedToo, so a handle whose device was removed can still be closed.
    if (!removedToo && DeviceRemoved(h)) return {MIDIERR_NODEVICE};
    return {MMSYSERR_NOERROR, h};
  }

  // The same for an operation on an output by number.
  struct TDeviceEntry {
    MMRESULT Result = MMSYSERR_NOERROR;
    TOutputState* Device = nullptr;
  };
  // An unset mapper yields MMSYSERR_BADDEVICEID through FindOutput; a removed output yields
  // MIDIERR_NODEVICE.
  TDeviceEntry EnterOutput(TMidiOperation op, std::uint32_t id) {  // lock held
    if (MMRESULT r = Faults.Enter(op)) return {r};
    TOutputState* device = FindOutput(id);
    if (!device) return {MMSYSERR_BADDEVICEID};
    if (device->Removed) return {MIDIERR_NODEVICE};
    return {MMSYSERR_NOERROR, device};
  }

  TOutputState* FindOutput(std::uint32_t id) {  // lock held
    // MIDI_MAPPER is tested before the range check, so it never indexes Outputs.
    if (id == MIDI_MAPPER) return Mapper.Present ? &Mapper : nullptr;
    return id < Outputs.size() ? &Outputs[id] : nullptr;
  }

  TOutputState& OutputOf(const THandleState* h) {  // lock held
    // Only for output handles; Device stays a valid index because Outputs only grows.
    return h->Device == MIDI_MAPPER ? Mapper : Outputs[h->Device];
  }

  // The handle's own mark: a device that returns does not bring back a handle opened before.
  bool DeviceRemoved(const THandleState* h) {           // lock held
    return h->Removed.load(std::memory_order_relaxed);  // relaxed: written under the lock
  }

  THandleState* FindHandle(const void* handle, bool input) {  // lock held
    // Membership is checked before the cast and the direction must match, so an input handle
    // passed to an output call is refused.
    if (!handle || !OpenHandles.count(handle)) return nullptr;
    auto* h = static_cast<THandleState*>(const_cast<void*>(handle));
    return h->IsInput == input ? h : nullptr;
  }

  // An open and started input for the input calls of tests; nullptr drops the input.
  THandleState* TakingInput(std::uint32_t id, bool startedOnly = true) {  // lock held
    // An unknown id, a removed device or a device with no open handle drops the test's input
    // silently.
    if (id >= Inputs.size() || Inputs[id].Removed) return nullptr;
    THandleState* h = Inputs[id].Open;
    return h && (h->Started || !startedOnly) ? h : nullptr;
  }

  // A handle of a device that disappeared: its buffers and long messages can never come back
  // through the callback, so they are handed back silently and its headers forgotten (they
  // could not be unprepared).
  void ReleaseAbandoned(THandleState* h) {  // lock held
    // Forget marks queued headers done without a callback; dropping h's held done notices keeps
    // HoldLongDone(false) from queuing work for it.
    Headers.Forget(h);
    h->Buffers.clear();
    h->InFlight = 0;
    std::erase_if(HeldDone, [h](const TWork& w) { return w.Handle == h; });
  }

  // Closes `h`, unless it still has work queued on a device that is present.
  MMRESULT Close(std::unique_lock<std::mutex>& lk, THandleState* h, bool busy) {
    // A removed device's handle closes even with buffers or long messages outstanding; a present
    // device's handle with either gets MIDIERR_STILLPLAYING and stays open.
    if (DeviceRemoved(h))
      ReleaseAbandoned(h);
    else if (busy)
      return MIDIERR_STILLPLAYING;
    // relaxed: read by the service thread only to skip work; the lock orders the rest.
    h->Closed.store(true, std::memory_order_relaxed);
    h->Started = false;
    // From here on, every call on this pointer fails with MMSYSERR_INVALHANDLE.
    OpenHandles.erase(h);
    // A device that returned meanwhile may be open again under a new handle.
    THandleState*& open = h->IsInput ? Inputs[h->Device].Open : OutputOf(h).Open;
    if (open == h) open = nullptr;
    // Releases the lock while waiting; once this returns, no callback for h is running, and work
    // taken later sees Closed and is skipped.
    Delivery.WaitForBatch(lk);
    return MMSYSERR_NOERROR;
  }

  MMRESULT Open(bool input, void** slot, std::uint32_t id, MidiCallback callback,
                std::uintptr_t instance, std::uint32_t flags) {  // lock held
    // A null slot is refused first; otherwise the slot is cleared so that every failure below
    // leaves null in it.
    if (!slot) return MMSYSERR_INVALPARAM;
    *slot = nullptr;
    THandleState** open = nullptr;
    bool removed = false;
    if (input) {
      if (id >= Inputs.size()) return MMSYSERR_BADDEVICEID;
      open = &Inputs[id].Open;
      removed = Inputs[id].Removed;
    } else {
      TOutputState* device = FindOutput(id);
      if (!device) return MMSYSERR_BADDEVICEID;
      open = &device->Open;
      removed = device->Removed;
    }
    if (removed) return MIDIERR_NODEVICE;
    // A callback needs exactly CALLBACK_FUNCTION, and no callback needs 0: a callback with flags 0
    // gives MMSYSERR_INVALFLAG, CALLBACK_FUNCTION without a callback gives MMSYSERR_INVALPARAM,
    // and any other flags give MMSYSERR_INVALFLAG.
    if (callback ? flags != CALLBACK_FUNCTION : flags != 0)
      return flags == CALLBACK_FUNCTION ? MMSYSERR_INVALPARAM : MMSYSERR_INVALFLAG;
    // One handle per device: a second open gets MMSYSERR_ALLOCATED until the first handle closes
    // or the device is returned.
    if (*open) return MMSYSERR_ALLOCATED;
    auto state = std::make_unique<THandleState>();
    state->IsInput = input;
    state->Device = id;
    state->Callback = callback;
    state->Instance = instance;
    THandleState* h = state.get();
    Handles.push_back(std::move(state));
    OpenHandles.insert(h);
    *open = h;
    *slot = h;
    return MMSYSERR_NOERROR;
  }

  // --- The halves of the input and output operations that are alike.

  MMRESULT ErrorText(TMidiOperation op, MMRESULT code, char* text, std::uint32_t size) {
    {
      std::lock_guard<std::mutex> lk(Lock);
      // Only the fault table needs the lock; the text is copied after the lock is released.
      if (MMRESULT r = Faults.Enter(op)) return r;
    }
    return CopyMidiResultText(code, text, size);
  }

  template <typename THandle>
  MMRESULT OpenAs(TMidiOperation op, bool input, THandle* handle, std::uint32_t id,
                  MidiCallback callback, std::uintptr_t instance, std::uint32_t flags) {
    std::lock_guard<std::mutex> lk(Lock);
    void* slot = nullptr;
    MMRESULT r = Faults.Enter(op);
    // A null out pointer becomes a null slot, so Open refuses it with MMSYSERR_INVALPARAM while
    // the call is still counted.
    if (!r) r = Open(input, handle ? &slot : nullptr, id, callback, instance, flags);
    // Written on failure too: it holds null after an injected fault or a refused open.
    if (handle) *handle = static_cast<THandle>(slot);
    return r;
  }

  MMRESULT PrepareOn(TMidiOperation op, const void* handle, bool input, MIDIHDR* header,
                     std::uint32_t size) {
    std::lock_guard<std::mutex> lk(Lock);
    const auto e = Enter(op, handle, input);
    // The header is bound to the handle found, so CheckQueueable later accepts it only on that
    // handle.
    return e.Result ? e.Result : Headers.Prepare(e.Handle, header, size);
  }

  MMRESULT UnprepareOn(TMidiOperation op, const void* handle, bool input, MIDIHDR* header,
                       std::uint32_t size) {
    std::lock_guard<std::mutex> lk(Lock);
    const auto e = Enter(op, handle, input);
    // Passing OpenHandles lets a header left behind by a closed handle be unprepared through this
    // one.
    return e.Result ? e.Result : Headers.Unprepare(e.Handle, header, size, OpenHandles);
  }

  // --- Service thread.

  // Runs on the service thread; called without the lock.
  void Deliver(TWork& work) {
    THandleState* h = HandleOf(work);
    // relaxed: an early skip only; a handle closed before this batch was taken is seen
    // through the lock, one closed during it waits for the batch to end.
    if (h->Closed.load(std::memory_order_relaxed)) return;
    switch (work.Kind) {
      case wkShort:
        // Short input queued before the device was removed is dropped; raw messages below stop
        // only at close.
        if (!h->Removed.load(std::memory_order_relaxed))  // relaxed: as Closed above
          Invoke({h, MIM_DATA, work.Param1, work.Param2});
        break;
      case wkRaw:
        Invoke({h, work.Msg, work.Param1, work.Param2});
        break;
      case wkSysex:
        FillBuffers(work);
        break;
      case wkReset: {
        // The buffers are taken under the lock and handed back after it is released, so the
        // callbacks may call into the service.
        Calls.clear();
        {
          std::lock_guard<std::mutex> lk(Lock);
          TakeBuffersBack(h, Calls);
        }
        for (const TCall& call : Calls) Invoke(call);
        break;
      }
      case wkLongDone:
        CompleteLong(work);
        break;
    }
  }

  // Runs on the service thread; called without the lock.
  void FillBuffers(TWork& work) {
    THandleState* h = HandleOf(work);
    Calls.clear();
    {
      std::lock_guard<std::mutex> lk(Lock);
      if (h->Closed.load(std::memory_order_relaxed) || h->Removed.load(std::memory_order_relaxed))
        return;  // relaxed: read under the lock that orders their stores
      const std::vector<std::uint8_t>& bytes = work.Bytes;
      std::size_t pos = 0;
      // An empty message still comes back in one buffer, empty, as from a device that
      // abandoned a message at once.
      bool first = true;
      // Each pass fills one buffer, oldest first, until the bytes or the buffers run out. Example:
      // 10 bytes and two 4-byte buffers give 4 and 4, pos ends at 8, so the second callback
      // becomes MIM_LONGERROR and the last 2 bytes are lost.
      while ((pos < bytes.size() || (first && bytes.empty())) && !h->Buffers.empty()) {
        first = false;
        MIDIHDR* header = h->Buffers.front();
        h->Buffers.pop_front();
        // take is 0 only for the empty message or a zero-length buffer; such a buffer is still
        // handed back, empty.
        const std::size_t take = std::min<std::size_t>(header->dwBufferLength, bytes.size() - pos);
        if (take > 0) std::memcpy(header->lpData, bytes.data() + pos, take);
        pos += take;
        header->dwBytesRecorded = static_cast<std::uint32_t>(take);
        // Marked done before the callback runs, so the client sees the done flag inside it.
        Headers.Done(header);
        // Param1 carries the header and Param2 the time stamp.
        Calls.push_back({h, MIM_LONGDATA, reinterpret_cast<std::uintptr_t>(header), work.Param2});
      }
      // A message cut short for want of buffers is as broken as one the sender left open.
      if (!Calls.empty() && (!work.Complete || pos < bytes.size()))
        Calls.back().Msg = MIM_LONGERROR;
    }
    // With no buffer queued, Calls stays empty and the message is dropped without any callback.
    for (const TCall& call : Calls) Invoke(call);
  }

  // Hands every queued input buffer back, oldest first, with what it recorded.
  void TakeBuffersBack(THandleState* h, std::vector<TCall>& calls) {  // lock held
    if (h->Closed.load(std::memory_order_relaxed)) return;  // relaxed: read under the lock
    // All buffers get one stamp, in milliseconds since start; dwBytesRecorded stays 0, as
    // midiInAddBuffer set it.
    const std::uint32_t stamp =
        h->StartTime == Clock::time_point{} ? 0 : MillisecondsSince(h->StartTime, Clock::now());
    for (MIDIHDR* header : h->Buffers) {
      Headers.Done(header);
      calls.push_back({h, MIM_LONGDATA, reinterpret_cast<std::uintptr_t>(header), stamp});
    }
    h->Buffers.clear();
  }

  // Runs on the service thread; called without the lock.
  void CompleteLong(TWork& work) {
    THandleState* h = HandleOf(work);
    auto* header = reinterpret_cast<MIDIHDR*>(work.Param1);
    {
      std::lock_guard<std::mutex> lk(Lock);
      if (h->Closed.load(std::memory_order_relaxed)) return;  // relaxed: read under the lock
      // A header no longer queued on h, such as one forgotten when h was released, is not reported
      // done.
      if (!Headers.IsQueuedOn(header, h)) return;
      Headers.Done(header);
      // Decremented under the lock, so midiOutClose stops reporting MIDIERR_STILLPLAYING once the
      // last notice has been taken.
      --h->InFlight;
    }
    // Param1 is the header address.
    Invoke({h, MOM_DONE, work.Param1, 0});
  }
};

// --- Set-up

TVirtualMidiService::TVirtualMidiService() : FImpl(std::make_unique<Impl>()) {}

// Defined here, where Impl is complete; destroying Impl stops the delivery thread first.
TVirtualMidiService::~TVirtualMidiService() = default;

std::uint32_t TVirtualMidiService::AddInput(const TVirtualInputDevice& device) {
  std::uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lk(FImpl->Lock);
    FImpl->Inputs.emplace_back().Info = device;
    // The id is the index; devices are only ever marked removed, so ids are not reused.
    id = static_cast<std::uint32_t>(FImpl->Inputs.size() - 1);
  }
  // Called after the lock is released, because NoteDeviceChange takes the lock itself.
  FImpl->NoteDeviceChange();
  return id;
}

std::uint32_t TVirtualMidiService::AddOutput(const TVirtualOutputDevice& device) {
  std::uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lk(FImpl->Lock);
    FImpl->Outputs.emplace_back().Info = device;
    id = static_cast<std::uint32_t>(FImpl->Outputs.size() - 1);
  }
  FImpl->NoteDeviceChange();
  return id;
}

void TVirtualMidiService::SetMapper(std::optional<TVirtualOutputDevice> mapper) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  TOutputState& m = FImpl->Mapper;
  m.Present = mapper.has_value();
  if (mapper) m.Info = *mapper;
  // Unsetting the mapper while a handle is open marks that handle removed; setting it again clears
  // the mark, so unlike ReturnOutput, the old handle works again. No device change is posted here.
  m.Removed = !m.Present && m.Open;
  // relaxed: read by the service thread only to skip work; the lock orders the rest.
  if (m.Open) m.Open->Removed.store(m.Removed, std::memory_order_relaxed);
}

void TVirtualMidiService::RemoveInput(std::uint32_t id) {
  {
    std::lock_guard<std::mutex> lk(FImpl->Lock);
    // Unknown ids are ignored, and no notice is posted.
    if (id >= FImpl->Inputs.size()) return;
    TInputState& device = FImpl->Inputs[id];
    // The id and the open handle stay; the handle's mark makes its calls fail with
    // MIDIERR_NODEVICE and drops its queued short input and sysex.
    device.Removed = true;
    // relaxed: read by the service thread only to drop input early; the lock orders the rest.
    if (device.Open) device.Open->Removed.store(true, std::memory_order_relaxed);
  }
  FImpl->NoteDeviceChange();
}

void TVirtualMidiService::RemoveOutput(std::uint32_t id) {
  {
    std::lock_guard<std::mutex> lk(FImpl->Lock);
    // Goes through FindOutput, so the mapper can be removed too, while ReturnOutput takes only
    // indexes into Outputs.
    TOutputState* device = FImpl->FindOutput(id);
    if (!device) return;
    device->Removed = true;
    // relaxed: as in RemoveInput.
    if (device->Open) device->Open->Removed.store(true, std::memory_order_relaxed);
  }
  FImpl->NoteDeviceChange();
}

void TVirtualMidiService::ReturnInput(std::uint32_t id) {
  {
    std::lock_guard<std::mutex> lk(FImpl->Lock);
    if (id >= FImpl->Inputs.size()) return;
    TInputState& device = FImpl->Inputs[id];
    // Clearing Open below lets the device be opened again under a new handle; the old handle keeps
    // its removed mark until it is closed.
    device.Removed = false;
    // A handle opened before stays dead; it no longer holds the device.
    device.Open = nullptr;
  }
  FImpl->NoteDeviceChange();
}

void TVirtualMidiService::ReturnOutput(std::uint32_t id) {
  {
    std::lock_guard<std::mutex> lk(FImpl->Lock);
    if (id >= FImpl->Outputs.size()) return;
    TOutputState& device = FImpl->Outputs[id];
    device.Removed = false;
    // As in ReturnInput, the old handle stays marked removed and the device may be opened anew.
    device.Open = nullptr;
  }
  FImpl->NoteDeviceChange();
}

void TVirtualMidiService::SetDeviceChangeNotices(bool notices) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  FImpl->Notices = notices;
}

bool TVirtualMidiService::InputPresent(std::uint32_t id) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  return id < FImpl->Inputs.size() && !FImpl->Inputs[id].Removed;
}

bool TVirtualMidiService::OutputPresent(std::uint32_t id) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  // MIDI_MAPPER is out of range here, so it reads as absent.
  return id < FImpl->Outputs.size() && !FImpl->Outputs[id].Removed;
}

bool TVirtualMidiService::SetDeviceChangeWindow(std::uintptr_t window, std::uint32_t msg) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  FImpl->ChangeWindow = window;
  FImpl->ChangeMessage = msg;
  // Reports whether notices are on, so the caller knows whether change messages will arrive.
  return FImpl->Notices;
}

// --- Input

void TVirtualMidiService::SendShort(std::uint32_t id, std::uint32_t packed,
                                    std::optional<std::uint32_t> timeStamp) {
  // The clock is read before waiting for the lock, so contention does not inflate the stamp; with
  // a given stamp, the clock is not read.
  const Clock::time_point now = timeStamp ? Clock::time_point{} : Clock::now();
  std::unique_lock<std::mutex> lk(FImpl->Lock);
  // Input for an input that is not open and started is dropped.
  THandleState* h = FImpl->TakingInput(id);
  if (!h) return;
  TWork work;
  work.Kind = wkShort;
  work.Handle = h;
  work.Param1 = packed;
  // Example: a handle started at T and a message sent at T + 250.9 ms gets stamp 250.
  work.Param2 = timeStamp ? *timeStamp : MillisecondsSince(h->StartTime, now);
  // Push reports whether a wake-up is needed; only then is the thread notified.
  const bool wake = FImpl->Delivery.Push(std::move(work));
  lk.unlock();
  // Woken outside the lock, so the service thread does not wake only to block on it.
  if (wake) FImpl->Delivery.WakeUp();
}

void TVirtualMidiService::SendShort(std::uint32_t id, std::uint8_t status, std::uint8_t data1,
                                    std::uint8_t data2) {
  // Status goes in the low byte, then data1, then data2: 0x90, 60 and 100 pack to 0x643C90.
  SendShort(id, static_cast<std::uint32_t>(status) | (static_cast<std::uint32_t>(data1) << 8) |
                    (static_cast<std::uint32_t>(data2) << 16));
}

void TVirtualMidiService::SendSysex(std::uint32_t id, std::vector<std::uint8_t> bytes,
                                    bool complete, std::optional<std::uint32_t> timeStamp) {
  const Clock::time_point now = timeStamp ? Clock::time_point{} : Clock::now();
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  THandleState* h = FImpl->TakingInput(id);
  if (!h) return;
  TWork work;
  work.Kind = wkSysex;
  work.Handle = h;
  // Param1 is left 0; FillBuffers puts each buffer's header in its own calls instead.
  work.Param2 = timeStamp ? *timeStamp : MillisecondsSince(h->StartTime, now);
  work.Complete = complete;
  work.Bytes = std::move(bytes);
  FImpl->Delivery.Enqueue(std::move(work));
}

void TVirtualMidiService::SendRaw(std::uint32_t id, std::uint32_t msg, std::uintptr_t param1,
                                  std::uintptr_t param2) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  // No time stamp is added; param1 and param2 reach the callback as given.
  THandleState* h = FImpl->TakingInput(id, /*startedOnly=*/false);
  if (!h) return;
  TWork work;
  work.Kind = wkRaw;
  work.Handle = h;
  work.Msg = msg;
  work.Param1 = param1;
  work.Param2 = param2;
  FImpl->Delivery.Enqueue(std::move(work));
}

void TVirtualMidiService::WaitIdle() {
  std::unique_lock<std::mutex> lk(FImpl->Lock);
  // Returns once all work queued so far, its callbacks included, has been delivered.
  FImpl->Delivery.WaitDelivered(lk);
}

// --- Output records

std::vector<TRecordedOutput> TVirtualMidiService::OutputLog(std::uint32_t id) const {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  const TOutputState* device = FImpl->FindOutput(id);
  // Returns a copy, so the test can read it while output goes on.
  return device ? device->Log : std::vector<TRecordedOutput>{};
}

void TVirtualMidiService::ClearOutputLog(std::uint32_t id) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  if (TOutputState* device = FImpl->FindOutput(id)) device->Log.clear();
}

bool TVirtualMidiService::WaitOutput(std::uint32_t id, std::size_t count,
                                     std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(FImpl->Lock);
  // An unknown id fails at once instead of waiting out the timeout.
  if (!FImpl->FindOutput(id)) return false;
  return FImpl->Recorder.Wait(lk, timeout, [&] {
    // Looked up on each check, since the mapper can be unset while waiting.
    const TOutputState* device = FImpl->FindOutput(id);
    return device && device->Log.size() >= count;
  });
}

void TVirtualMidiService::SetOutputHook(
    std::function<void(std::uint32_t id, const TRecordedOutput&)> hook) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  FImpl->Recorder.SetHook(std::move(hook));
}

void TVirtualMidiService::HoldLongDone(bool hold) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  FImpl->HoldDone = hold;
  // Holding affects only messages sent from now on.
  if (hold) return;
  // Released notices are queued in the order their messages were sent.
  for (TWork& work : FImpl->HeldDone) FImpl->Delivery.Enqueue(std::move(work));
  FImpl->HeldDone.clear();
}

// --- Fault injection

void TVirtualMidiService::FailCall(TMidiOperation operation, MMRESULT code, std::uint32_t skip,
                                   std::uint32_t times) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  // Replaces any failure armed earlier for the same operation.
  FImpl->Faults.Fail(operation, code, skip, times);
}

void TVirtualMidiService::ClearFailures() {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  FImpl->Faults.Clear();
}

std::uint32_t TVirtualMidiService::CallCount(TMidiOperation operation) const {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  return FImpl->Faults.Calls(operation);
}

// --- Live counts

std::size_t TVirtualMidiService::OpenInputs() const {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  // A removed device still counts while its handle stays open.
  return static_cast<std::size_t>(std::count_if(FImpl->Inputs.begin(), FImpl->Inputs.end(),
                                                [](const TInputState& d) { return d.Open; }));
}

std::size_t TVirtualMidiService::OpenOutputs() const {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  // The mapper's handle is counted in addition to those of Outputs.
  return static_cast<std::size_t>(std::count_if(FImpl->Outputs.begin(), FImpl->Outputs.end(),
                                                [](const TOutputState& d) { return d.Open; })) +
         (FImpl->Mapper.Open ? 1 : 0);
}

std::size_t TVirtualMidiService::PreparedHeaders() const {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  return FImpl->Headers.Prepared();
}

std::size_t TVirtualMidiService::QueuedBuffers() const {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  std::size_t n = 0;
  // Counts only the handle each device now holds; a handle detached by ReturnInput is not counted.
  for (const TInputState& d : FImpl->Inputs)
    if (d.Open) n += d.Open->Buffers.size();
  return n;
}

std::size_t TVirtualMidiService::LongMessagesInFlight() const {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  std::size_t n = FImpl->Mapper.Open ? FImpl->Mapper.Open->InFlight : 0;
  for (const TOutputState& d : FImpl->Outputs)
    if (d.Open) n += d.Open->InFlight;
  return n;
}

// --- Input operations

std::uint32_t TVirtualMidiService::midiInGetNumDevs() {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  // This call has no result code, so an injected failure shows as 0 devices.
  if (FImpl->Faults.Enter(moInGetNumDevs)) return 0;
  return static_cast<std::uint32_t>(FImpl->Inputs.size());
}

MMRESULT TVirtualMidiService::midiInGetDevCapsA(std::uint32_t id, MIDIINCAPS* caps,
                                                std::uint32_t size) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  if (MMRESULT r = FImpl->Faults.Enter(moInGetDevCaps)) return r;
  // There is no removal check: a removed input is still counted and still reports its caps.
  if (id >= FImpl->Inputs.size()) return MMSYSERR_BADDEVICEID;
  if (!caps || size != MIDIINCAPS_SIZE) return MMSYSERR_INVALPARAM;
  const TVirtualInputDevice& d = FImpl->Inputs[id].Info;
  *caps = MIDIINCAPS{d.ManufacturerID, d.ProductID, d.DriverVersion, d.Name, 0};
  return MMSYSERR_NOERROR;
}

MMRESULT TVirtualMidiService::midiInGetErrorTextA(MMRESULT code, char* text, std::uint32_t size) {
  return FImpl->ErrorText(moInGetErrorText, code, text, size);
}

MMRESULT TVirtualMidiService::midiInOpen(HMIDIIN* handle, std::uint32_t id, MidiCallback callback,
                                         std::uintptr_t instance, std::uint32_t flags) {
  return FImpl->OpenAs(moInOpen, true, handle, id, callback, instance, flags);
}

MMRESULT TVirtualMidiService::midiInClose(HMIDIIN handle) {
  std::unique_lock<std::mutex> lk(FImpl->Lock);
  // With removedToo, a handle of a removed device can still be closed.
  const auto e = FImpl->Enter(moInClose, handle, true, /*removedToo=*/true);
  if (e.Result) return e.Result;
  // Buffers still queued make a present device's handle busy.
  return FImpl->Close(lk, e.Handle, !e.Handle->Buffers.empty());
}

MMRESULT TVirtualMidiService::midiInStart(HMIDIIN handle) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  const auto e = FImpl->Enter(moInStart, handle, true);
  if (e.Result) return e.Result;
  // A second start while already started keeps the first start time.
  if (!e.Handle->Started) {
    e.Handle->Started = true;
    e.Handle->StartTime = Clock::now();
  }
  return MMSYSERR_NOERROR;
}

MMRESULT TVirtualMidiService::midiInStop(HMIDIIN handle) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  const auto e = FImpl->Enter(moInStop, handle, true);
  if (e.Result) return e.Result;
  // Stopping leaves queued buffers in place; midiInReset hands them back.
  e.Handle->Started = false;
  return MMSYSERR_NOERROR;
}

MMRESULT TVirtualMidiService::midiInReset(HMIDIIN handle) {
  std::unique_lock<std::mutex> lk(FImpl->Lock);
  const auto e = FImpl->Enter(moInReset, handle, true);
  if (e.Result) return e.Result;
  e.Handle->Started = false;
  // On the delivery thread, queuing the reset and waiting for it would wait on the very thread
  // that is running this callback.
  if (FImpl->Delivery.OnThread()) {
    // Called from a callback: hand the buffers back right here, after the current one.
    std::vector<TCall> calls;
    FImpl->TakeBuffersBack(e.Handle, calls);
    lk.unlock();
    for (const TCall& call : calls) Invoke(call);
    return MMSYSERR_NOERROR;
  }
  // Through the queue, so input sent before the reset is delivered before the buffers return.
  TWork work;
  work.Kind = wkReset;
  work.Handle = e.Handle;
  FImpl->Delivery.Enqueue(std::move(work));
  // Returns only once the buffers have been handed back.
  FImpl->Delivery.WaitDelivered(lk);
  return MMSYSERR_NOERROR;
}

MMRESULT TVirtualMidiService::midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header,
                                                  std::uint32_t size) {
  return FImpl->PrepareOn(moInPrepareHeader, handle, true, header, size);
}

MMRESULT TVirtualMidiService::midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header,
                                                    std::uint32_t size) {
  return FImpl->UnprepareOn(moInUnprepareHeader, handle, true, header, size);
}

MMRESULT TVirtualMidiService::midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, std::uint32_t size) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  const auto e = FImpl->Enter(moInAddBuffer, handle, true);
  if (e.Result) return e.Result;
  if (MMRESULT r = FImpl->Headers.CheckQueueable(e.Handle, header, size)) return r;
  // Cleared so that a buffer handed back by reset reports no stale count.
  header->dwBytesRecorded = 0;
  FImpl->Headers.Queue(header);
  // Appended at the back; FillBuffers takes from the front.
  e.Handle->Buffers.push_back(header);
  return MMSYSERR_NOERROR;
}

// --- Output operations

std::uint32_t TVirtualMidiService::midiOutGetNumDevs() {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  if (FImpl->Faults.Enter(moOutGetNumDevs)) return 0;
  return static_cast<std::uint32_t>(FImpl->Outputs.size());
}

MMRESULT TVirtualMidiService::midiOutGetDevCapsA(std::uint32_t id, MIDIOUTCAPS* caps,
                                                 std::uint32_t size) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  if (MMRESULT r = FImpl->Faults.Enter(moOutGetDevCaps)) return r;
  const TOutputState* device = FImpl->FindOutput(id);
  if (!device) return MMSYSERR_BADDEVICEID;
  if (!caps || size != MIDIOUTCAPS_SIZE) return MMSYSERR_INVALPARAM;
  const TVirtualOutputDevice& d = device->Info;
  *caps = MIDIOUTCAPS{d.ManufacturerID, d.ProductID, d.DriverVersion, d.Name,   d.Technology,
                      d.Voices,         d.Notes,     d.ChannelMask,   d.Support};
  return MMSYSERR_NOERROR;
}

MMRESULT TVirtualMidiService::midiOutGetErrorTextA(MMRESULT code, char* text, std::uint32_t size) {
  return FImpl->ErrorText(moOutGetErrorText, code, text, size);
}

MMRESULT TVirtualMidiService::midiOutOpen(HMIDIOUT* handle, std::uint32_t id, MidiCallback callback,
                                          std::uintptr_t instance, std::uint32_t flags) {
  return FImpl->OpenAs(moOutOpen, false, handle, id, callback, instance, flags);
}

MMRESULT TVirtualMidiService::midiOutClose(HMIDIOUT handle) {
  std::unique_lock<std::mutex> lk(FImpl->Lock);
  const auto e = FImpl->Enter(moOutClose, handle, false, /*removedToo=*/true);
  if (e.Result) return e.Result;
  return FImpl->Close(lk, e.Handle, e.Handle->InFlight > 0);
}

MMRESULT TVirtualMidiService::midiOutShortMsg(HMIDIOUT handle, std::uint32_t msg) {
  std::unique_lock<std::mutex> lk(FImpl->Lock);
  const auto e = FImpl->Enter(moOutShortMsg, handle, false);
  if (e.Result) return e.Result;
  // Short output is only recorded: there is no callback and no done notice.
  FImpl->Recorder.Record(lk, FImpl->OutputOf(e.Handle).Log, e.Handle->Device,
                         TRecordedOutput{false, msg, {}});
  return MMSYSERR_NOERROR;
}

MMRESULT TVirtualMidiService::midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header,
                                                   std::uint32_t size) {
  return FImpl->PrepareOn(moOutPrepareHeader, handle, false, header, size);
}

MMRESULT TVirtualMidiService::midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header,
                                                     std::uint32_t size) {
  return FImpl->UnprepareOn(moOutUnprepareHeader, handle, false, header, size);
}

MMRESULT TVirtualMidiService::midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, std::uint32_t size) {
  std::unique_lock<std::mutex> lk(FImpl->Lock);
  const auto e = FImpl->Enter(moOutLongMsg, handle, false);
  if (e.Result) return e.Result;
  THandleState* h = e.Handle;
  if (MMRESULT r = FImpl->Headers.CheckQueueable(h, header, size)) return r;
  // At the limit, the header is refused before it is queued; the caller can retry after a
  // MOM_DONE.
  if (h->InFlight >= MaxLongMessagesInFlight) return MIDIERR_NOTREADY;
  FImpl->Headers.Queue(header);
  ++h->InFlight;
  TWork work;
  work.Kind = wkLongDone;
  work.Handle = h;
  work.Param1 = reinterpret_cast<std::uintptr_t>(header);
  // While notices are held, no MOM_DONE is sent and the header stays queued, so midiOutClose
  // returns MIDIERR_STILLPLAYING.
  if (FImpl->HoldDone)
    FImpl->HeldDone.push_back(std::move(work));
  else
    FImpl->Delivery.Enqueue(std::move(work));
  TRecordedOutput record;
  record.IsLong = true;
  // The whole buffer length is recorded, not dwBytesRecorded.
  record.Bytes.assign(header->lpData, header->lpData + header->dwBufferLength);
  FImpl->Recorder.Record(lk, FImpl->OutputOf(h).Log, h->Device, std::move(record));
  return MMSYSERR_NOERROR;
}

MMRESULT TVirtualMidiService::midiOutGetVolume(std::uint32_t id, std::uint32_t* volume) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  const auto e = FImpl->EnterOutput(moOutGetVolume, id);
  if (e.Result) return e.Result;
  // Support is checked before the pointer, so an unsupported device with a null pointer reports
  // MMSYSERR_NOTSUPPORTED.
  if (!(e.Device->Info.Support & MIDICAPS_VOLUME)) return MMSYSERR_NOTSUPPORTED;
  if (!volume) return MMSYSERR_INVALPARAM;
  *volume = e.Device->Info.Volume;
  return MMSYSERR_NOERROR;
}

MMRESULT TVirtualMidiService::midiOutSetVolume(std::uint32_t id, std::uint32_t volume) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  const auto e = FImpl->EnterOutput(moOutSetVolume, id);
  if (e.Result) return e.Result;
  if (!(e.Device->Info.Support & MIDICAPS_VOLUME)) return MMSYSERR_NOTSUPPORTED;
  // Stored in the device info, so midiOutGetVolume reads it back.
  e.Device->Info.Volume = volume;
  return MMSYSERR_NOERROR;
}

MMRESULT TVirtualMidiService::midiOutCachePatches(HMIDIOUT handle, std::uint32_t,
                                                  std::uint16_t* patches, std::uint32_t) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  const auto e = FImpl->Enter(moOutCachePatches, handle, false);
  if (e.Result) return e.Result;
  // Nothing is cached: only support and the pointer are checked.
  if (!(FImpl->OutputOf(e.Handle).Info.Support & MIDICAPS_CACHE)) return MMSYSERR_NOTSUPPORTED;
  return patches ? MMSYSERR_NOERROR : MMSYSERR_INVALPARAM;
}

MMRESULT TVirtualMidiService::midiOutCacheDrumPatches(HMIDIOUT handle, std::uint32_t,
                                                      std::uint16_t* keys, std::uint32_t) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  const auto e = FImpl->Enter(moOutCacheDrumPatches, handle, false);
  if (e.Result) return e.Result;
  if (!(FImpl->OutputOf(e.Handle).Info.Support & MIDICAPS_CACHE)) return MMSYSERR_NOTSUPPORTED;
  return keys ? MMSYSERR_NOERROR : MMSYSERR_INVALPARAM;
}

MMRESULT TVirtualMidiService::midiOutMessage(std::uint32_t id, std::uint32_t, std::uintptr_t,
                                             std::uintptr_t) {
  std::lock_guard<std::mutex> lk(FImpl->Lock);
  const auto e = FImpl->EnterOutput(moOutMessage, id);
  // Once the device checks pass, every message is unsupported.
  return e.Result ? e.Result : MMSYSERR_NOTSUPPORTED;
}

}  // namespace velora

/*
 * Drives one MIDI output device through the platform's MIDI service. A device is chosen by number,
 * product name or technology, and choosing it copies its capabilities; it is then opened with a
 * shared callback block that points at a hidden notification window. Short messages are packed
 * into one 32-bit word and sent at once, while long messages are copied into a separately
 * allocated header and buffer, prepared and queued, then released when the window receives their
 * completion message. A counter of queued long messages links PutLong to that handler, and the
 * destructor pumps messages for a bounded time until the counter drains and the device closes.
 * Failure codes become exceptions worded from a fixed per-operation table or by the service.
 */
#include "midi/MidiOut.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

namespace velora {

namespace {

// One row of the fixed wording table: its text applies only when both the operation's context and
// the result code match.
struct TFixedErrorText {
  TMIDIErrorContext Context;
  MMRESULT Code;
  const char* Text;
};

// Our own sentences for the failures a user of each operation most often meets; every other
// code is worded by the service.
constexpr std::array<TFixedErrorText, 15> FixedErrorTexts = {{
    {ecCaching, MMSYSERR_INVALHANDLE, "(Caching) The specified device handle is invalid."},
    {ecCaching, MMSYSERR_NOMEM,
     "(Caching) The device does not have enough memory to cache all of the requested "
     "patches."},
    {ecCaching, MMSYSERR_NOTSUPPORTED,
     "(Caching) The specified device does not support patch caching."},
    {ecCaching, MMSYSERR_INVALFLAG, "(Caching) The flag specified by wFlags is invalid."},
    {ecCaching, MMSYSERR_INVALPARAM, "(Caching) The array pointed to by lpPatchArray is invalid."},
    {ecPutShort, MMSYSERR_INVALHANDLE, "(Short Msg) The specified device handle is invalid."},
    {ecPutShort, MIDIERR_NOTREADY, "(Short Msg) The hardware is busy with other data."},
    {ecPutShort, MIDIERR_BADOPENMODE,
     "(Short Msg) The application sent a message without a status byte to a stream "
     "handle."},
    {ecPutLong, MMSYSERR_INVALHANDLE, "(Long Msg) The specified device handle is invalid."},
    {ecPutLong, MMSYSERR_INVALPARAM, "(Long Msg) The specified pointer or structure is invalid."},
    {ecPutLong, MIDIERR_UNPREPARED,
     "(Long Msg) The buffer pointed to by lpMidiOutHdr has not been prepared."},
    {ecPutLong, MIDIERR_NOTREADY, "(Long Msg) The hardware is busy with other data."},
    {ecOutPrepareHeader, MMSYSERR_INVALHANDLE,
     "(Prep Header) The specified device handle is invalid."},
    {ecOutPrepareHeader, MMSYSERR_NOMEM,
     "(Prep Header) The system is unable to allocate or lock memory."},
    {ecOutPrepareHeader, MMSYSERR_INVALPARAM,
     "(Prep Header) The specified address is invalid or the given stream buffer is "
     "greater than 64K."},
}};

// Buffer length handed to the service, in chars, terminator included.
constexpr std::uint32_t ErrorTextSize = 128;

// Asks the service to word a code; any failed lookup, including an exception from the wrapper,
// yields the fixed out-of-range sentence, so a lookup failure never propagates from here.
std::string PlatformErrorText(MMRESULT code) {
  std::array<char, ErrorTextSize> text{};
  MMRESULT result;
  try {
    result = velora::midiOutGetErrorTextA(code, text.data(), ErrorTextSize);
  } catch (...) {
    result = MMSYSERR_ERROR;
  }
  if (result != MMSYSERR_NOERROR) return "Specified error number is out of range";
  text.back() = '\0';  // a service that filled the whole buffer still ends here
  return std::string(text.data());
}

// The destructor gives pending completions and the close at most two seconds in all, waking at
// least every 20 ms to recheck the deadline and the counters.
constexpr auto DestroyWaitLimit = std::chrono::seconds(2);
constexpr int DestroyWaitSliceMs = 20;

}  // namespace

// The device count is cached at construction. The notification window is created only outside
// design mode, so a design-time component keeps FNotifyWindow 0 and its destruction wait ends at
// once.
TMidiOutput::TMidiOutput(TComponent* AOwner) : TMidiIO(AOwner) {
  FState = mosClosed;
  FCachedDeviceCount = static_cast<std::uint16_t>(velora::midiOutGetNumDevs());
  if (!ComponentState().Contains(csDesigning)) {
    FNotifyWindow = AllocateHWnd([this](TMessage& message) { MidiOutput(message); });
    // Without a window no long message could ever be released.
    if (FNotifyWindow == 0)
      throw EMidiOutputError("No window is left for the MIDI output notifications");
  }
}

TMidiOutput::~TMidiOutput() {
  // Set first so that completion messages handled during the wait below do not call the user's
  // OnMidiOutput on an object being destroyed.
  FDestroying = true;
  CloseForDestruction();
  // A device that is still open may still call back with this block: it stays allocated (as
  // do the buffers still queued there) rather than be freed under the device.
  if (FState != mosOpen) ReleaseCallbackInfo();
  // The window goes last because the wait above needs it to receive completions.
  if (FNotifyWindow) DeallocateHWnd(FNotifyWindow);
}

void TMidiOutput::CloseForDestruction() noexcept {
  const auto deadline = std::chrono::steady_clock::now() + DestroyWaitLimit;
  // Main thread: false once the time is up or no message can come.
  auto pumpOnce = [&]() noexcept {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // With no window no completion can arrive, so waiting would only use up the deadline.
    if (FNotifyWindow == 0 || left.count() <= 0) return false;
    try {
      // Waits at most the time left, capped at one slice: with 35 ms left it waits 20 ms, with 8
      // ms left it waits 8 ms.
      WaitMessage(static_cast<int>(std::min<long long>(left.count(), DestroyWaitSliceMs)));
      ProcessMessages();
    } catch (...) {
      // Another window's handler failed; the wait goes on.
    }
    return true;
  };
  // Completions come first, while the device is still open to unprepare their buffers on.
  while (FLongMessagesPending > 0 && pumpOnce()) {
  }
  // A subclass's Close is gone by now; this class's own runs. The service refuses while
  // long messages are queued: their completions are awaited and the close retried.
  while (FState == mosOpen) {
    try {
      // When the service refuses, Close raises without changing FState, so the loop sees the
      // device still open and retries after pumping; the exception is swallowed because this
      // function is noexcept.
      TMidiOutput::Close();
    } catch (...) {
    }
    // Stops once the deadline passes or no window exists, leaving FState open, which the
    // destructor then treats as a device still in use.
    if (FState == mosOpen && !pumpOnce()) break;
  }
}

// Always throws; the wording depends on the context, as chosen by MidiOutErrorString.
void TMidiOutput::RaiseError(MMRESULT code, TMIDIErrorContext context) const {
  throw EMidiOutputError(MidiOutErrorString(code, context));
}

// Queries the service afresh on each call and refreshes the cached count, truncated to 16 bits.
std::uint32_t TMidiOutput::DeviceCount() {
  const std::uint32_t count = velora::midiOutGetNumDevs();
  FCachedDeviceCount = static_cast<std::uint16_t>(count);
  return count;
}

bool TMidiOutput::Open() {
  // The device in use keeps its handle and callback block; callers close first.
  if (FState == mosOpen) return false;
  bool result = false;
  try {
    // The callback block is allocated once and reused across opens; here it only receives the
    // current window. A failed allocation is reported as MMSYSERR_NOMEM in Error.
    if (!AcquireCallbackInfo(FNotifyWindow)) {
      FError = MMSYSERR_NOMEM;
      RaiseError(FError, ecGeneric);
    }
    // The block's address travels as the callback's instance data, so midiHandler can find the
    // window to post completions to.
    FError =
        velora::midiOutOpen(&FDeviceHandle, FDeviceID, &midiHandler,
                            reinterpret_cast<std::uintptr_t>(FCallbackInfo), CALLBACK_FUNCTION);
    if (FError != MMSYSERR_NOERROR) RaiseError(FError, ecGeneric);
    result = true;
    FState = mosOpen;
  } catch (...) {
    FDeviceHandle = nullptr;
    ReleaseCallbackInfo();
  }
  return result;
}

bool TMidiOutput::Close() {
  bool result = false;
  if (FState == mosOpen) {
    // On a refusal RaiseError throws before the lines below, so the state stays open and the
    // handle is kept for a later retry.
    FError = velora::midiOutClose(FDeviceHandle);
    if (FError != MMSYSERR_NOERROR) RaiseError(FError, ecGeneric);
    result = true;
  }
  // Also reached when already closed; the call then changes nothing and returns false.
  FDeviceHandle = nullptr;
  FState = mosClosed;
  return result;
}

// A Close failure propagates and leaves the id unchanged, and SetDeviceID may raise too. The
// result is Open's only when openAfter is set; a successful switch without opening returns false.
bool TMidiOutput::ChangeDevice(std::uint32_t id, bool openAfter) {
  if (FState != mosClosed) Close();
  if (FState == mosClosed) {
    SetDeviceID(id);
    if (openAfter) return Open();
  }
  return false;
}

void TMidiOutput::PutMidiEvent(const TMyMidiEvent& event) {
  // A non-null SysexData selects a long message of SysexSize bytes; otherwise the three
  // short-message bytes are sent.
  if (FState != mosOpen) throw EMidiOutputError("MIDI Output device not open");
  if (event.SysexData == nullptr)
    PutShort(event.StatusByte, event.DataByte1, event.DataByte2);
  else
    PutLong(event.SysexData, event.SysexSize);
}

void TMidiOutput::PutShort(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
  if (FState != mosOpen) throw EMidiOutputError("(Short Msg) Device not opened.");
  // Status goes in the low byte, then data1, then data2: 0x90, 60, 100 packs as 0x00643C90.
  const std::uint32_t packed =
      std::uint32_t{status} | (std::uint32_t{data1} << 8) | (std::uint32_t{data2} << 16);
  FError = velora::midiOutShortMsg(FDeviceHandle, packed);
  if (FError != MMSYSERR_NOERROR) RaiseError(FError, ecPutShort);
}

void TMidiOutput::PutLong(const std::uint8_t* data, std::uint16_t length) {
  if (FState != mosOpen) throw EMidiOutputError("(Long Msg) Device not opened.");
  // An empty message: nothing to send, no error; nothing is allocated or handed over.
  if (length == 0) return;
  // A non-empty message without data is reported as an invalid parameter before anything is
  // allocated.
  if (data == nullptr) {
    FError = MMSYSERR_INVALPARAM;
    RaiseError(FError, ecPutLong);
  }
  std::unique_ptr<TMyMidiHdr> buffer;
  try {
    // Both the wrapper's own out-of-memory exception and bad_alloc become MMSYSERR_NOMEM; any
    // other exception propagates.
    buffer = std::make_unique<TMyMidiHdr>(length);
  } catch (const Exception&) {
    FError = MMSYSERR_NOMEM;
  } catch (const std::bad_alloc&) {
    FError = MMSYSERR_NOMEM;
  }
  if (!buffer) RaiseError(FError, ecOutPrepareHeader);
  // length is a 16-bit count, so at most 65535 bytes are copied into the locked buffer.
  std::memcpy(buffer->DataBuffer, data, length);
  // The header carries the wrapper's address so the completion handler can recover and delete it
  // from the header alone.
  buffer->Header->dwUser = reinterpret_cast<std::uintptr_t>(buffer.get());

  // On a refusal the buffer never reaches the service's queue and nobody else knows it: it is
  // released here, unprepared first when it was prepared.
  FError = velora::midiOutPrepareHeader(FDeviceHandle, buffer->Header, MIDIHDR_SIZE);
  if (FError != MMSYSERR_NOERROR) RaiseError(FError, ecOutPrepareHeader);
  FError = velora::midiOutLongMsg(FDeviceHandle, buffer->Header, MIDIHDR_SIZE);
  if (FError != MMSYSERR_NOERROR) {
    velora::midiOutUnprepareHeader(FDeviceHandle, buffer->Header, MIDIHDR_SIZE);
    RaiseError(FError, ecPutLong);
  }
  // From here the buffer belongs to its completion message.
  buffer.release();
  // Counted only after the service accepted the buffer; the completion handler decrements it and
  // the destructor waits on it.
  ++FLongMessagesPending;
}

void TMidiOutput::NoteOff(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity) {
  // Channel 3 gives status 0x83, and a channel of 19 is masked to 3 as well; every channel helper
  // below masks the same way.
  PutShort(static_cast<std::uint8_t>(0x80 | (channel & 0x0F)), note, velocity);
}

void TMidiOutput::NoteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity) {
  PutShort(static_cast<std::uint8_t>(0x90 | (channel & 0x0F)), note, velocity);
}

void TMidiOutput::NoteAftertouch(std::uint8_t channel, std::uint8_t note, std::uint8_t pressure) {
  PutShort(static_cast<std::uint8_t>(0xA0 | (channel & 0x0F)), note, pressure);
}

void TMidiOutput::ControllerChange(std::uint8_t channel, std::uint8_t controller,
                                   std::uint8_t value) {
  PutShort(static_cast<std::uint8_t>(0xB0 | (channel & 0x0F)), controller, value);
}

void TMidiOutput::ProgramChange(std::uint8_t channel, std::uint8_t program) {
  // Program and channel-pressure messages carry one data byte; the second is sent as 0.
  PutShort(static_cast<std::uint8_t>(0xC0 | (channel & 0x0F)), program, 0);
}

void TMidiOutput::ChangeInstrument(std::uint8_t channel, TGMInstrumentPatch patch) {
  // The patch's ordinal is sent unchanged as the program number.
  ProgramChange(channel, static_cast<std::uint8_t>(patch));
}

void TMidiOutput::ChannelAftertouch(std::uint8_t channel, std::uint8_t pressure) {
  PutShort(static_cast<std::uint8_t>(0xD0 | (channel & 0x0F)), pressure, 0);
}

void TMidiOutput::SetDeviceID(std::uint32_t id) {
  // Refused while open because the handle belongs to the old device; a number at or above the
  // current device count fails unless it is the mapper's.
  if (FState == mosOpen) throw EMidiOutputError("Change to DeviceID while device was open");
  if (id >= velora::midiOutGetNumDevs() && id != MIDI_MAPPER)
    throw EMidiOutputError("Invalid device ID");
  FDeviceID = id;
  MIDIOUTCAPS caps;
  // Capabilities are queried by number, so no open is needed; the device-changed event fires only
  // after every field below is updated.
  FError = velora::midiOutGetDevCapsA(id, &caps, MIDIOUTCAPS_SIZE);
  if (FError != MMSYSERR_NOERROR) RaiseError(FError, ecGeneric);
  CopyCapabilities(caps);
  // Only the low byte fits the one-byte enum.
  FTechnology = static_cast<OutPortTech>(caps.wTechnology & 0xFF);
  FVoices = caps.wVoices;
  FNotes = caps.wNotes;
  FChannelMask = caps.wChannelMask;
  FSupportFlags = caps.dwSupport;
  if (FOnDeviceChanged) {
    const TNotifyEvent handler = FOnDeviceChanged;  // the handler may replace itself
    handler(this);
  }
}

bool TMidiOutput::QuerySearchCandidate(std::uint32_t id, MIDIOUTCAPS& caps) {
  FError = velora::midiOutGetDevCapsA(id, &caps, MIDIOUTCAPS_SIZE);
  if (FError == MMSYSERR_BADDEVICEID && id == MIDI_MAPPER) return false;
  if (FError != MMSYSERR_NOERROR) RaiseError(FError, ecGeneric);
  return true;
}

void TMidiOutput::SetProductName(const std::string& name) {
  if (FState == mosOpen) throw EMidiOutputError("Change to ProductName while device was open");
  // A name stored with a description is not applied while it loads.
  if (ComponentState().Contains(csLoading)) return;
  // With count 2, k runs 0..2 and candidate takes 0xFFFFFFFF (k - 1 wrapped, the mapper's number),
  // then 0, then 1.
  const std::uint32_t count = velora::midiOutGetNumDevs();
  // The mapper first, then every device: count + 1 candidates.
  std::uint32_t id = count;  // where the search ends when no device fits
  for (std::uint64_t k = 0; k <= count; ++k) {
    const auto candidate = static_cast<std::uint32_t>(k - 1);
    MIDIOUTCAPS caps;
    // An exact, case-sensitive comparison with the name the device reports.
    if (QuerySearchCandidate(candidate, caps) && caps.szPname == name) {
      FProductName = name;
      id = candidate;
      break;
    }
  }
  // A match is detected through FProductName, which is written only when a device fits.
  if (FProductName != name) throw EMidiOutputError("MIDI output Device " + name + " not installed");
  SetDeviceID(id);
}

void TMidiOutput::SetTechnology(OutPortTech tech) {
  if (FState == mosOpen)
    throw EMidiOutputError("Change to Product Technology while device was open");
  const std::uint32_t count = velora::midiOutGetNumDevs();
  std::uint32_t id = count;
  for (std::uint64_t k = 0; k <= count; ++k) {
    const auto candidate = static_cast<std::uint32_t>(k - 1);
    MIDIOUTCAPS caps;
    // The same low-byte comparison SetDeviceID uses when it stores the technology.
    if (QuerySearchCandidate(candidate, caps) && (caps.wTechnology & 0xFF) == tech) {
      FTechnology = tech;
      id = candidate;
      break;
    }
  }
  if (FTechnology != tech) {
    // A value without a member has no display name; its number stands in.
    const std::string techName =
        tech < TechName.size() ? std::string(TechName[tech]) : std::to_string(unsigned{tech});
    throw EMidiOutputError("MIDI output technology " + techName + " not installed");
  }
  SetDeviceID(id);
}

TFeatureSet TMidiOutput::GetFeaturesAsSet() const {
  TFeatureSet features;
  // Each of four support flags maps to one feature; any other flag bit is ignored.
  if (FSupportFlags & MIDICAPS_CACHE) features.Include(ftCaching);
  if (FSupportFlags & MIDICAPS_STREAM) features.Include(ftStreaming);
  if (FSupportFlags & MIDICAPS_VOLUME) features.Include(ftVolume);
  if (FSupportFlags & MIDICAPS_LRVOLUME) features.Include(ftStereoVolume);
  return features;
}

bool TMidiOutput::GetSupportsCaching() const {
  return GetFeaturesAsSet().Contains(ftCaching);
}
bool TMidiOutput::GetSupportsStreaming() const {
  return GetFeaturesAsSet().Contains(ftStreaming);
}
bool TMidiOutput::GetSupportsVolControl() const {
  return GetFeaturesAsSet().Contains(ftVolume);
}
bool TMidiOutput::GetSupportsLRVolCtrl() const {
  return GetFeaturesAsSet().Contains(ftStereoVolume);
}

void TMidiOutput::GetVolume(std::uint16_t& first, std::uint16_t& second) {
  std::uint32_t volume = 0;
  FError = velora::midiOutGetVolume(FDeviceID, &volume);
  if (FError != MMSYSERR_NOERROR) RaiseError(FError, ecGeneric);
  // A service value of 0x8000FFFF gives first 0x8000 and, on a stereo device, second 0xFFFF.
  first = static_cast<std::uint16_t>(volume >> 16);
  second = GetSupportsLRVolCtrl() ? static_cast<std::uint16_t>(volume & 0xFFFF) : first;
}

void TMidiOutput::GetVolume(std::uint16_t& volume) {
  volume = GetVolume();
}

std::uint16_t TMidiOutput::GetVolume() {
  // Only the high-order word is returned.
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  GetVolume(first, second);
  return first;
}

void TMidiOutput::SetVolume(std::uint16_t first, std::uint16_t second) {
  // On a device without stereo volume both words carry first, so the caller's second is ignored.
  if (!GetSupportsLRVolCtrl()) second = first;
  // first goes to the high word and second to the low word, mirroring GetVolume.
  FError = velora::midiOutSetVolume(FDeviceID, (std::uint32_t{first} << 16) | second);
  if (FError != MMSYSERR_NOERROR) RaiseError(FError, ecGeneric);
}

void TMidiOutput::SetVolume(std::uint16_t volume) {
  SetVolume(volume, volume);
}

bool TMidiOutput::CachePatches(std::uint32_t bank, std::uint16_t* patches, std::uint8_t flags) {
  // Uses the open handle, unlike volume, which goes by device number; the caller's arrays are
  // passed through as given.
  FError = velora::midiOutCachePatches(FDeviceHandle, bank, patches, flags);
  return FError == MMSYSERR_NOERROR;
}

bool TMidiOutput::CacheDrumPatches(std::uint32_t patch, std::uint16_t* keys, std::uint8_t flags) {
  FError = velora::midiOutCacheDrumPatches(FDeviceHandle, patch, keys, flags);
  return FError == MMSYSERR_NOERROR;
}

MMRESULT TMidiOutput::DriverMidiMessage(std::uint32_t message, std::uintptr_t param1,
                                        std::uintptr_t param2) {
  return velora::midiOutMessage(FDeviceID, message, param1, param2);
}

std::string TMidiOutput::MidiOutErrorString(MMRESULT code, TMIDIErrorContext context) const {
  // Generic failures always take the service's wording. Other contexts use a fixed text only for a
  // code listed under that context, for example MIDIERR_NOTREADY under ecPutShort.
  if (context != ecGeneric) {
    for (const auto& row : FixedErrorTexts)
      if (row.Context == context && row.Code == code) return row.Text;
  }
  return PlatformErrorText(code);
}

void TMidiOutput::MidiOutput(TMessage& message) {
  switch (message.Msg) {
    case WM_MIDIOUTDONE: {
      // LParam carries the finished header, whose dwUser holds the wrapper that PutLong released.
      auto* header = reinterpret_cast<MIDIHDR*>(message.LParam);
      // A message without a header is ignored and the pending count is left alone.
      if (!header) return;
      auto* buffer = reinterpret_cast<TMyMidiHdr*>(header->dwUser);
      // After a close there is no handle to unprepare with; the buffer goes all the same.
      if (FDeviceHandle) velora::midiOutUnprepareHeader(FDeviceHandle, header, MIDIHDR_SIZE);
      // Deleted whether or not it was unprepared, which frees both the header and the data buffer.
      delete buffer;
      // The guard keeps an extra completion from wrapping the counter below zero.
      if (FLongMessagesPending > 0) --FLongMessagesPending;
      if (FOnMidiOutput && !FDestroying) {
        const TNotifyEvent handler = FOnMidiOutput;  // the handler may replace itself
        handler(this);
      }
      return;
    }
    case WM_QUERYENDSESSION:
      // A nonzero result lets the session end.
      message.Result = 1;
      return;
    default:
      return;
  }
}

void TMidiOutput::DefineProperties(std::vector<TPropertyInfo>& list) const {
  TMidiIO::DefineProperties(list);
  list.push_back(
      {"ProductName",
       [](const TComponent& c) { return static_cast<const TMidiOutput&>(c).FProductName; },
       [](TComponent& c, const std::string& v) { static_cast<TMidiOutput&>(c).SetProductName(v); },
       std::nullopt,
       {}});
  // The device number round-trips as decimal text through SetDeviceID, so the same range checks
  // apply when it loads.
  list.push_back({"DeviceID",
                  [](const TComponent& c) {
                    return std::to_string(static_cast<const TMidiOutput&>(c).FDeviceID);
                  },
                  [](TComponent& c, const std::string& v) {
                    static_cast<TMidiOutput&>(c).SetDeviceID(
                        ParseUnsigned(v, "DeviceID", 0xFFFFFFFF));
                  },
                  std::string("0"),
                  {}});
  // Event properties have no text form: the getter returns an empty string and they are set only
  // through the handler setter.
  list.push_back({"OnMidiOutput",
                  [](const TComponent&) { return std::string(); },
                  {},
                  std::nullopt,
                  [](TComponent& c, TNotifyEvent handler) {
                    static_cast<TMidiOutput&>(c).SetOnMidiOutput(std::move(handler));
                  }});
  list.push_back({"OnDeviceChanged",
                  [](const TComponent&) { return std::string(); },
                  {},
                  std::nullopt,
                  [](TComponent& c, TNotifyEvent handler) {
                    static_cast<TMidiOutput&>(c).SetOnDeviceChanged(std::move(handler));
                  }});
}

}  // namespace velora

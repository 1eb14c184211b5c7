// The output component against the virtual MIDI service: selection, sending, the error texts,
// the long-message life cycle and the clean-up after every failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "midi/Circbuf.h"
#include "midi/MidiOut.h"
#include "platform/MessageWindow.h"
#include "platform/SharedMemory.h"
#include "platform/virtual/VirtualMidiService.h"

namespace velora {
namespace {

// These numbers follow the order in which SetUp adds the outputs, and SetUp asserts them.
constexpr std::uint32_t kPortA = 0;    // "Port A", MIDI port, one volume for both sides
constexpr std::uint32_t kSynth = 1;    // "Synth B", stereo volume, caching
constexpr std::uint32_t kPortA2 = 2;   // a second "Port A"
constexpr std::uint32_t kOddTech = 3;  // reports technology code 7, streaming
// The mapper is set apart from the numbered outputs and is reached as MIDI_MAPPER.
const std::string kMapperName = "Velora Mapper";

// Delivers window messages until `done` holds; gives up after a generous bound so that a
// fault fails the test instead of hanging it.
bool PumpUntil(const std::function<bool()>& done) {
  // The deadline is fixed once; each pass waits up to 50 for a message, then handles whatever has
  // arrived. False means the deadline passed before done held.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    WaitMessage(50);
    ProcessMessages();
  }
  return true;
}

class MidiOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fields are name, manufacturer, product, driver version, technology, voices, notes,
    // channel mask and support flags, as the selection test reads them back for the synth.
    TVirtualOutputDevice portA{"Port A", 1, 10,     0x0100,         MOD_MIDIPORT,
                               0,        0, 0xFFFF, MIDICAPS_VOLUME};
    TVirtualOutputDevice synth{
        "Synth B", 2,         20,
        0x0200,    MOD_SYNTH, 32,
        16,        0x00FF,    MIDICAPS_VOLUME | MIDICAPS_LRVOLUME | MIDICAPS_CACHE};
    // The volume word is split in two halves: GetVolume reports 0x1234 first and 0x5678 second.
    synth.Volume = 0x12345678;
    TVirtualOutputDevice oddTech{"Odd", 3, 30, 0x0300, 7, 0, 0, 0xFFFF, MIDICAPS_STREAM};
    ASSERT_EQ(service.AddOutput(portA), kPortA);
    ASSERT_EQ(service.AddOutput(synth), kSynth);
    // The same description added again gives a second device named "Port A", used to see which of
    // two equal names is chosen.
    ASSERT_EQ(service.AddOutput(portA), kPortA2);
    ASSERT_EQ(service.AddOutput(oddTech), kOddTech);
    service.SetMapper(TVirtualOutputDevice{kMapperName, 4, 40, 0x0400, MOD_MAPPER});
    // Counted after setup, so TearDown compares against the service's own blocks only.
    blocksBefore = GlobalLiveBlocks();
  }

  // Every test ends with every component gone: nothing of theirs may remain.
  void TearDown() override {
    // Disarmed first, so an allocation fault left armed cannot disturb the checks below.
    GlobalAllocFailAt(0);
    EXPECT_EQ(GlobalLiveBlocks(), blocksBefore);
    EXPECT_EQ(service.OpenOutputs(), 0u);
    EXPECT_EQ(service.PreparedHeaders(), 0u);
    EXPECT_EQ(service.LongMessagesInFlight(), 0u);
  }

  std::string ServiceText(MMRESULT code) {
    // The service's own wording for a code, or "?" if the service rejects the code; several
    // expected texts are built from it.
    char text[128] = {};
    return service.midiOutGetErrorTextA(code, text, sizeof text) == 0 ? std::string(text)
                                                                      : std::string("?");
  }

  TVirtualMidiService service;
  TMidiServiceScope scope{service};
  std::size_t blocksBefore = 0;
};

// Returns what() of the EMidiOutputError the action raises, or "(nothing raised)"; other exception
// types pass through.
std::string RaisedText(const std::function<void()>& action) {
  try {
    action();
  } catch (const EMidiOutputError& e) {
    return e.what();
  }
  return "(nothing raised)";
}

TEST_F(MidiOutTest, FreshComponentOpensDeviceZeroAndSendsPackedShortMessages) {
  // Before any selection, the description is empty and every figure is zero, even though the
  // number is 0.
  TMidiOutput out(nullptr);
  EXPECT_EQ(out.State(), mosClosed);
  EXPECT_EQ(out.DeviceID(), 0u);
  EXPECT_EQ(out.ProductName(), "");
  EXPECT_EQ(out.ManufacturerID() | out.ProductID() | out.Voices() | out.Notes() |
                out.ChannelMask() | out.Technology(),
            0);
  EXPECT_EQ(out.DriverVersion() | out.SupportFlags(), 0u);
  EXPECT_EQ(out.CallbackInfo(), nullptr);
  // Counts the four numbered outputs; the mapper is not among them.
  EXPECT_EQ(out.DeviceCount(), 4u);

  ASSERT_TRUE(out.Open());
  EXPECT_EQ(out.State(), mosOpen);
  EXPECT_NE(out.DeviceHandle(), nullptr);
  ASSERT_NE(out.CallbackInfo(), nullptr);
  // The output component makes no ring; its callback block carries the notify window.
  EXPECT_EQ(out.CallbackInfo()->Ring, nullptr);
  EXPECT_NE(out.CallbackInfo()->NotifyWindow, HWND{});
  EXPECT_EQ(service.OpenOutputs(), 1u);

  // Packed as status | data1 << 8 | data2 << 16, so 0x91, 0x3C, 0x64 become 0x00643C91.
  out.PutShort(0x91, 0x3C, 0x64);
  // NoteOn keeps the low four bits of the channel, 17 & 0x0F = 1, giving status 0x91, so both
  // messages log the same word.
  out.NoteOn(17, 60, 100);
  ASSERT_TRUE(service.WaitOutput(kPortA, 2, std::chrono::seconds(5)));
  const auto log = service.OutputLog(kPortA);
  EXPECT_EQ(log[0].Short, 0x00643C91u);
  EXPECT_EQ(log[1].Short, 0x00643C91u);
  EXPECT_EQ(out.Error(), 0u);

  const TMidiCallbackInfo* block = out.CallbackInfo();
  EXPECT_TRUE(out.Close());
  EXPECT_EQ(out.State(), mosClosed);
  EXPECT_EQ(out.DeviceHandle(), nullptr);
  EXPECT_EQ(out.CallbackInfo(), block) << "the block is kept for the next Open";
  EXPECT_FALSE(out.Close()) << "closing a closed component";
  EXPECT_EQ(out.State(), mosClosed);
  EXPECT_EQ(service.OpenOutputs(), 0u);

  ASSERT_TRUE(out.Open());
  EXPECT_EQ(out.CallbackInfo(), block);
  EXPECT_TRUE(out.Close());

  // Even closed, the component answers the end-of-session query with 1.
  TMessage query{WM_QUERYENDSESSION, 0, 0, 0};
  out.MidiOutput(query);
  EXPECT_EQ(query.Result, 1);
}

TEST_F(MidiOutTest, ErrorTextsFollowContextThenServiceThenFallback) {
  TMidiOutput out(nullptr);
  struct Row {
    TMIDIErrorContext context;
    MMRESULT code;
    const char* text;
  };
  // Codes that have a text of their own in a given context; each context adds its parenthesised
  // prefix.
  const Row fixed[] = {
      {ecCaching, 5, "(Caching) The specified device handle is invalid."},
      {ecCaching, 7,
       "(Caching) The device does not have enough memory to cache all of the requested "
       "patches."},
      {ecCaching, 8, "(Caching) The specified device does not support patch caching."},
      {ecCaching, 10, "(Caching) The flag specified by wFlags is invalid."},
      {ecCaching, 11, "(Caching) The array pointed to by lpPatchArray is invalid."},
      {ecPutShort, 5, "(Short Msg) The specified device handle is invalid."},
      {ecPutShort, 67, "(Short Msg) The hardware is busy with other data."},
      {ecPutShort, 70,
       "(Short Msg) The application sent a message without a status byte to a stream handle."},
      {ecPutLong, 5, "(Long Msg) The specified device handle is invalid."},
      {ecPutLong, 11, "(Long Msg) The specified pointer or structure is invalid."},
      {ecPutLong, 64, "(Long Msg) The buffer pointed to by lpMidiOutHdr has not been prepared."},
      {ecPutLong, 67, "(Long Msg) The hardware is busy with other data."},
      {ecOutPrepareHeader, 5, "(Prep Header) The specified device handle is invalid."},
      {ecOutPrepareHeader, 7, "(Prep Header) The system is unable to allocate or lock memory."},
      {ecOutPrepareHeader, 11,
       "(Prep Header) The specified address is invalid or the given stream buffer is greater "
       "than 64K."},
  };
  // Each row must match its fixed text exactly.
  for (const auto& row : fixed)
    EXPECT_EQ(out.MidiOutErrorString(row.code, row.context), row.text)
        << EnumName(row.context) << " " << row.code;

  // The service's wording: every code without a row of its own, and everything generic.
  struct Fallback {
    TMIDIErrorContext context;
    MMRESULT code;
  };
  // The generic context, and any code without a row in its context, fall back to the service's
  // text with no prefix.
  const Fallback serviceWorded[] = {
      {ecGeneric, 5}, {ecGeneric, 11}, {ecPutShort, 64},         {ecCaching, 6},
      {ecCaching, 9}, {ecPutLong, 7},  {ecOutPrepareHeader, 67},
  };
  for (const auto& f : serviceWorded) {
    const std::string text = out.MidiOutErrorString(f.code, f.context);
    EXPECT_EQ(text, ServiceText(f.code)) << EnumName(f.context) << " " << f.code;
    EXPECT_FALSE(text.starts_with("("));
  }
  // An unknown code gets the fixed out-of-range text, with or without a context prefix.
  EXPECT_EQ(out.MidiOutErrorString(999, ecGeneric), "Specified error number is out of range");
  EXPECT_EQ(out.MidiOutErrorString(999, ecPutLong), "Specified error number is out of range");

  // Code 5 has a row in all four contexts, and the prefixes keep all six pairs different.
  const std::string five[] = {
      out.MidiOutErrorString(5, ecCaching), out.MidiOutErrorString(5, ecPutShort),
      out.MidiOutErrorString(5, ecPutLong), out.MidiOutErrorString(5, ecOutPrepareHeader)};
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) EXPECT_NE(five[i], five[j]);
}

// Each failure of the component's operations, with the state it needs and the code it
// records (0: the check comes before any service call).
TEST_F(MidiOutTest, EachFailureRaisesItsTextAndRecordsItsCode) {
  struct Case {
    const char* name;
    bool open;
    TMidiOperation failing;  // service operation made to fail, or moCount for none
    MMRESULT code;
    std::function<void(TMidiOutput&)> action;
    std::string text;
  };
  // A three-byte sysex, enough for the long-message rows.
  const std::uint8_t bytes[] = {0xF0, 0x7E, 0xF7};
  TMyMidiEvent shortEvent;
  shortEvent.StatusByte = 0x90;
  const std::vector<Case> cases = {
      {"SetDeviceID open", true, moCount, 0, [](TMidiOutput& o) { o.SetDeviceID(99); },
       "Change to DeviceID while device was open"},
      {"SetDeviceID count", false, moCount, 0, [](TMidiOutput& o) { o.SetDeviceID(4); },
       "Invalid device ID"},
      {"SetProductName open", true, moCount, 0, [](TMidiOutput& o) { o.SetProductName("Synth B"); },
       "Change to ProductName while device was open"},
      {"SetProductName unknown", false, moCount, 0,
       [](TMidiOutput& o) { o.SetProductName("port a"); },
       "MIDI output Device port a not installed"},
      {"SetTechnology open", true, moCount, 0, [](TMidiOutput& o) { o.SetTechnology(opt_Synth); },
       "Change to Product Technology while device was open"},
      {"SetTechnology none", false, moCount, 0,
       [](TMidiOutput& o) {
         // The synth is selected first so a description is read; no device reports the technology
         // None, so the search fails.
         o.SetDeviceID(kSynth);
         o.SetTechnology(opt_None);
       },
       "MIDI output technology None not installed"},
      {"PutShort closed", false, moCount, 0, [](TMidiOutput& o) { o.PutShort(0x90, 1, 2); },
       "(Short Msg) Device not opened."},
      {"PutLong closed", false, moCount, 0, [&](TMidiOutput& o) { o.PutLong(bytes, 3); },
       "(Long Msg) Device not opened."},
      {"PutMidiEvent closed", false, moCount, 0,
       [&](TMidiOutput& o) { o.PutMidiEvent(shortEvent); }, "MIDI Output device not open"},
      {"capabilities refused", false, moOutGetDevCaps, 5,
       [](TMidiOutput& o) { o.SetDeviceID(kSynth); }, ServiceText(5)},
      {"search refused", false, moOutGetDevCaps, 6,
       [](TMidiOutput& o) { o.SetProductName("Synth B"); }, ServiceText(6)},
      {"Close refused", true, moOutClose, 65, [](TMidiOutput& o) { o.Close(); }, ServiceText(65)},
      {"GetVolume refused", false, moOutGetVolume, 8, [](TMidiOutput& o) { o.GetVolume(); },
       ServiceText(8)},
      {"SetVolume refused", false, moOutSetVolume, 8, [](TMidiOutput& o) { o.SetVolume(1); },
       ServiceText(8)},
      {"PutShort refused", true, moOutShortMsg, 67, [](TMidiOutput& o) { o.PutShort(0x90, 1, 2); },
       "(Short Msg) The hardware is busy with other data."},
      {"PutShort refused unlisted", true, moOutShortMsg, 64,
       [](TMidiOutput& o) { o.PutShort(0x90, 1, 2); }, ServiceText(64)},
      {"prepare refused", true, moOutPrepareHeader, 11,
       [&](TMidiOutput& o) { o.PutLong(bytes, 3); },
       "(Prep Header) The specified address is invalid or the given stream buffer is greater "
       "than 64K."},
      {"send refused", true, moOutLongMsg, 67, [&](TMidiOutput& o) { o.PutLong(bytes, 3); },
       "(Long Msg) The hardware is busy with other data."},
      {"no data", true, moCount, 11, [](TMidiOutput& o) { o.PutLong(nullptr, 3); },
       "(Long Msg) The specified pointer or structure is invalid."},
  };
  // Each row gets a fresh component, and the failure is armed after Open so that only the action
  // meets it. The null-data row records 11 without any service failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMidiOutput out(nullptr);
    if (c.open) {
      ASSERT_TRUE(out.Open());
    }
    if (c.failing != moCount) service.FailCall(c.failing, c.code);
    EXPECT_EQ(RaisedText([&] { c.action(out); }), c.text);
    EXPECT_EQ(out.Error(), c.code);
    // A failure leaves the state as it was; even the refused Close leaves the component open.
    EXPECT_EQ(out.State(), c.open ? mosOpen : mosClosed);
    service.ClearFailures();
    // The close now goes through, because the failures have been cleared.
    if (c.open) {
      EXPECT_TRUE(out.Close());
    }
  }
}

// Records what reaches the overridable operations instead of the device.
class TRecordingOutput : public TMidiOutput {
 public:
  using TMidiOutput::TMidiOutput;
  // Open and Close are recorded and then still reach the device, so the calls ChangeDevice makes
  // can be observed.
  bool Open() override {
    calls.push_back("Open");
    return TMidiOutput::Open();
  }
  bool Close() override {
    calls.push_back("Close");
    return TMidiOutput::Close();
  }
  // Packs like the device path but only records, so nothing reaches the device.
  void PutShort(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) override {
    shorts.push_back(std::uint32_t{status} | (std::uint32_t{data1} << 8) |
                     (std::uint32_t{data2} << 16));
  }
  void PutLong(const std::uint8_t* data, std::uint16_t length) override {
    longs.emplace_back(data, data + length);
  }
  std::vector<std::string> calls;
  std::vector<std::uint32_t> shorts;
  std::vector<std::vector<std::uint8_t>> longs;
};

TEST_F(MidiOutTest, ChannelMessagesAndEventsGoThroughTheOverridableSlots) {
  TRecordingOutput out(nullptr);
  ASSERT_TRUE(out.Open());
  struct Case {
    std::function<void()> send;
    std::uint32_t expected;
  };
  // The status is the message kind with the channel's low four bits: NoteAftertouch on 0x2F gives
  // 0xA0 | 0xF = 0xAF. Its data bytes 0x80 and 0xFF pass unmasked.
  const Case cases[] = {
      {[&] { out.NoteOn(17, 60, 100); }, 0x643C91},
      {[&] { out.NoteOff(0, 60, 0); }, 0x003C80},
      {[&] { out.NoteAftertouch(0x2F, 0x80, 0xFF); }, 0xFF80AF},
      {[&] { out.ControllerChange(9, 7, 127); }, 0x7F07B9},
      {[&] { out.ProgramChange(2, 5); }, 0x0005C2},
      {[&] { out.ChangeInstrument(3, gmiGunshot); }, 0x007FC3},
      {[&] { out.ChannelAftertouch(15, 0x90); }, 0x0090DF},
  };
  for (const auto& c : cases) {
    out.shorts.clear();
    c.send();
    ASSERT_EQ(out.shorts.size(), 1u);
    EXPECT_EQ(out.shorts[0], c.expected);
  }

  TMyMidiEvent shortEvent;
  shortEvent.StatusByte = 0xE1;
  shortEvent.DataByte1 = 0x00;
  shortEvent.DataByte2 = 0x40;
  TMyMidiEvent sysex;
  sysex.StatusByte = 0xF0;
  sysex.SysexSize = 3;
  sysex.SysexData = new std::uint8_t[3]{0xF0, 0x01, 0xF7};
  out.shorts.clear();
  out.PutMidiEvent(shortEvent);
  out.PutMidiEvent(sysex);
  // PutMidiEvent sends a short event through PutShort, and an event with status 0xF0 through
  // PutLong with its sysex bytes.
  EXPECT_EQ(out.shorts, std::vector<std::uint32_t>{0x4000E1});
  ASSERT_EQ(out.longs.size(), 1u);
  EXPECT_EQ(out.longs[0], (std::vector<std::uint8_t>{0xF0, 0x01, 0xF7}));
  EXPECT_TRUE(service.OutputLog(kPortA).empty()) << "the overrides replaced the device";

  out.calls.clear();
  // ChangeDevice goes through the overridable Close and then Open, and reports true after
  // reopening.
  EXPECT_TRUE(out.ChangeDevice(kSynth, true));
  EXPECT_EQ(out.calls, (std::vector<std::string>{"Close", "Open"}));
  EXPECT_EQ(out.DeviceID(), kSynth);
  out.calls.clear();
  EXPECT_FALSE(out.ChangeDevice(kSynth, false)) << "a change without opening reports false";
  // Close is called even though the selected device does not change.
  EXPECT_EQ(out.calls, std::vector<std::string>{"Close"});
  EXPECT_EQ(out.State(), mosClosed);
}

TEST_F(MidiOutTest, SelectionByNumberNameAndTechnology) {
  TMidiOutput out(nullptr);
  int changes = 0;
  out.SetOnDeviceChanged([&](TObject* sender) {
    EXPECT_EQ(sender, &out);
    ++changes;
  });

  // Selecting by number reads the whole description and announces the change once.
  out.SetDeviceID(kSynth);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(out.ProductName(), "Synth B");
  EXPECT_EQ(out.ManufacturerID(), 2);
  EXPECT_EQ(out.ProductID(), 20);
  EXPECT_EQ(out.DriverVersion(), 0x0200u);
  EXPECT_EQ(out.Technology(), opt_Synth);
  EXPECT_EQ(out.Voices(), 32);
  EXPECT_EQ(out.Notes(), 16);
  EXPECT_EQ(out.ChannelMask(), 0x00FF);
  EXPECT_TRUE(out.GetSupportsLRVolCtrl());

  out.SetDeviceID(MIDI_MAPPER);
  EXPECT_EQ(out.ProductName(), kMapperName);

  // A refused query keeps the new number but the old description, and announces nothing.
  service.FailCall(moOutGetDevCaps, 5);
  EXPECT_THROW(out.SetDeviceID(kPortA), EMidiOutputError);
  EXPECT_EQ(out.DeviceID(), kPortA);
  EXPECT_EQ(out.ProductName(), kMapperName);
  EXPECT_EQ(changes, 2);

  // Names: exact, the mapper tried first, the lower of two equal names.
  out.SetProductName("Port A");
  EXPECT_EQ(out.DeviceID(), kPortA);
  out.SetDeviceID(kSynth);
  const auto queriesBefore = service.CallCount(moOutGetDevCaps);
  out.SetProductName(kMapperName);
  EXPECT_EQ(out.DeviceID(), MIDI_MAPPER);
  EXPECT_EQ(service.CallCount(moOutGetDevCaps) - queriesBefore, 2u)
      << "the mapper answered first, then its description was read";
  EXPECT_THROW(out.SetProductName("PORT A"), EMidiOutputError);
  EXPECT_EQ(out.DeviceID(), MIDI_MAPPER);
  out.SetProductName("Odd");  // the last of the count + 1 candidates
  EXPECT_EQ(out.DeviceID(), kOddTech);

  // Technologies, with the mapper first; a code with no member stays a number.
  out.SetTechnology(opt_Mapper);
  EXPECT_EQ(out.DeviceID(), MIDI_MAPPER);
  // Of the two ports, the lower number is chosen.
  out.SetTechnology(opt_MidiPort);
  EXPECT_EQ(out.DeviceID(), kPortA);
  out.SetDeviceID(kOddTech);
  EXPECT_EQ(static_cast<unsigned>(out.Technology()), 7u);
  // The streaming flag alone maps to ftStreaming.
  EXPECT_EQ(out.GetFeaturesAsSet(), TFeatureSet{ftStreaming});
  EXPECT_TRUE(out.GetSupportsStreaming());
  // No device reports the FM synth technology.
  EXPECT_EQ(RaisedText([&] { out.SetTechnology(opt_FMSynth); }),
            "MIDI output technology FM Synth not installed");

  // A service without a mapper: names and technologies are still found among the devices.
  service.SetMapper(std::nullopt);
  out.SetProductName("Synth B");
  EXPECT_EQ(out.DeviceID(), kSynth);
  out.SetTechnology(opt_MidiPort);
  EXPECT_EQ(out.DeviceID(), kPortA);
  EXPECT_EQ(RaisedText([&] { out.SetTechnology(opt_Mapper); }),
            "MIDI output technology MIDI Mapper not installed");
}

TEST_F(MidiOutTest, VolumeFeaturesCachingAndDriverMessages) {
  TMidiOutput out(nullptr);
  std::uint32_t raw = 0;

  out.SetDeviceID(kSynth);  // stereo volume
  std::uint16_t first = 0, second = 0;
  // The 32-bit volume is split high half first: 0x12345678 gives 0x1234 and 0x5678. The one-value
  // GetVolume returns the first half.
  out.GetVolume(first, second);
  EXPECT_EQ(first, 0x1234);
  EXPECT_EQ(second, 0x5678);
  EXPECT_EQ(out.GetVolume(), 0x1234);
  // Set packs the pair the same way, with the first value in the high half.
  out.SetVolume(0x1111, 0x2222);
  ASSERT_EQ(service.midiOutGetVolume(kSynth, &raw), 0u);
  EXPECT_EQ(raw, 0x11112222u);
  // A single value fills both halves.
  out.SetVolume(0x3333);
  ASSERT_EQ(service.midiOutGetVolume(kSynth, &raw), 0u);
  EXPECT_EQ(raw, 0x33333333u);

  service.midiOutSetVolume(kPortA, 0xAAAABBBB);
  // Without MIDICAPS_LRVOLUME only the first half counts. Read, it fills both out-parameters;
  // written, the first value fills both halves, so 0x1000 and 0x2000 become 0x10001000.
  out.SetDeviceID(kPortA);  // one volume for both sides
  out.GetVolume(first, second);
  EXPECT_EQ(first, 0xAAAA);
  EXPECT_EQ(second, 0xAAAA);
  std::uint16_t single = 0;
  out.GetVolume(single);
  EXPECT_EQ(single, 0xAAAA);
  out.SetVolume(0x1000, 0x2000);
  ASSERT_EQ(service.midiOutGetVolume(kPortA, &raw), 0u);
  EXPECT_EQ(raw, 0x10001000u);

  // A refused read leaves both out-parameters as they were.
  service.FailCall(moOutGetVolume, MMSYSERR_NOTSUPPORTED);
  EXPECT_THROW(out.GetVolume(first, second), EMidiOutputError);
  EXPECT_EQ(first, 0xAAAA);
  EXPECT_EQ(second, 0xAAAA);

  // Features come from the support flags: MIDICAPS_VOLUME alone gives ftVolume, and the synth's
  // three flags give caching, volume and stereo volume.
  EXPECT_EQ(out.GetFeaturesAsSet(), TFeatureSet{ftVolume});
  EXPECT_FALSE(out.GetSupportsLRVolCtrl());
  out.SetDeviceID(kSynth);
  EXPECT_EQ(out.GetFeaturesAsSet(), (TFeatureSet{ftCaching, ftVolume, ftStereoVolume}));
  EXPECT_TRUE(out.GetSupportsCaching());
  EXPECT_FALSE(out.GetSupportsStreaming());
  EXPECT_TRUE(out.GetSupportsVolControl());

  ASSERT_TRUE(out.Open());
  std::uint16_t patches[128] = {};
  service.FailCall(moOutCachePatches, 8);
  // A refused caching call returns false and records the code instead of raising; the caching
  // context then words that code.
  EXPECT_FALSE(out.CachePatches(0, patches, 0));
  EXPECT_EQ(out.Error(), 8u);
  EXPECT_EQ(out.MidiOutErrorString(out.Error(), ecCaching),
            "(Caching) The specified device does not support patch caching.");
  service.FailCall(moOutCacheDrumPatches, 10);
  EXPECT_FALSE(out.CacheDrumPatches(0, patches, 0xFF));
  EXPECT_EQ(out.Error(), 10u);

  // The driver's answer is handed back and not recorded.
  service.FailCall(moOutMessage, 11);
  EXPECT_EQ(out.DriverMidiMessage(0x4000, 1, 2), 11u);
  EXPECT_EQ(out.Error(), 10u);
  EXPECT_TRUE(out.Close());
}

TEST_F(MidiOutTest, EachLongMessageIsReleasedByItsOwnCompletion) {
  TMidiOutput out(nullptr);
  ASSERT_TRUE(out.Open());
  // Counted with the callback block already present, so each message's two blocks come on top.
  const std::size_t withBlock = GlobalLiveBlocks();
  std::vector<std::size_t> liveAtEvent;
  out.SetOnMidiOutput([&](TObject* sender) {
    EXPECT_EQ(sender, &out);
    liveAtEvent.push_back(GlobalLiveBlocks());
  });

  const std::uint8_t first[] = {0xF0, 0x43, 0x10, 0xF7};
  const std::uint8_t second[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  out.PutLong(first, sizeof first);
  out.PutLong(second, sizeof second);
  out.PutLong(first, 0);  // nothing to send
  EXPECT_EQ(GlobalLiveBlocks(), withBlock + 4) << "header and data block per message";

  ASSERT_TRUE(PumpUntil([&] { return liveAtEvent.size() == 2; }));
  // Each completion frees its own message's two blocks before OnMidiOutput runs: two remain at the
  // first event and none at the second.
  EXPECT_EQ(liveAtEvent, (std::vector<std::size_t>{withBlock + 2, withBlock}));
  const auto log = service.OutputLog(kPortA);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Bytes, std::vector<std::uint8_t>(first, first + sizeof first));
  EXPECT_EQ(log[1].Bytes, std::vector<std::uint8_t>(second, second + sizeof second));
  EXPECT_EQ(service.PreparedHeaders(), 0u);
  EXPECT_TRUE(out.Close());
}

// One-shot handlers clear themselves; the running handler must outlive that.
TEST_F(MidiOutTest, HandlersMayReplaceThemselves) {
  TMidiOutput out(nullptr);
  std::vector<std::string> seen;
  const std::string changed(64, 'c'), done(64, 'd');  // long: the captured copies are on the heap
  out.SetOnDeviceChanged([&out, &seen, changed](TObject*) {
    out.SetOnDeviceChanged(nullptr);
    seen.push_back(changed);  // reads its capture after the replacement
  });
  out.SetOnMidiOutput([&out, &seen, done](TObject*) {
    out.SetOnMidiOutput(nullptr);
    seen.push_back(done);
  });
  out.SetDeviceID(kSynth);
  out.SetDeviceID(kPortA);
  ASSERT_TRUE(out.Open());
  const std::size_t withBlock = GlobalLiveBlocks();
  const std::uint8_t bytes[] = {0xF0, 0xF7};
  out.PutLong(bytes, sizeof bytes);
  out.PutLong(bytes, sizeof bytes);
  // Both completions have been handled once the count is back, and the one-shot handler ran only
  // for the first.
  ASSERT_TRUE(PumpUntil([&] { return GlobalLiveBlocks() == withBlock; }));
  EXPECT_EQ(seen, (std::vector<std::string>{changed, done}));
  EXPECT_TRUE(out.Close());
}

TEST_F(MidiOutTest, OpenFailuresLeaveNothingBehind) {
  TMidiOutput out(nullptr);

  service.FailCall(moOutOpen, 4);
  // A refused open returns false, records the code and keeps no callback block.
  EXPECT_FALSE(out.Open());
  EXPECT_EQ(out.Error(), 4u);
  EXPECT_EQ(out.State(), mosClosed);
  EXPECT_EQ(out.CallbackInfo(), nullptr);
  EXPECT_EQ(out.DeviceHandle(), nullptr);
  EXPECT_EQ(GlobalLiveBlocks(), blocksBefore);

  // Fails the first allocation of Open: it returns false with code 7, and neither a device nor a
  // block remains.
  GlobalAllocFailAt(1);
  EXPECT_FALSE(out.Open());
  EXPECT_EQ(out.Error(), 7u);
  EXPECT_EQ(out.CallbackInfo(), nullptr);
  EXPECT_EQ(service.OpenOutputs(), 0u);
  EXPECT_EQ(GlobalLiveBlocks(), blocksBefore);

  // A second Open of an open component changes nothing.
  ASSERT_TRUE(out.Open());
  // The refused caching records 8, so it shows that the second Open leaves Error alone.
  service.FailCall(moOutCachePatches, 8);
  out.CachePatches(0, nullptr, 0);
  const auto* block = out.CallbackInfo();
  const HMIDIOUT handle = out.DeviceHandle();
  const auto opensBefore = service.CallCount(moOutOpen);
  // Open on an open component returns false without calling the service, and keeps the block, the
  // handle and Error.
  EXPECT_FALSE(out.Open());
  EXPECT_EQ(out.CallbackInfo(), block);
  EXPECT_EQ(out.DeviceHandle(), handle);
  EXPECT_EQ(out.Error(), 8u);
  EXPECT_EQ(service.OpenOutputs(), 1u);
  EXPECT_EQ(service.CallCount(moOutOpen), opensBefore);
  EXPECT_TRUE(out.Close());
}

TEST_F(MidiOutTest, PutLongFailuresReleaseTheirBuffer) {
  struct Case {
    const char* name;
    TMidiOperation failing;  // service operation made to fail, or moCount for none
    MMRESULT code;
    std::size_t failingAllocation;  // 1: header block, 2: data block, 0: none
    std::string text;
  };
  const Case cases[] = {
      {"prepare refused", moOutPrepareHeader, 7, 0,
       "(Prep Header) The system is unable to allocate or lock memory."},
      {"send refused", moOutLongMsg, 5, 0, "(Long Msg) The specified device handle is invalid."},
      {"header block", moCount, 7, 1,
       "(Prep Header) The system is unable to allocate or lock memory."},
      {"data block", moCount, 7, 2,
       "(Prep Header) The system is unable to allocate or lock memory."},
  };
  const std::uint8_t bytes[] = {0xF0, 0x01, 0x02, 0xF7};
  TMidiOutput out(nullptr);
  ASSERT_TRUE(out.Open());
  // The baseline includes the callback block, so any block a PutLong leaves behind shows up.
  const std::size_t withBlock = GlobalLiveBlocks();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failing != moCount) service.FailCall(c.failing, c.code);
    // 0 disarms the fault; 1 fails the header block and 2 the data block of this PutLong.
    GlobalAllocFailAt(c.failingAllocation);
    EXPECT_EQ(RaisedText([&] { out.PutLong(bytes, sizeof bytes); }), c.text);
    GlobalAllocFailAt(0);
    EXPECT_EQ(out.Error(), c.code);
    // Every failure frees both blocks, leaves no header prepared and sends nothing.
    EXPECT_EQ(GlobalLiveBlocks(), withBlock);
    EXPECT_EQ(service.PreparedHeaders(), 0u);
    EXPECT_EQ(service.LongMessagesInFlight(), 0u);
    EXPECT_TRUE(service.OutputLog(kPortA).empty());
  }
  EXPECT_TRUE(out.Close());
}

TEST_F(MidiOutTest, DestructionWaitsForLongMessagesAndRefusedCloses) {
  const std::uint8_t bytes[] = {0xF0, 0x11, 0xF7};
  {
    auto out = std::make_unique<TMidiOutput>(nullptr);
    ASSERT_TRUE(out->Open());
    out->PutLong(bytes, sizeof bytes);
    out->PutLong(bytes, sizeof bytes);
    // Close is refused while two long messages are still out; destruction must neither raise nor
    // leave anything behind.
    service.FailCall(moOutClose, MIDIERR_STILLPLAYING);
    EXPECT_NO_THROW(out.reset());
  }
  EXPECT_EQ(GlobalLiveBlocks(), blocksBefore);
  EXPECT_EQ(service.OpenOutputs(), 0u);

  // Completions already posted when the component goes are handled while the device is
  // still open to unprepare on.
  {
    TMidiOutput out(nullptr);
    ASSERT_TRUE(out.Open());
    out.PutLong(bytes, sizeof bytes);
    // The completion is posted but not handled before the component goes, so the destructor
    // handles it while the device can still unprepare.
    service.WaitIdle();
  }
  EXPECT_EQ(service.PreparedHeaders(), 0u);
  EXPECT_EQ(GlobalLiveBlocks(), blocksBefore);

  // A completion handled after Close, without a handle to unprepare with, still releases
  // its buffer and announces it.
  {
    TMidiOutput out(nullptr);
    int outputs = 0;
    out.SetOnMidiOutput([&](TObject*) { ++outputs; });
    // A 16-byte buffer whose header's dwUser points back at its owner, the link the completion
    // handling follows to free it.
    auto* buffer = new TMyMidiHdr(16);
    buffer->Header->dwUser = reinterpret_cast<std::uintptr_t>(buffer);
    TMessage done{WM_MIDIOUTDONE, 0, reinterpret_cast<std::uintptr_t>(buffer->Header), 0};
    // This component was never opened, so there is no handle; the completion still frees the
    // buffer and calls the handler.
    out.MidiOutput(done);
    EXPECT_EQ(outputs, 1);
    EXPECT_EQ(GlobalLiveBlocks(), blocksBefore);
  }
}

// A device that never lets go: the destructor gives up without raising and leaves the block
// the device can still call back with.
TEST_F(MidiOutTest, DestructionLeavesTheCallbackBlockToADeviceThatStaysOpen) {
  auto out = std::make_unique<TMidiOutput>(nullptr);
  ASSERT_TRUE(out->Open());
  const HMIDIOUT handle = out->DeviceHandle();
  auto* block = const_cast<TMidiCallbackInfo*>(out->CallbackInfo());
  service.FailCall(moOutClose, MIDIERR_STILLPLAYING, 0, 1000000);
  EXPECT_NO_THROW(out.reset());
  // The destructor gave up: the device stays open and its callback block stays allocated.
  EXPECT_EQ(service.OpenOutputs(), 1u);
  EXPECT_EQ(GlobalLiveBlocks(), blocksBefore + 1);

  service.ClearFailures();
  // The test closes the device itself and frees the block, so TearDown finds nothing left.
  EXPECT_EQ(service.midiOutClose(handle), 0u);
  GlobalSharedLockedFree(block->BlockHandle, block);
}

TEST_F(MidiOutTest, PublishedPropertiesByName) {
  TMidiOutput out(nullptr);
  // A fresh DeviceID of 0 is not stored.
  EXPECT_FALSE(out.IsPropertyStored("DeviceID"));
  out.SetPropertyText("DeviceID", "1");
  EXPECT_EQ(out.GetPropertyText("ProductName"), "Synth B");
  out.SetPropertyText("ProductName", "Port A");
  EXPECT_EQ(out.GetPropertyText("DeviceID"), "0");
  out.SetPropertyText("ProductName", kMapperName);
  // MIDI_MAPPER reads back as the largest unsigned 32-bit value.
  EXPECT_EQ(out.GetPropertyText("DeviceID"), "4294967295");

  std::vector<std::string> names;
  for (const auto& p : out.PublishedProperties()) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "Tag", "ProductName", "DeviceID",
                                             "OnMidiOutput", "OnDeviceChanged"}));

  // While loading, a stored name is not applied; the number is, and the events are bound.
  int outputs = 0;
  int changes = 0;
  // Resolves the two handler names used below, and leaves any other name empty.
  const THandlerResolver resolver = [&](const std::string& name) -> TNotifyEvent {
    if (name == "OutputDone") return [&](TObject*) { ++outputs; };
    if (name == "DeviceChanged") return [&](TObject*) { ++changes; };
    return {};
  };
  TMidiOutput loaded(nullptr);
  loaded.LoadFromText(
      "Name = MidiPCToSynth\nDeviceID = 1\nProductName = Port A\nOnMidiOutput = OutputDone\n"
      "OnDeviceChanged = DeviceChanged\n",
      resolver);
  // DeviceID 1 was applied and ProductName "Port A" ignored, so the description is the synth's.
  EXPECT_EQ(loaded.DeviceID(), kSynth);
  EXPECT_EQ(loaded.ProductName(), "Synth B");
  EXPECT_EQ(loaded.GetPropertyText("OnMidiOutput"), "OutputDone");
  loaded.SetDeviceID(kPortA);
  EXPECT_EQ(changes, 1);
  ASSERT_TRUE(loaded.Open());
  const std::uint8_t bytes[] = {0xF0, 0xF7};
  loaded.PutLong(bytes, sizeof bytes);
  ASSERT_TRUE(PumpUntil([&] { return outputs == 1; }));
  EXPECT_TRUE(loaded.Close());
}

TEST_F(MidiOutTest, ThousandOpenCloseCyclesLeaveNothing) {
  const std::uint8_t bytes[] = {0xF0, 0x7D, 0x00, 0xF7};
  for (int cycle = 0; cycle < 1000; ++cycle) {
    TMidiOutput out(nullptr);
    ASSERT_TRUE(out.Open()) << cycle;
    out.NoteOn(0, 60, 100);
    // Odd cycles leave closing, and waiting for the long message, to the destructor.
    if (cycle % 10 == 5) out.PutLong(bytes, sizeof bytes);
    // Even cycles close explicitly; the odd ones rely on the destructor.
    if (cycle % 2 == 0) {
      EXPECT_TRUE(out.Close());
    }
  }
  EXPECT_EQ(service.OpenOutputs(), 0u);
}

}  // namespace
}  // namespace velora

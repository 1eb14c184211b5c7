// TMidiInput against the virtual MIDI service: device selection, open/close with every fault
// rolled back, events in order, overflow recovery, properties by name.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "midi/MidiIn.h"
#include "platform/virtual/VirtualMidiService.h"

namespace velora {
namespace {

// One event copied out of the component so the event object can be freed at once; the copy keeps
// the sysex bytes in its own vector. Status 0xF0 marks a sysex piece, since the component gives
// every sysex event that status byte.
struct TReceived {
  std::uint8_t Status = 0;
  std::uint8_t Data1 = 0;
  std::uint8_t Data2 = 0;
  std::uint32_t TimeStamp = 0;
  std::vector<std::uint8_t> Sysex;
  bool IsSysex() const { return Status == 0xF0; }
};

// Runs the action and returns the message of the EMidiInputError it raises, or "(no error)" when
// it returns normally, so one expectation can compare exact texts. Any other exception type passes
// through and fails the test.
template <typename F>
std::string ErrorOf(F&& action) {
  try {
    action();
  } catch (const EMidiInputError& e) {
    return e.what();
  }
  return "(no error)";
}

// F0, n-2 numbered data bytes, F7 (a single byte is just F0).
std::vector<std::uint8_t> SysexMessage(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(n);
  // Each byte is its index plus the seed, kept below 0x80 so no data byte looks like a status
  // byte; the two ends are then overwritten. For n = 5 and seed 0 the loop gives 00 01 02 03 04
  // and the result is F0 01 02 03 F7; with seed 3 the data bytes start at 04.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i + seed) & 0x7F);
  bytes.front() = 0xF0;
  // Without this test a one-byte message would have its only F0 replaced by F7.
  if (n > 1) bytes.back() = 0xF7;
  return bytes;
}

// Members are built in declaration order: the service, then the scope that points the component's
// MIDI calls at it, then the two devices, then the block count, and only then the component. Every
// block the component allocates therefore counts against live.
class MidiInTest : public ::testing::Test {
 protected:
  // Destroys the component first, so its destructor has to release the device on its own. Injected
  // faults are then disarmed, and no open input, prepared header, queued buffer or allocated block
  // may outlive the component.
  void TearDown() override {
    input.reset();
    service.ClearFailures();
    GlobalAllocFailAt(0);
    ExpectDeviceReleased();
    EXPECT_EQ(GlobalLiveBlocks(), live);
  }

  // The three service counters that must all be zero once a component has let go of its device.
  void ExpectDeviceReleased() {
    EXPECT_EQ(service.OpenInputs(), 0u);
    EXPECT_EQ(service.PreparedHeaders(), 0u);
    EXPECT_EQ(service.QueuedBuffers(), 0u);
  }

  // Everything the keyboard sent has reached the callback; the posted messages are handled.
  void Deliver() {
    // The loop repeats ProcessMessages until a pass handles nothing, so notifications posted from
    // inside handlers are handled as well.
    service.WaitIdle();
    while (ProcessMessages() > 0) {
    }
  }

  // Drains like the translator: every waiting event, each freed after reading.
  void Drain() {
    // Each event returned by GetMidiEvent belongs to the caller, hence the unique_ptr. The loop
    // runs until the component reports nothing waiting.
    while (input->GetEventCount() > 0) {
      std::unique_ptr<TMyMidiEvent> event(input->GetMidiEvent());
      // A failure here returns from Drain only, not from the calling test.
      ASSERT_NE(event, nullptr);
      TReceived r{event->StatusByte, event->DataByte1, event->DataByte2, event->TimeStamp, {}};
      // Short events have no SysexData, so their Sysex vector stays empty; the next check then
      // requires their SysexSize to be zero as well.
      if (event->SysexData) r.Sysex.assign(event->SysexData, event->SysexData + event->SysexSize);
      EXPECT_EQ(r.Sysex.size(), event->SysexSize);
      received.push_back(std::move(r));
    }
  }
  void Collect() {
    // Every notification drains everything waiting, so received keeps the order in which the
    // component queued the events. The sender must be the component itself.
    input->SetOnMidiInput([this](TObject* sender) {
      EXPECT_EQ(sender, input.get());
      Drain();
    });
  }

  TVirtualMidiService service;
  // Declared after the service, so it is destroyed before the service it points at.
  TMidiServiceScope scope{service};
  // Numbers follow the order in which devices are added: the keyboard is device 0 and the synth
  // device 1. The tests use the next number, 2, as out of range.
  const std::uint32_t keyboard = service.AddInput({"Keyboard", 0x11, 0x22, 0x0105});
  const std::uint32_t synth = service.AddInput({"Synth", 0x33, 0x44, 0x0200});
  // Taken before the component below is built, so TearDown can require that every block of the
  // component is gone after it is destroyed, the kept callback block included.
  const std::size_t live = GlobalLiveBlocks();
  // With a null owner, the fixture owns the component and destroys it.
  std::unique_ptr<TMidiInput> input = std::make_unique<TMidiInput>(nullptr);
  std::vector<TReceived> received;
};

// A fresh component selects device 0 and reads its description from the service at once. It also
// comes with the default sizes and filter checked here.
TEST_F(MidiInTest, ConstructorSelectsTheFirstDevice) {
  EXPECT_EQ(input->State(), misClosed);
  EXPECT_EQ(input->DeviceID(), 0u);
  EXPECT_EQ(input->ProductName(), "Keyboard");
  EXPECT_EQ(input->ManufacturerID(), 0x11);
  EXPECT_EQ(input->ProductID(), 0x22);
  EXPECT_EQ(input->DriverVersion(), 0x0105u);
  EXPECT_EQ(input->Capacity(), 1024);
  EXPECT_EQ(input->SysexBufferSize(), 4096);
  EXPECT_EQ(input->SysexBufferCount(), 16);
  EXPECT_FALSE(input->SysexOnly());
  EXPECT_EQ(input->FilteredMessages(), (TMidiMsgFilter{msgActiveSensing, msgMidiTimeCode}));
  // DeviceCount asks the service each time, so a device added after construction is counted at
  // once.
  EXPECT_EQ(input->DeviceCount(), 2u);
  service.AddInput({"Late", 0, 0, 0});
  EXPECT_EQ(input->DeviceCount(), 3u);
  EXPECT_NE(input->NotifyWindow(), HWND{});
}

// A designing owner suppresses the notify window but not the device query.
TEST_F(MidiInTest, DesignedComponentMakesNoWindow) {
  TComponent form(nullptr);
  form.SetDesigning(true);
  auto* designed = new TMidiInput(&form);  // owned by the form
  EXPECT_EQ(designed->NotifyWindow(), HWND{});
  EXPECT_EQ(designed->ProductName(), "Keyboard");
}

// Runs outside the fixture, so the service starts with no inputs at all.
TEST(MidiInWithoutDevices, SelectsNothingAndFailsToOpen) {
  TVirtualMidiService empty;
  TMidiServiceScope scope(empty);
  const std::size_t live = GlobalLiveBlocks();
  {
    TMidiInput input(nullptr);
    // With no devices, number 0 is still kept although it names nothing, and the product name
    // stays empty.
    EXPECT_EQ(input.DeviceID(), 0u);
    EXPECT_EQ(input.ProductName(), "");
    // Open reaches the service, which rejects the number, and the component stays closed.
    EXPECT_EQ(ErrorOf([&] { input.Open(); }), MidiResultText(MMSYSERR_BADDEVICEID));
    EXPECT_EQ(input.State(), misClosed);
    // The name is quoted exactly as given, and the text ends with a space.
    EXPECT_EQ(ErrorOf([&] { input.SetProductName("Keyboard"); }),
              "MIDI Input Device Keyboard not installed ");
  }
  EXPECT_EQ(empty.OpenInputs(), 0u);
  EXPECT_EQ(GlobalLiveBlocks(), live);
}

TEST_F(MidiInTest, DeviceSelection) {
  // Counts OnDeviceChanged calls; each successful selection, by number or by name, adds one.
  int changes = 0;
  input->SetOnDeviceChanged([&](TObject* sender) {
    EXPECT_EQ(sender, input.get());
    ++changes;
  });
  input->SetDeviceID(synth);
  EXPECT_EQ(input->ProductName(), "Synth");
  EXPECT_EQ(input->ManufacturerID(), 0x33);
  EXPECT_EQ(input->DriverVersion(), 0x0200u);
  input->SetDeviceID(synth);  // the same number still queries and announces
  EXPECT_EQ(changes, 2);

  // Selecting by name searches the devices in order and compares names exactly; each find also
  // announces a change.
  input->SetProductName("Keyboard");
  EXPECT_EQ(input->DeviceID(), keyboard);
  input->SetProductName("Synth");  // the search reaches the last device
  EXPECT_EQ(input->DeviceID(), synth);
  EXPECT_EQ(input->Error(), 0);
  EXPECT_EQ(changes, 4);
  // The comparison is case-sensitive, so the lower-case name is not found and the synth stays
  // selected.
  EXPECT_EQ(ErrorOf([&] { input->SetProductName("keyboard"); }),
            "MIDI Input Device keyboard not installed ");

  // The mapper number passes the range test; the capability query decides.
  service.FailCall(moInGetDevCaps, MMSYSERR_NODRIVER);
  // The number is stored before the query fails. DeviceID therefore reports the mapper while the
  // product name still describes the synth, Error holds the service code, and no change is
  // announced.
  EXPECT_EQ(ErrorOf([&] { input->SetDeviceID(MIDI_MAPPER); }), MidiResultText(MMSYSERR_NODRIVER));
  EXPECT_EQ(input->DeviceID(), MIDI_MAPPER);
  EXPECT_EQ(input->ProductName(), "Synth");
  EXPECT_EQ(input->Error(), MMSYSERR_NODRIVER);
  EXPECT_EQ(changes, 4);
}

// A one-shot handler clears itself; the running handler must outlive that.
TEST_F(MidiInTest, DeviceChangedHandlerMayReplaceItself) {
  std::vector<std::string> seen;
  const std::string tag(64, 'c');  // long: the captured copy is on the heap
  input->SetOnDeviceChanged([this, &seen, tag](TObject*) {
    // The replacement happens while this very handler is running.
    input->SetOnDeviceChanged(nullptr);
    seen.push_back(tag);  // reads its capture after the replacement
  });
  input->SetDeviceID(synth);
  // The handler has cleared itself by now, so this selection announces nothing and seen holds a
  // single entry.
  input->SetDeviceID(keyboard);
  EXPECT_EQ(seen, std::vector<std::string>{tag});
}

TEST_F(MidiInTest, EveryFailureHasItsText) {
  // One misuse or refused call per row: whether the component is opened first, the action, and the
  // exact text it must raise.
  struct Case {
    const char* what;
    bool open;
    std::function<void(TMidiInput&)> action;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"DeviceID while open", true, [](TMidiInput& m) { m.SetDeviceID(1); },
       "Change to DeviceID while device was open"},
      {"DeviceID out of range", false, [](TMidiInput& m) { m.SetDeviceID(2); },
       "Invalid device ID"},
      {"ProductName while open", true, [](TMidiInput& m) { m.SetProductName("Synth"); },
       "Change to ProductName while device was open"},
      {"unknown ProductName", false, [](TMidiInput& m) { m.SetProductName("Nope"); },
       "MIDI Input Device Nope not installed "},
      {"SysexBufferSize while open", true, [](TMidiInput& m) { m.SetSysexBufferSize(1); },
       "Change to SysexBufferSize while device was open"},
      {"SysexBufferCount while open", true, [](TMidiInput& m) { m.SetSysexBufferCount(1); },
       "Change to SysexBufferCount while device was open"},
      {"Open while open", true, [](TMidiInput& m) { m.Open(); },
       "MIDI input device is already open"},
      {"Capacity 0", false,
       [](TMidiInput& m) {
         // The setter only stores the capacity; Open checks the range when it builds the ring, so
         // both out-of-range values fail there.
         m.SetCapacity(0);
         m.Open();
       },
       "Capacity must be between 1 and 5461"},
      {"Capacity 5462", false,
       [](TMidiInput& m) {
         m.SetCapacity(5462);
         m.Open();
       },
       "Capacity must be between 1 and 5461"},
      {"no memory for the ring", false,
       [](TMidiInput& m) {
         // Fails the first allocation that Open makes, so the open attempt stops before anything
         // else is allocated.
         GlobalAllocFailAt(1);
         m.Open();
       },
       "Not enough memory to open the MIDI input device"},
      {"service refuses", true,
       [this](TMidiInput& m) {
         // The service refuses Start on the open component, and the component stays open.
         service.FailCall(moInStart, MIDIERR_NOTREADY);
         m.Start();
       },
       MidiResultText(MIDIERR_NOTREADY)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh component per row keeps one row's state or failure out of the next.
    auto component = std::make_unique<TMidiInput>(nullptr);
    if (c.open) component->Open();
    EXPECT_EQ(ErrorOf([&] { c.action(*component); }), c.text);
    // Disarmed straight after the action, so the destructor's own work is not made to fail.
    GlobalAllocFailAt(0);
    // No failure changes the state: open rows stay open and closed rows stay closed.
    EXPECT_EQ(component->State(), c.open ? misOpen : misClosed);
    component.reset();
    ExpectDeviceReleased();
    EXPECT_EQ(GlobalLiveBlocks(), live);
  }
}

TEST_F(MidiInTest, ErrorStrings) {
  EXPECT_EQ(input->MidiInErrorString(MIDIERR_NODEVICE), MidiResultText(MIDIERR_NODEVICE));
  // Codes the service does not know get a fixed fallback text.
  EXPECT_EQ(input->MidiInErrorString(999), "Specified error number is out of range");
}

TEST_F(MidiInTest, OpenStartStopClose) {
  input->SetCapacity(16);
  input->Open();
  EXPECT_EQ(input->State(), misOpen);
  EXPECT_EQ(service.OpenInputs(), 1u);
  // The 16 headers come from the default sysex buffer count; the capacity of 16 set above only
  // sizes the ring.
  EXPECT_EQ(service.PreparedHeaders(), 16u);
  EXPECT_EQ(service.QueuedBuffers(), 16u);
  input->SetCapacity(2000);  // applies at the next Open
  input->Start();
  input->Stop();
  input->Close();
  EXPECT_EQ(input->State(), misClosed);
  ExpectDeviceReleased();
  EXPECT_EQ(GlobalLiveBlocks(), live + 1);  // the callback block stays for the next Open

  // Once closed, Close, Start and Stop do nothing: the call counters taken here must not move, and
  // no event can be read.
  const auto starts = service.CallCount(moInStart);
  const auto resets = service.CallCount(moInReset);
  input->Close();
  input->Start();
  input->Stop();
  EXPECT_EQ(service.CallCount(moInStart), starts);
  EXPECT_EQ(service.CallCount(moInReset), resets);
  EXPECT_EQ(input->GetEventCount(), 0);
  EXPECT_EQ(input->GetMidiEvent(), nullptr);

  // With no sysex buffers, Open prepares no headers but still opens and starts.
  input->SetSysexBufferCount(0);
  input->OpenAndStart();
  EXPECT_EQ(service.PreparedHeaders(), 0u);
  input->StopAndClose();
}

TEST_F(MidiInTest, FailedOpenLeavesNothingBehind) {
  // A service operation, with the number of its calls let through before the injected failure.
  struct Fault {
    TMidiOperation operation;
    std::uint32_t skip;
  };
  // Opening itself fails, then each of the 16 header preparations fails in turn, then each of the
  // 16 buffer hand-overs. That makes 33 faults, so Open must roll back from every point at which
  // it can fail.
  std::vector<Fault> faults = {{moInOpen, 0}};
  for (std::uint32_t i = 0; i < 16; ++i) faults.push_back({moInPrepareHeader, i});
  for (std::uint32_t i = 0; i < 16; ++i) faults.push_back({moInAddBuffer, i});
  for (const auto& f : faults) {
    SCOPED_TRACE(std::string(MidiOperationName(f.operation)) + " #" + std::to_string(f.skip));
    // f.skip calls of the operation succeed before it fails, so for a header fault the earlier
    // headers are already prepared and must be undone.
    service.FailCall(f.operation, MMSYSERR_NOMEM, f.skip);
    EXPECT_EQ(ErrorOf([&] { input->Open(); }), MidiResultText(MMSYSERR_NOMEM));
    EXPECT_EQ(input->State(), misClosed);
    ExpectDeviceReleased();
    EXPECT_EQ(GlobalLiveBlocks(), live);
    service.ClearFailures();
    input->Open();  // still usable
    // A clean Open afterwards queues all 16 buffers, so the failed attempt left no half-prepared
    // header behind.
    EXPECT_EQ(service.QueuedBuffers(), 16u);
    input->Close();
  }
}

TEST_F(MidiInTest, FailedAllocationLeavesNothingBehind) {
  // Ring record, ring entries, callback block, then a header and a data block per buffer.
  input->SetSysexBufferCount(3);
  // With three buffers, the ring record, the ring entries and the callback block come first, then
  // a header and a data block for each buffer: 3 + 2 * 3 = 9. The fixture's component gets three
  // buffers too, so the count measured at the end matches.
  const std::size_t allocations = 3 + 2 * 3;
  for (std::size_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    auto component = std::make_unique<TMidiInput>(nullptr);
    component->SetSysexBufferCount(3);
    // Only the n-th allocation of this Open fails; the earlier ones succeed and must be freed
    // again.
    GlobalAllocFailAt(n);
    EXPECT_THROW(component->Open(), EMidiInputError);
    GlobalAllocFailAt(0);
    EXPECT_EQ(component->State(), misClosed);
    ExpectDeviceReleased();
    EXPECT_EQ(GlobalLiveBlocks(), live);
    // The same component must open normally once the fault is disarmed.
    component->Open();
    component->Close();
  }
  // The fixture's component has never been opened, so a clean Open makes all nine allocations.
  // Equality shows that the loop failed each of them once.
  const std::size_t before = GlobalAllocCalls();
  input->Open();
  EXPECT_EQ(GlobalAllocCalls() - before, allocations);  // every allocation was tried above
  input->Close();
}

TEST_F(MidiInTest, RefusedCloseIsFinishedLater) {
  struct Fault {
    TMidiOperation operation;
    std::uint32_t skip;
  };
  // Close can be refused at the reset, at the close itself, or while unpreparing, with 0, 5, 10 or
  // 15 unprepares let through first.
  std::vector<Fault> faults = {{moInReset, 0}, {moInClose, 0}};
  for (std::uint32_t i = 0; i < 16; i += 5) faults.push_back({moInUnprepareHeader, i});
  // The three ways in which a refused close is finished later: another Close, the destructor, or
  // the next Open.
  enum Retry { byClose, byDestructor, byOpen };
  for (const auto& f : faults) {
    for (Retry retry : {byClose, byDestructor, byOpen}) {
      SCOPED_TRACE(std::string(MidiOperationName(f.operation)) + " #" + std::to_string(f.skip) +
                   " retry " + std::to_string(retry));
      // Each pass starts with a new component; the previous one was already destroyed at the end
      // of its pass.
      input = std::make_unique<TMidiInput>(nullptr);
      // One short and one sysex event are waiting, so the refused Close also has to discard the
      // queue, including the buffer that the sysex event holds.
      input->OpenAndStart();
      service.SendShort(keyboard, 0x90, 60, 100);
      service.SendSysex(keyboard, SysexMessage(100));
      Deliver();
      ASSERT_EQ(input->GetEventCount(), 2);

      service.FailCall(f.operation, MIDIERR_NOTREADY, f.skip);
      // The component reports itself closed and empties its queue, even though the service still
      // holds the device open.
      EXPECT_EQ(ErrorOf([&] { input->Close(); }), MidiResultText(MIDIERR_NOTREADY));
      EXPECT_EQ(input->State(), misClosed);
      EXPECT_EQ(input->GetEventCount(), 0);
      EXPECT_EQ(service.OpenInputs(), 1u);  // the device is still there to be closed
      service.ClearFailures();

      if (retry == byClose) input->Close();
      if (retry == byDestructor) input.reset();
      // Open first closes the left-over device, so only one input is open afterwards.
      if (retry == byOpen) {
        input->Open();
        EXPECT_EQ(service.OpenInputs(), 1u);
        input->Close();
      }
      ExpectDeviceReleased();
      input.reset();
      EXPECT_EQ(GlobalLiveBlocks(), live);
    }
  }
}

TEST_F(MidiInTest, FailedOpenKeepsADeviceThatRefusesToClose) {
  // The fourth buffer hand-over fails after three pass, and the close made during the rollback is
  // then refused too.
  service.FailCall(moInAddBuffer, MMSYSERR_NOMEM, 3);
  service.FailCall(moInClose, MIDIERR_NOTREADY);
  EXPECT_EQ(ErrorOf([&] { input->Open(); }), MidiResultText(MMSYSERR_NOMEM));  // the first cause
  EXPECT_EQ(input->State(), misClosed);
  EXPECT_EQ(service.OpenInputs(), 1u);  // its callback block and ring stay with it
  input->Open();                        // closes it first
  EXPECT_EQ(service.OpenInputs(), 1u);
  // All 16 buffers are queued on the new opening, so nothing of the abandoned one lingers.
  EXPECT_EQ(service.QueuedBuffers(), 16u);
  input->Close();
}

// An unplugged device refuses everything but close; it must not stay open for good.
TEST_F(MidiInTest, VanishedDeviceIsStillClosed) {
  // Each pass adds a new device, because the removed one cannot be used again.
  for (bool byDestructor : {false, true}) {
    SCOPED_TRACE(byDestructor ? "destructor" : "Close");
    const std::uint32_t id = service.AddInput({"Cable", 0, 0, 0});
    input = std::make_unique<TMidiInput>(nullptr);
    input->SetDeviceID(id);
    input->OpenAndStart();
    // A sysex message waits in a buffer, so closing also has a header to hand back.
    service.SendSysex(id, SysexMessage(10));
    service.WaitIdle();
    service.RemoveInput(id);
    if (byDestructor) {
      // StopAndClose raises the service's no-device text; the destructor that follows must still
      // leave nothing open.
      EXPECT_EQ(ErrorOf([&] { input->StopAndClose(); }), MidiResultText(MIDIERR_NODEVICE));
      input.reset();
    } else {
      // Close raises, yet the device is closed anyway and the state is closed.
      EXPECT_EQ(ErrorOf([&] { input->Close(); }), MidiResultText(MIDIERR_NODEVICE));
      EXPECT_EQ(input->State(), misClosed);
      EXPECT_EQ(service.OpenInputs(), 0u);
      input.reset();
    }
    ExpectDeviceReleased();
    EXPECT_EQ(GlobalLiveBlocks(), live);
  }
}

TEST_F(MidiInTest, DestructorClosesAnOpenDevice) {
  input->OpenAndStart();
  // The 5000 bytes span two 4096-byte buffers, 4096 + 904, so together with the note three events
  // are waiting.
  service.SendSysex(keyboard, SysexMessage(5000));
  service.SendShort(keyboard, 0x90, 1, 2);
  Deliver();
  EXPECT_EQ(input->GetEventCount(), 3);
  // TearDown checks that the device, the headers and every block are gone.
}

TEST_F(MidiInTest, EventsCarryTheirBytes) {
  input->OpenAndStart();
  // Read from the low byte up, 0xAB403C90 gives status 0x90, then data bytes 0x3C and 0x40; 1234
  // is the time stamp.
  service.SendShort(keyboard, 0xAB403C90u, 1234u);  // the highest byte is dropped
  service.SendSysex(keyboard, SysexMessage(3), true, 99u);
  Deliver();
  ASSERT_EQ(input->GetEventCount(), 2);
  std::unique_ptr<TMyMidiEvent> note(input->GetMidiEvent());
  EXPECT_EQ(note->StatusByte, 0x90);
  EXPECT_EQ(note->DataByte1, 0x3C);
  EXPECT_EQ(note->DataByte2, 0x40);
  EXPECT_EQ(note->TimeStamp, 1234u);
  // A short event carries no sysex data at all.
  EXPECT_EQ(note->SysexSize, 0);
  EXPECT_EQ(note->SysexData, nullptr);
  std::unique_ptr<TMyMidiEvent> sysex(input->GetMidiEvent());
  EXPECT_EQ(sysex->StatusByte, 0xF0);
  // A sysex event leaves its data bytes at 0; its bytes travel in SysexData.
  EXPECT_EQ(sysex->DataByte1, 0);
  EXPECT_EQ(sysex->TimeStamp, 99u);
  ASSERT_EQ(sysex->SysexSize, 3);
  EXPECT_EQ(std::vector<std::uint8_t>(sysex->SysexData, sysex->SysexData + 3), SysexMessage(3));
  EXPECT_EQ(input->GetMidiEvent(), nullptr);
  EXPECT_EQ(service.QueuedBuffers(), 16u);  // the buffer went back

  // FlushQueue discards what waits and hands sysex buffers back on the way.
  service.SendSysex(keyboard, SysexMessage(10));
  service.SendShort(keyboard, 0x80, 1, 0);
  Deliver();
  // One of the 16 buffers is still held by the waiting sysex event.
  EXPECT_EQ(service.QueuedBuffers(), 15u);
  input->FlushQueue();
  EXPECT_EQ(input->GetEventCount(), 0);
  EXPECT_EQ(service.QueuedBuffers(), 16u);
}

TEST_F(MidiInTest, RoundTripInOrder) {
  // The handler is installed before opening, so no event arrives without it.
  Collect();
  input->OpenAndStart();
  const auto sysex1 = SysexMessage(1);
  // The seeds make the data bytes of the three messages differ, so a piece delivered into the
  // wrong message shows in the comparison.
  const auto sysex4096 = SysexMessage(4096, 3);
  const auto sysex20000 = SysexMessage(20000, 7);
  service.SendShort(keyboard, 0x90, 60, 100);
  service.SendSysex(keyboard, sysex1);
  service.SendShort(keyboard, 0xB0, 7, 99);
  service.SendSysex(keyboard, sysex4096);
  service.SendShort(keyboard, 0x80, 60, 0);
  service.SendSysex(keyboard, sysex20000);
  service.SendShort(keyboard, 0xD0, 55, 0);
  const std::size_t expected = 4 + 1 + 1 + 5;  // 20000 bytes span five 4096-byte buffers
  // The guard bounds the waiting, so a stall fails the assertion below instead of hanging the
  // test.
  for (int guard = 0; received.size() < expected && guard < 10000; ++guard) {
    if (WaitMessage(10)) ProcessMessages();
  }
  ASSERT_EQ(received.size(), expected);

  // Consecutive sysex events are the pieces of one message.
  std::vector<std::vector<std::uint8_t>> shorts, messages;
  std::vector<std::size_t> pieces;
  bool inSysex = false;
  // A short event ends the current sysex message; the sends alternate, so each message is rebuilt
  // from the pieces between two shorts.
  for (const auto& r : received) {
    if (!r.IsSysex()) {
      shorts.push_back({r.Status, r.Data1, r.Data2});
      inSysex = false;
      continue;
    }
    if (!inSysex) messages.emplace_back();
    messages.back().insert(messages.back().end(), r.Sysex.begin(), r.Sysex.end());
    pieces.push_back(r.Sysex.size());
    inSysex = true;
  }
  EXPECT_EQ(shorts, (std::vector<std::vector<std::uint8_t>>{
                        {0x90, 60, 100}, {0xB0, 7, 99}, {0x80, 60, 0}, {0xD0, 55, 0}}));
  EXPECT_EQ(messages, (std::vector<std::vector<std::uint8_t>>{sysex1, sysex4096, sysex20000}));
  // 20000 bytes fill four whole 4096-byte buffers, 16384 bytes, and leave 3616 for the fifth.
  EXPECT_EQ(pieces, (std::vector<std::size_t>{1, 4096, 4096, 4096, 4096, 4096, 3616}));
}

TEST_F(MidiInTest, FilterSettingsApplyWhileOpen) {
  struct Case {
    bool sysexOnly;
    TMidiMsgFilter filter;
    // The status bytes that must arrive, in the order they were sent.
    std::vector<std::uint8_t> statuses;
  };
  const std::vector<Case> cases = {
      {false, {msgActiveSensing, msgMidiTimeCode}, {0xF1, 0x90, 0xF0}},
      {false, {}, {0xF8, 0xFE, 0xF1, 0x90, 0xF0}},
      {false, {msgMidiTimeCode}, {0xFE, 0xF1, 0x90, 0xF0}},
      {true, {}, {0xF0}},
  };
  Collect();
  input->OpenAndStart();
  // The filter and the sysex-only switch change while the device stays open, and each row sends
  // the same five messages. In the rows, 0xF8 arrives only without msgMidiTimeCode in the set and
  // 0xFE only without msgActiveSensing, while sysex-only lets just the 0xF0 message through.
  for (const auto& c : cases) {
    SCOPED_TRACE(SetToText(c.filter) + (c.sysexOnly ? " sysex only" : ""));
    input->SetSysexOnly(c.sysexOnly);
    input->SetMsgFilter(c.filter);
    received.clear();
    service.SendShort(keyboard, 0xF8u);
    service.SendShort(keyboard, 0xFEu);
    // Status 0xF1 with the single data byte 0x20.
    service.SendShort(keyboard, 0x20F1u);
    service.SendShort(keyboard, 0x90, 60, 1);
    service.SendSysex(keyboard, SysexMessage(3));
    Deliver();
    std::vector<std::uint8_t> statuses;
    for (const auto& r : received) statuses.push_back(r.Status);
    EXPECT_EQ(statuses, c.statuses);
  }
}

TEST_F(MidiInTest, NotifyWindowHandler) {
  // The window exists from construction on, whether the device is open or not.
  const HWND wnd = input->NotifyWindow();
  // The window answers the end-of-session query with 1 and leaves unknown messages at 0.
  EXPECT_EQ(SendMessage(wnd, WM_QUERYENDSESSION, 0, 0), 1);
  EXPECT_EQ(SendMessage(wnd, 1234, 0, 0), 0);
  int inputs = 0, overflows = 0;
  input->SetOnMidiInput([&](TObject*) {
    ++inputs;
    Drain();
  });
  input->SetOnOverflow([&](TObject*) { ++overflows; });
  SendMessage(wnd, WM_MIDIDATA, 0, 0);
  SendMessage(wnd, WM_RINGOVERFLOW, 0, 0);
  EXPECT_EQ(inputs + overflows, 0);  // closed: notifications are ignored

  input->OpenAndStart();
  SendMessage(wnd, WM_MIDIDATA, 0, 0);
  EXPECT_EQ(inputs, 0);  // nothing waits
  for (std::uint8_t i = 0; i < 5; ++i) service.SendShort(keyboard, 0x90, i, 1);
  Deliver();
  EXPECT_EQ(inputs, 1);  // the first notification drains all five; the rest find nothing
  EXPECT_EQ(received.size(), 5u);
  // A hand-sent overflow notice reaches OnOverflow while the device is open.
  SendMessage(wnd, WM_RINGOVERFLOW, 0, 0);
  EXPECT_EQ(overflows, 1);
}

TEST_F(MidiInTest, ChangeDevice) {
  const auto opens = service.CallCount(moInOpen);
  input->ChangeDevice(keyboard, true);  // the current device: nothing at all
  EXPECT_EQ(input->State(), misClosed);
  EXPECT_EQ(service.CallCount(moInOpen), opens);

  Collect();
  input->OpenAndStart();
  // With true, the component ends up open on the new device and describes it.
  input->ChangeDevice(synth, true);
  EXPECT_EQ(input->State(), misOpen);
  EXPECT_EQ(input->ProductName(), "Synth");
  service.SendShort(keyboard, 0x90, 1, 1);
  service.SendShort(synth, 0x90, 2, 2);
  Deliver();
  // Only the synth is heard now; the keyboard's note never arrives.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Data1, 2);

  // With false, the new device is selected but the component is left closed.
  input->ChangeDevice(keyboard, false);
  EXPECT_EQ(input->State(), misClosed);
  EXPECT_EQ(input->DeviceID(), keyboard);
  EXPECT_EQ(service.OpenInputs(), 0u);
}

TEST_F(MidiInTest, RefusedSysexHandBackKeepsTheEntry) {
  // Runs twice: once refusing the header preparation and once refusing the buffer hand-over that
  // reading a sysex event performs.
  for (const TMidiOperation operation : {moInPrepareHeader, moInAddBuffer}) {
    SCOPED_TRACE(MidiOperationName(operation));
    input->OpenAndStart();
    const auto message = SysexMessage(10);
    service.SendSysex(keyboard, message);
    Deliver();
    ASSERT_EQ(input->GetEventCount(), 1);
    service.FailCall(operation, MMSYSERR_NOMEM);
    // When putting the buffer back is refused, the read raises, returns nothing, and Error keeps
    // the code.
    EXPECT_EQ(ErrorOf([&] { delete input->GetMidiEvent(); }), MidiResultText(MMSYSERR_NOMEM));
    EXPECT_EQ(input->Error(), MMSYSERR_NOMEM);
    // The refused event stays at the head of the queue with its bytes, so the next read succeeds.
    EXPECT_EQ(input->GetEventCount(), 1);
    std::unique_ptr<TMyMidiEvent> event(input->GetMidiEvent());  // the retry has the bytes
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(event->SysexData, event->SysexData + event->SysexSize),
              message);
    // The retry returned the buffer, so all 16 are queued again.
    EXPECT_EQ(service.QueuedBuffers(), 16u);
    input->Close();
  }
}

// A sysex buffer whose entry found the ring full comes back into circulation.
TEST_F(MidiInTest, OverflowedSysexBufferReturnsToTheDevice) {
  enum Path { byOverflowNotice, byOverflowHandler, byGetMidiEvent };
  for (Path path : {byOverflowNotice, byOverflowHandler, byGetMidiEvent}) {
    SCOPED_TRACE(path);
    input = std::make_unique<TMidiInput>(nullptr);
    // One ring entry and two sysex buffers: the first message fills the ring, and the second has
    // nowhere to go.
    input->SetCapacity(1);
    input->SetSysexBufferCount(2);
    int overflows = 0;
    if (path == byOverflowHandler) input->SetOnOverflow([&](TObject*) { ++overflows; });
    input->OpenAndStart();
    service.SendSysex(keyboard, SysexMessage(4, 1));
    service.SendSysex(keyboard, SysexMessage(4, 2));  // the ring is full: dropped
    service.WaitIdle();
    // Both buffers are out: one holds the queued event, the other the dropped message.
    EXPECT_EQ(service.QueuedBuffers(), 0u);
    if (path != byGetMidiEvent) {
      // Handling the overflow notice returns the dropped message's buffer, with or without an
      // OnOverflow handler.
      while (ProcessMessages() > 0) {
      }
      EXPECT_EQ(service.QueuedBuffers(), 1u);
      EXPECT_EQ(overflows, path == byOverflowHandler ? 1 : 0);
    }
    // Reading the event hands its buffer back. On the GetMidiEvent path, the dropped buffer comes
    // back here as well, so both are queued afterwards.
    std::unique_ptr<TMyMidiEvent> first(input->GetMidiEvent());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(first->SysexData, first->SysexData + first->SysexSize),
              SysexMessage(4, 1));
    EXPECT_EQ(service.QueuedBuffers(), 2u);
    input->Close();
  }
}

TEST_F(MidiInTest, SysexKeepsFlowingThroughOverflows) {
  // 10,000 numbered messages through 16 buffers and a 4-entry ring. Each round first floods
  // the component while nothing drains (overflows, lost messages), then sends at the pace
  // the ring can take; every paced message must arrive, in order.
  constexpr int kRounds = 5, kFlood = 100, kPaced = 1900, kBatch = 4;
  // Four ring entries, the same number a paced batch sends.
  input->SetCapacity(kBatch);
  int overflows = 0;
  input->SetOnOverflow([&](TObject*) { ++overflows; });
  Collect();
  input->OpenAndStart();
  // Numbers each message with two 7-bit bytes, high then low: index 300 becomes F0 7D 02 2C F7.
  // Any index up to 16383 fits, so the 10000 messages stay distinct.
  auto message = [](int index) {
    return std::vector<std::uint8_t>{0xF0, 0x7D, static_cast<std::uint8_t>((index >> 7) & 0x7F),
                                     static_cast<std::uint8_t>(index & 0x7F), 0xF7};
  };
  int next = 0, pacedArrived = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A hundred messages with no draining in between: the four-entry ring fills, and the rest
    // overflow and are lost.
    for (int i = 0; i < kFlood; ++i) service.SendSysex(keyboard, message(next++));
    Deliver();
    // The flood must have caused overflows, and the paced part that follows must add none.
    const int overflowsSoFar = overflows;
    EXPECT_GT(overflowsSoFar, 0);
    // Whatever survived the flood is discarded; only the paced messages are checked.
    received.clear();
    for (int sent = 0; sent < kPaced; sent += kBatch) {
      const int first = next;
      for (int i = 0; i < kBatch; ++i) service.SendSysex(keyboard, message(next++));
      // Each batch of four is delivered and drained before the next is sent, so the ring never has
      // to hold more than it can.
      Deliver();
      ASSERT_EQ(received.size(), static_cast<std::size_t>(kBatch)) << "message " << first;
      for (int i = 0; i < kBatch; ++i) EXPECT_EQ(received[i].Sysex, message(first + i));
      pacedArrived += kBatch;
      received.clear();
    }
    EXPECT_EQ(overflows, overflowsSoFar);
    // Every buffer is back with the device after each round, so the lost messages cost no buffers.
    EXPECT_EQ(service.QueuedBuffers(), 16u);
  }
  // 5 rounds of 100 flooded and 1900 paced messages make 10000.
  EXPECT_EQ(next, 10000);
  EXPECT_EQ(pacedArrived, kRounds * kPaced);
}

TEST_F(MidiInTest, ThousandOpenCloseCycles) {
  Collect();
  for (int i = 0; i < 1000; ++i) {
    input->OpenAndStart();
    // Every hundredth cycle leaves a sysex and a short event waiting: WaitIdle delivers them, but
    // no window message is handled, so the handler never drains them.
    if (i % 100 == 0) {
      service.SendSysex(keyboard, SysexMessage(8));
      service.SendShort(keyboard, 0x90, 1, 1);
      service.WaitIdle();  // left waiting in the ring for Close to discard
    }
    input->StopAndClose();
    // Between cycles, only the kept callback block may remain.
    ASSERT_EQ(GlobalLiveBlocks(), live + 1) << "cycle " << i;
  }
  ExpectDeviceReleased();
}

TEST_F(MidiInTest, PublishedPropertiesByName) {
  std::vector<std::string> names;
  // Names in published order; the comparison fixes that order.
  for (const auto& p : input->PublishedProperties()) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "Tag", "ProductName", "DeviceID", "Capacity",
                                             "Error", "SysexBufferSize", "SysexBufferCount",
                                             "SysexOnly", "FilteredMessages", "OnMidiInput",
                                             "OnOverflow", "OnDeviceChanged"}));

  struct Case {
    const char* name;
    std::string write, read;
  };
  const std::vector<Case> cases = {
      {"DeviceID", "1", "1"},
      {"ProductName", "Keyboard", "Keyboard"},
      {"Capacity", "200", "200"},
      {"SysexBufferSize", "512", "512"},
      {"SysexBufferCount", "4", "4"},
      {"SysexOnly", "True", "True"},
      {"FilteredMessages", "[msgMidiTimeCode]", "[msgMidiTimeCode]"},
      {"FilteredMessages", "[ msgMidiTimeCode , msgActiveSensing ]",
       "[msgActiveSensing,msgMidiTimeCode]"},
      {"FilteredMessages", "[]", "[]"},
  };
  // Each row writes a text and reads it back. Sets may be written with spaces and in any order,
  // and are read back without spaces in a fixed order. Writing ProductName after DeviceID 1
  // selects device 0 again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (" = " + c.write));
    input->SetPropertyText(c.name, c.write);
    EXPECT_EQ(input->GetPropertyText(c.name), c.read);
  }
  // The last writes decide: the name row selected the keyboard, and the final empty set cleared
  // the filter.
  EXPECT_EQ(input->DeviceID(), keyboard);
  EXPECT_EQ(input->Capacity(), 200);
  EXPECT_EQ(input->SysexBufferSize(), 512);
  EXPECT_TRUE(input->SysexOnly());
  EXPECT_TRUE(input->FilteredMessages().Empty());
  EXPECT_EQ(input->GetPropertyText("Error"), "0");
  // These three must raise the property layer's Exception, while device 7 must raise the
  // component's own EMidiInputError.
  EXPECT_THROW(input->SetPropertyText("Error", "1"), Exception);
  EXPECT_THROW(input->SetPropertyText("FilteredMessages", "[msgTuneRequest]"), Exception);
  EXPECT_THROW(input->SetPropertyText("Capacity", "70000"), Exception);
  EXPECT_THROW(input->SetPropertyText("DeviceID", "7"), EMidiInputError);
}

TEST_F(MidiInTest, StoredProperties) {
  const std::map<std::string, bool> stored = {
      {"ProductName", true}, {"DeviceID", false},        {"Capacity", false},
      {"Error", false},      {"SysexBufferSize", true},  {"SysexBufferCount", false},
      {"SysexOnly", false},  {"FilteredMessages", true}, {"OnMidiInput", false},
  };
  // Which properties a fresh component writes when saved.
  for (const auto& [name, expected] : stored)
    EXPECT_EQ(input->IsPropertyStored(name), expected) << name;
  // A size other than the fresh one makes SysexBufferSize not stored, the reverse of the fresh
  // case.
  input->SetSysexBufferSize(10000);
  EXPECT_FALSE(input->IsPropertyStored("SysexBufferSize"));
}

TEST_F(MidiInTest, LoadingIgnoresProductNameAndBindsHandlers) {
  int inputs = 0, changes = 0;
  // Handlers found by name while loading; the input handler flushes, so nothing stays queued.
  const std::map<std::string, TNotifyEvent> handlers = {
      {"MidiSynthToPCMidiInput",
       [&](TObject*) {
         ++inputs;
         input->FlushQueue();
       }},
      {"DeviceChanged", [&](TObject*) { ++changes; }},
  };
  // The stored product name is skipped while loading, so the component stays on device 0; the
  // other lines apply, and the handler names are resolved.
  input->LoadFromText(
      "ProductName = Synth\n"
      "SysexBufferSize = 4096\n"
      "FilteredMessages = [msgActiveSensing]\n"
      "OnMidiInput = MidiSynthToPCMidiInput\n"
      "OnDeviceChanged = DeviceChanged\n",
      [&](const std::string& name) {
        const auto it = handlers.find(name);
        // An unknown name resolves to an empty handler.
        return it == handlers.end() ? TNotifyEvent() : it->second;
      });
  EXPECT_EQ(input->DeviceID(), keyboard);
  EXPECT_EQ(input->ProductName(), "Keyboard");
  EXPECT_EQ(input->FilteredMessages(), TMidiMsgFilter{msgActiveSensing});
  EXPECT_EQ(input->GetPropertyText("OnMidiInput"), "MidiSynthToPCMidiInput");
  // A handler that was never set reads back as an empty name.
  EXPECT_EQ(input->GetPropertyText("OnOverflow"), "");

  input->OpenAndStart();
  service.SendShort(keyboard, 0x90, 1, 1);
  Deliver();
  EXPECT_EQ(inputs, 1);
  input->Close();
  // Closed first, because selecting a device while open raises.
  input->SetDeviceID(synth);
  EXPECT_EQ(changes, 1);

  // What one component saves, another reads back (except the product name).
  TMidiInput copy(nullptr);
  // What the loaded component saves is read back with the same resolver, and the compared
  // properties, the handler's name included, must match.
  copy.LoadFromText(input->SaveToText(), [&](const std::string& name) {
    const auto it = handlers.find(name);
    return it == handlers.end() ? TNotifyEvent() : it->second;
  });
  for (const char* name : {"DeviceID", "SysexBufferSize", "FilteredMessages", "OnMidiInput"})
    EXPECT_EQ(copy.GetPropertyText(name), input->GetPropertyText(name)) << name;
}

}  // namespace
}  // namespace velora

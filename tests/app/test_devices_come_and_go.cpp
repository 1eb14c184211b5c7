// Devices that come and go while the window runs, on the virtual MIDI service: the lists
// follow them, the chosen devices close while away and open again by themselves, the settings
// file keeps their names, and no key pressure is left set on an output.
#include <atomic>
#include <chrono>
#include <thread>

#include "AppFixture.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

class DevicesComeAndGo : public TWindowTest {
 protected:
  void SetUp() override {
    TWindowTest::SetUp();
    Keys = Service.AddInput({"Keys"});
    Module = Service.AddOutput({"Module"});
  }

  void Start(const std::string& settings = "[MidiDevices]\nInput=Keys\nOutput=Module\n") {
    WriteSettings(settings);
    CreateForm();
  }

  std::vector<std::string> Items(const TListBox* list) {
    std::vector<std::string> items;
    for (int i = 0; i < list->ItemCount(); ++i)
      items.push_back(list->ItemText(i) + (list->ItemDimmed(i) ? " (dimmed)" : ""));
    return items;
  }

  // Pumps until `done` holds or the patience runs out (the service may only be looked at
  // again once a second).
  template <typename Done>
  bool PumpUntil(Done done, std::chrono::milliseconds patience = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + patience;
    for (;;) {
      Pump();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      WaitMessage(20);
    }
  }

  std::uint32_t Keys = 0;
  std::uint32_t Module = 0;
};

TEST_F(DevicesComeAndGo, NewDevicesAppearBeforeNoneAndCanBeChosen) {
  Start();
  const std::uint32_t piano = Service.AddInput({"Piano"});
  const std::uint32_t synth = Service.AddOutput({"Synth"});
  Pump();
  EXPECT_EQ(Items(Form->lbMidiIn), (std::vector<std::string>{"Keys", "Piano", "None"}));
  EXPECT_EQ(Items(Form->lbMidiOut), (std::vector<std::string>{"Module", "Synth", "None"}));
  // The selection stays on the open devices.
  EXPECT_EQ(Form->lbMidiIn->ItemIndex(), 0);
  EXPECT_EQ(Form->lbMidiOut->ItemIndex(), 0);

  ClickItem(*Form->lbMidiIn, 1);
  ClickItem(*Form->lbMidiOut, 1);
  EXPECT_EQ(Form->MidiSynthToPC->DeviceID(), piano);
  EXPECT_EQ(Form->MidiPCToSynth->DeviceID(), synth);
  Service.SendShort(piano, 0x90, 60, 100);
  Pump();
  EXPECT_EQ(Sent(synth), (std::vector<std::string>{"90 3C 64"}));
  EXPECT_EQ(Setting("MidiDevices", "Input"), "Piano");
  EXPECT_EQ(Setting("MidiDevices", "Output"), "Synth");
  EXPECT_TRUE(Errors.empty());
}

// Pulled and pushed back while notes are played: closed without a box while away (one line
// in the window), dimmed in place, opened and started again when back, and named in the
// settings file all the while.
TEST_F(DevicesComeAndGo, ChosenDevicesComeBackByThemselves) {
  Start();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Service.RemoveInput(Keys);
    Service.RemoveOutput(Module);
    Pump();
    EXPECT_EQ(Form->MidiSynthToPC->State(), misClosed);
    EXPECT_EQ(Form->MidiPCToSynth->State(), mosClosed);
    EXPECT_EQ(Items(Form->lbMidiIn), (std::vector<std::string>{"Keys (dimmed)", "None"}));
    EXPECT_EQ(Items(Form->lbMidiOut), (std::vector<std::string>{"Module (dimmed)", "None"}));
    EXPECT_EQ(Form->lbMidiIn->ItemIndex(), 0);
    EXPECT_EQ(Form->InputStateLabel->Caption(), "not connected");
    EXPECT_EQ(Form->OutputStateLabel->Caption(), "not connected");
    EXPECT_EQ(Setting("MidiDevices", "Input"), "Keys");
    EXPECT_EQ(Setting("MidiDevices", "Output"), "Module");

    Service.ReturnInput(Keys);
    Service.ReturnOutput(Module);
    Pump();
    EXPECT_EQ(Form->MidiSynthToPC->State(), misOpen);
    EXPECT_EQ(Form->MidiPCToSynth->State(), mosOpen);
    EXPECT_EQ(Items(Form->lbMidiIn), (std::vector<std::string>{"Keys", "None"}));
    EXPECT_EQ(Form->InputStateLabel->Caption(), "");
    EXPECT_EQ(Form->OutputStateLabel->Caption(), "");
    Service.ClearOutputLog(Module);
    Service.SendShort(Keys, 0xB0, 7, static_cast<std::uint8_t>(round));
    Pump();
    EXPECT_EQ(Sent(Module), (std::vector<std::string>{"B0 07 0" + std::to_string(round)}));
  }
  DestroyForm();
  EXPECT_EQ(Setting("MidiDevices", "Input"), "Keys");
  EXPECT_EQ(Setting("MidiDevices", "Output"), "Module");
  EXPECT_TRUE(Errors.empty());
}

// The synth goes before the window hears of it: the sends that fail say nothing, and the
// settings file still names it when the program ends while it is away.
TEST_F(DevicesComeAndGo, SendsToAGoneSynthRaiseNoBoxes) {
  Service.SetDeviceChangeNotices(false);
  Start();
  Service.RemoveOutput(Module);
  for (int i = 0; i < 50; ++i) Service.SendShort(Keys, 0x90, 60, 100);
  Pump();
  EXPECT_TRUE(Errors.empty());
  EXPECT_EQ(Form->MidiPCToSynth->State(), mosClosed);
  EXPECT_EQ(Form->OutputStateLabel->Caption(), "not connected");
  DestroyForm();
  EXPECT_EQ(Setting("MidiDevices", "Output"), "Module");
}

// A service that cannot tell of its devices is looked at again from time to time.
TEST_F(DevicesComeAndGo, ServiceWithoutNoticesIsLookedAtAgain) {
  Service.SetDeviceChangeNotices(false);
  Start();
  Service.RemoveInput(Keys);
  ASSERT_TRUE(PumpUntil([&] { return Form->MidiSynthToPC->State() == misClosed; }));
  Service.ReturnInput(Keys);
  Service.AddOutput({"Synth"});
  ASSERT_TRUE(PumpUntil([&] {
    return Form->MidiSynthToPC->State() == misOpen && Form->lbMidiOut->ItemCount() == 3;
  }));
  EXPECT_EQ(Form->lbMidiOut->ItemText(1), "Synth");
}

// A remembered device that is missing at start is opened once it appears, without the file
// ever saying "None".
TEST_F(DevicesComeAndGo, RememberedDeviceMissingAtStartIsOpenedWhenItAppears) {
  Start("[MidiDevices]\nInput=Piano\nOutput=Synth\n");
  EXPECT_EQ(Form->InputIndex, -1);
  EXPECT_EQ(Form->InputStateLabel->Caption(), "not connected");
  EXPECT_EQ(Setting("MidiDevices", "Input"), "Piano");
  const std::uint32_t piano = Service.AddInput({"piano"});  // letter case does not count
  const std::uint32_t synth = Service.AddOutput({"Synth"});
  Pump();
  EXPECT_EQ(Form->InputIndex, static_cast<std::int32_t>(piano));
  EXPECT_EQ(Form->lbMidiIn->ItemIndex(), static_cast<int>(piano));
  EXPECT_EQ(Form->MidiSynthToPC->State(), misOpen);
  EXPECT_EQ(Form->MidiPCToSynth->DeviceID(), synth);
  EXPECT_EQ(Form->MidiPCToSynth->State(), mosOpen);
  EXPECT_EQ(Form->InputStateLabel->Caption(), "");
  Service.SendShort(piano, 0x90, 61, 1);
  Pump();
  EXPECT_EQ(Sent(synth), (std::vector<std::string>{"90 3D 01"}));
  DestroyForm();
  EXPECT_EQ(Setting("MidiDevices", "Input"), "piano");
  EXPECT_TRUE(Errors.empty());
}

// Choosing a device that is away waits for it instead of failing.
TEST_F(DevicesComeAndGo, ChoosingADeviceThatIsAwayWaitsForIt) {
  const std::uint32_t piano = Service.AddInput({"Piano"});
  Start();
  Service.RemoveInput(piano);
  Pump();
  ClickItem(*Form->lbMidiIn, static_cast<int>(piano));
  EXPECT_TRUE(Errors.empty());
  EXPECT_EQ(Form->MidiSynthToPC->State(), misClosed);
  EXPECT_EQ(Form->InputStateLabel->Caption(), "not connected");
  EXPECT_EQ(Setting("MidiDevices", "Input"), "Piano");
  Service.ReturnInput(piano);
  Pump();
  EXPECT_EQ(Form->MidiSynthToPC->State(), misOpen);
  EXPECT_EQ(Form->MidiSynthToPC->DeviceID(), piano);
}

// Pressure set on an output is released when the output is left for another, and when it
// comes back after being away; neither output then hears a release pressure it never had.
TEST_F(DevicesComeAndGo, NoKeyPressureIsLeftSet) {
  const std::uint32_t synth = Service.AddOutput({"Synth"});
  Start("[MidiDevices]\nInput=Keys\nOutput=Module\n[MIDITrigger]\nTypeIdx=128\n");
  Service.SendShort(Keys, 0x91, 60, 100);
  Service.SendShort(Keys, 0xD1, 50, 0);
  Pump();
  EXPECT_EQ(Sent(Module), (std::vector<std::string>{"91 3C 64", "A1 3C 32"}));

  ClickItem(*Form->lbMidiOut, static_cast<int>(synth));
  EXPECT_EQ(Sent(Module), (std::vector<std::string>{"91 3C 64", "A1 3C 32", "A1 3C 00"}));
  Service.SendShort(Keys, 0x81, 60, 0);
  Service.SendShort(Keys, 0x91, 62, 100);
  Service.SendShort(Keys, 0xD1, 70, 0);
  Pump();
  // The note still counts as held, at no pressure: its release sends no pressure 0.
  EXPECT_EQ(Sent(synth), (std::vector<std::string>{"81 3C 00", "91 3E 64", "A1 3E 46"}));

  Service.RemoveOutput(synth);
  Pump();
  Service.SendShort(Keys, 0xD1, 90, 0);  // lost while away
  Pump();
  Service.ReturnOutput(synth);
  Pump();
  Service.SendShort(Keys, 0x81, 62, 0);
  Pump();
  EXPECT_EQ(Sent(synth),
            (std::vector<std::string>{"81 3C 00", "91 3E 64", "A1 3E 46", "A1 3E 00", "81 3E 00"}));
  EXPECT_TRUE(Errors.empty());
}

// Keys played all the while the synth is pulled and pushed back: what arrives is in order,
// nothing twice, and everything played once it is back arrives.
TEST_F(DevicesComeAndGo, TrafficWhileTheSynthComesAndGoes) {
  Start();
  std::atomic<bool> playing{true};
  std::atomic<int> played{0};
  std::thread keyboard([&] {
    for (int n = 0; playing.load(); ++n) {
      Service.SendShort(Keys, 0xB0, static_cast<std::uint8_t>((n >> 7) & 0x7F),
                        static_cast<std::uint8_t>(n & 0x7F));
      played.store(n + 1);
      std::this_thread::sleep_for(1ms);  // a busy keyboard, as fast as a MIDI cable goes
    }
  });
  for (int round = 0; round < 20; ++round) {
    Pump();
    Service.RemoveOutput(Module);
    Pump();
    Service.ReturnOutput(Module);
    std::this_thread::sleep_for(10ms);
  }
  Pump();
  const int before = played.load();
  ASSERT_TRUE(PumpUntil([&] { return played.load() > before + 100; }));
  playing.store(false);
  keyboard.join();
  Pump();
  const auto log = Service.OutputLog(Module);
  ASSERT_FALSE(log.empty());
  int last = -1;
  for (const auto& record : log) {
    const int n =
        static_cast<int>(((record.Short >> 8) & 0x7F) << 7 | ((record.Short >> 16) & 0x7F));
    ASSERT_GT(n, last);
    last = n;
  }
  EXPECT_EQ(last, played.load() - 1);
  EXPECT_TRUE(Errors.empty());
}

}  // namespace
}  // namespace velora

// The program meets failing devices and hostile settings files: a keyboard or a synthesizer
// that dies while Velora has it open, a settings file it may not write, and one of noise.
#include <algorithm>
#include <random>

#include "ProgramFixture.h"

namespace velora::e2e {
namespace {

class ProgramFaults : public TProgramTest {
 protected:
  // JACK drops a killed client's ports in its own time (with a synchronous server only once
  // the cycle it held up has timed out); the user's next action comes after that.
  static bool PortGone(const TClientProcess& client) {
    return PumpUntil([&] { return !JackPortExists(client.Name()); });
  }
};

TEST_F(ProgramFaults, KeyboardKilledWhileOpen) {
  auto doomed = StartClient("keyboard", "Doomed");
  auto spare = StartClient("keyboard", "Spare");
  auto synth = StartClient("synth", "Synth");
  WriteSettings("[MidiDevices]\nInput=" + doomed->Name() + "\nOutput=" + synth->Name() + "\n");
  CreateForm();
  ASSERT_TRUE(Errors.empty()) << Errors[0].Text;
  ASSERT_EQ(Form->MidiSynthToPC->State(), misOpen);
  doomed->Send("90 3C 64");
  ASSERT_EQ(synth->WaitFor(1), std::vector<std::string>{"90 3C 64"});

  // Velora hears of it, closes the input and says so in the window, not in a box.
  doomed->Kill();
  ASSERT_TRUE(PortGone(*doomed));
  const int item = IndexOf(Form->lbMidiIn, doomed->Name());
  ASSERT_TRUE(PumpUntil([&] { return Form->MidiSynthToPC->State() == misClosed; }));
  EXPECT_TRUE(Form->lbMidiIn->ItemDimmed(item));
  EXPECT_EQ(Form->lbMidiIn->ItemIndex(), item);
  EXPECT_EQ(Form->InputStateLabel->Caption(), "not connected");
  PumpRounds(100);
  EXPECT_TRUE(Errors.empty());

  // Clicking it again waits for it rather than failing.
  Click(Form->lbMidiIn, doomed->Name());
  EXPECT_TRUE(Errors.empty());
  EXPECT_EQ(Form->MidiSynthToPC->State(), misClosed);
  EXPECT_EQ(Setting("MidiDevices", "Input"), doomed->Name());

  Click(Form->lbMidiIn, spare->Name());
  EXPECT_TRUE(Errors.empty());
  EXPECT_EQ(Form->MidiSynthToPC->State(), misOpen);
  EXPECT_EQ(Form->InputStateLabel->Caption(), "");
  spare->Send("90 40 50");
  spare->Send("D0 33");  // channel aftertouch on the held note becomes its key aftertouch
  EXPECT_EQ(synth->WaitFor(3), (std::vector<std::string>{"90 3C 64", "90 40 50", "A0 40 33"}));
  Form.reset();
  EXPECT_EQ(Setting("MidiDevices", "Input"), spare->Name());
}

TEST_F(ProgramFaults, SynthKilledWhileOpen) {
  auto keyboard = StartClient("keyboard", "Keys");
  auto doomed = StartClient("synth", "Doomed");
  auto spare = StartClient("synth", "Spare");
  WriteSettings("[MidiDevices]\nInput=" + keyboard->Name() + "\nOutput=" + doomed->Name() + "\n");
  CreateForm();
  ASSERT_TRUE(Errors.empty()) << Errors[0].Text;
  ASSERT_EQ(Form->MidiPCToSynth->State(), mosOpen);
  keyboard->Send("90 3C 64");
  ASSERT_EQ(doomed->WaitFor(1), std::vector<std::string>{"90 3C 64"});

  // The keyboard plays on while the synthesizer dies and after: no box, not one per message,
  // but the output closed and a line in the window.
  doomed->Kill();
  EXPECT_TRUE(PumpUntil([&] {
    keyboard->Send("D0 11");
    PumpRounds(2);
    return Form->MidiPCToSynth->State() == mosClosed;
  }));
  ASSERT_TRUE(PortGone(*doomed));
  for (int i = 0; i < 50; ++i) {
    keyboard->Send("D0 11");
    PumpRounds(2);
  }
  EXPECT_TRUE(Errors.empty());
  EXPECT_EQ(Form->OutputStateLabel->Caption(), "not connected");
  EXPECT_EQ(Setting("MidiDevices", "Output"), doomed->Name());

  Click(Form->lbMidiOut, spare->Name());
  EXPECT_TRUE(Errors.empty());
  ASSERT_EQ(Form->MidiPCToSynth->State(), mosOpen);
  keyboard->Send("90 41 60");
  keyboard->Send("D0 22");
  EXPECT_EQ(spare->WaitFor(2), (std::vector<std::string>{"90 41 60", "A0 41 22"}));
  Form.reset();
  EXPECT_EQ(Setting("MidiDevices", "Output"), spare->Name());
}

// Even a user whom the system lets write anything finds a read-only settings file untouched.
TEST_F(ProgramFaults, ReadOnlySettingsFile) {
  auto keyboard = StartClient("keyboard", "Keys");
  auto synth = StartClient("synth", "Synth");
  const std::string stored = "[MidiDevices]\nInput=" + keyboard->Name() +
                             "\nOutput=" + synth->Name() + "\n[MIDITrigger]\nTypeIdx=7\n";
  WriteSettings(stored);
  ASSERT_EQ(chmod(IniPath.c_str(), 0444), 0);
  const std::string refused = "Unable to write to " + IniPath;

  // Both devices and the trigger are restored; the refused writes are reported once.
  CreateForm();
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Text, refused);
  EXPECT_EQ(Form->MidiSynthToPC->State(), misOpen);
  EXPECT_EQ(Form->MidiPCToSynth->State(), mosOpen);
  EXPECT_EQ(Form->TriggerController, 7);

  // A click opens the synthesizer again and then reports the write; the devices work all the
  // same.
  Click(Form->lbMidiOut, synth->Name());
  ASSERT_EQ(Errors.size(), 2u);
  EXPECT_EQ(Errors[1].Text, refused);
  keyboard->Send("90 3C 64");
  EXPECT_EQ(synth->WaitFor(1), std::vector<std::string>{"90 3C 64"});
  PressKey(*Form->cbMidiMsg, keyUp);  // the user picks another trigger
  ASSERT_EQ(Errors.size(), 3u);
  EXPECT_EQ(Errors[2].Text, refused);

  Form.reset();
  ASSERT_EQ(Errors.size(), 4u);
  EXPECT_EQ(Errors[3].Text, refused);
  EXPECT_EQ(SettingsText(), stored);
}

TEST_F(ProgramFaults, SettingsFileOfRandomBytes) {
  auto keyboard = StartClient("keyboard", "Keys");
  auto synth = StartClient("synth", "Synth");
  std::mt19937 random(20261211);
  std::string noise(1 << 20, '\0');
  std::generate(noise.begin(), noise.end(), [&] { return static_cast<char>(random()); });
  WriteSettings(noise);

  CreateForm();
  for (const TShownError& error : Errors) ADD_FAILURE() << error.Text;
  for (const TListBox* list : {Form->lbMidiIn, Form->lbMidiOut}) {
    EXPECT_EQ(list->ItemText(list->ItemCount() - 1), "None");
    EXPECT_EQ(list->ItemIndex(), list->ItemCount() - 1);
  }
  EXPECT_EQ(Form->cbMidiMsg->ItemIndex(), 128);

  Click(Form->lbMidiIn, keyboard->Name());
  Click(Form->lbMidiOut, synth->Name());
  keyboard->Send("90 3C 64");
  EXPECT_EQ(synth->WaitFor(1), std::vector<std::string>{"90 3C 64"});
  Form.reset();
  EXPECT_TRUE(Errors.empty());

  EXPECT_EQ(Setting("MidiDevices", "Input"), keyboard->Name());
  EXPECT_EQ(Setting("MidiDevices", "Output"), synth->Name());
  EXPECT_EQ(Setting("MIDITrigger", "TypeIdx"), "128");

  // The next start gives the same choices back.
  CreateForm();
  EXPECT_TRUE(Errors.empty());
  EXPECT_EQ(Form->MidiSynthToPC->State(), misOpen);
  EXPECT_EQ(Form->MidiPCToSynth->State(), mosOpen);
  keyboard->Send("80 3C 00");
  EXPECT_EQ(synth->WaitFor(2), (std::vector<std::string>{"90 3C 64", "80 3C 00"}));
}

}  // namespace
}  // namespace velora::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A client killed holds the synchronous server up for ten of its cycle limits: 2 s, not 20.
  setenv("VELORA_JACK_TIMEOUT_MS", "200", 1);
  ::testing::AddGlobalTestEnvironment(new velora::e2e::TPrivateJackServer("velora-e2e-faults"));
  ::testing::AddGlobalTestEnvironment(new velora::testing::TJackEnvironment);
  return RUN_ALL_TESTS();
}

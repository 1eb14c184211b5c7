// The JACK server dies (SIGKILL) while Velora has a keyboard and a synthesizer open. The suite
// runs a server of its own, so killing it disturbs no other suite.
#include <cstdlib>
#include <fstream>

#include "ProgramFixture.h"

namespace velora::e2e {
namespace {

using testing::JackScript;

// Asked from another process: in this one, a client open that fails after the server died
// makes libjack free every client the process still has, the program's among them.
bool ServerAnswers() {
  return std::system((JackScript() + " status >/dev/null 2>&1").c_str()) == 0;
}

// The pid of the server that scripts/jack-dummy started under our server name.
pid_t JackServerPid() {
  const char* dir = std::getenv("TMPDIR");
  const char* name = std::getenv("JACK_DEFAULT_SERVER");
  std::ifstream file(std::string(dir && *dir ? dir : "/tmp") + "/velora-jackd-" +
                     (name ? name : "default") + ".pid");
  pid_t pid = -1;
  file >> pid;
  return pid;
}

class ProgramServerKill : public TProgramTest {};

TEST_F(ProgramServerKill, ProgramGoesOnAndFindsItsDevicesOnANewServer) {
  const pid_t server = JackServerPid();
  ASSERT_GT(server, 0) << "this suite kills the server it started; none was started here";
  const std::string keyboardName = UniqueClientName("Keys");
  const std::string synthName = UniqueClientName("Synth");
  auto keyboard = std::make_unique<TClientProcess>("keyboard", keyboardName);
  auto synth = std::make_unique<TClientProcess>("synth", synthName);
  ASSERT_TRUE(keyboard->Ready && synth->Ready);
  WriteSettings("[MidiDevices]\nInput=" + keyboard->Name() + "\nOutput=" + synth->Name() + "\n");
  CreateForm();
  ASSERT_TRUE(Errors.empty()) << Errors[0].Text;
  keyboard->Send("90 3C 64");
  ASSERT_EQ(synth->WaitFor(1), std::vector<std::string>{"90 3C 64"});
  const int keyboardItem = Form->lbMidiIn->IndexOfItem(keyboard->Name());
  const int synthItem = Form->lbMidiOut->IndexOfItem(synth->Name());

  ASSERT_EQ(kill(server, SIGKILL), 0);
  ASSERT_TRUE(PumpUntil([] { return !ServerAnswers(); }));

  // Velora hears of the loss and closes both devices without reaching for the lost server;
  // the window says so, no box does.
  ASSERT_TRUE(PumpUntil([&] {
    return Form->MidiSynthToPC->State() == misClosed && Form->MidiPCToSynth->State() == mosClosed;
  }));
  EXPECT_EQ(Form->InputStateLabel->Caption(), "not connected");
  EXPECT_EQ(Form->OutputStateLabel->Caption(), "not connected");
  EXPECT_TRUE(Form->lbMidiIn->ItemDimmed(keyboardItem));
  EXPECT_TRUE(Form->lbMidiOut->ItemDimmed(synthItem));
  // The user acts meanwhile: choosing them again waits for them.
  Click(Form->lbMidiIn, keyboard->Name());
  Click(Form->lbMidiOut, synth->Name());
  PumpRounds(100);
  EXPECT_TRUE(Errors.empty()) << Errors[0].Text;

  keyboard->Kill();
  synth->Kill();
  // A new server under the same name starts only once the old one has been reaped.
  const std::string serverProcess = "/proc/" + std::to_string(server);
  ASSERT_TRUE(PumpUntil([&] { return !std::filesystem::exists(serverProcess); }));

  // A new server with the same clients: Velora finds it, and the devices, under their old
  // numbers, open again by themselves.
  ASSERT_EQ(std::system((JackScript() + " start >&2").c_str()), 0);
  keyboard = std::make_unique<TClientProcess>("keyboard", keyboardName);
  synth = std::make_unique<TClientProcess>("synth", synthName);
  ASSERT_TRUE(keyboard->Ready && synth->Ready);
  ASSERT_TRUE(PumpUntil([&] {
    return Form->MidiSynthToPC->State() == misOpen && Form->MidiPCToSynth->State() == mosOpen;
  }));
  EXPECT_EQ(Form->MidiSynthToPC->DeviceID(), static_cast<std::uint32_t>(keyboardItem));
  EXPECT_EQ(Form->MidiPCToSynth->DeviceID(), static_cast<std::uint32_t>(synthItem));
  EXPECT_EQ(Form->InputStateLabel->Caption(), "");
  keyboard->Send("90 40 50");
  keyboard->Send("D0 33");
  EXPECT_EQ(synth->WaitFor(2), (std::vector<std::string>{"90 40 50", "A0 40 33"}));
  Form.reset();
  EXPECT_TRUE(Errors.empty()) << Errors[0].Text;
  EXPECT_EQ(Setting("MidiDevices", "Input"), keyboard->Name());
  EXPECT_EQ(Setting("MidiDevices", "Output"), synth->Name());
}

}  // namespace
}  // namespace velora::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new velora::e2e::TPrivateJackServer("velora-e2e-kill"));
  ::testing::AddGlobalTestEnvironment(new velora::testing::TJackEnvironment);
  return RUN_ALL_TESTS();
}

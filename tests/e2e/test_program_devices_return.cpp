// A keyboard and a synthesizer killed and started again under the same names while Velora
// runs and the keyboard plays: Velora closes each while it is away and opens it again by
// itself; once a device is back nothing more is lost. Prints how long each return took.
//
// The suite's server gives a client 200 ms per cycle instead of 2 s, so that a killed client
// holds the synchronous server up for 2 s rather than 20.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ProgramFixture.h"

namespace velora::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Message n as the keyboard sends it and the synthesizer prints it: a controller change that
// passes unchanged, carrying n in 14 bits.
std::string Numbered(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "B0 %02X %02X", (n >> 7) & 0x7F, n & 0x7F);
  return text;
}

int NumberOf(const std::string& line) {
  unsigned status = 0, high = 0, low = 0;
  if (std::sscanf(line.c_str(), "%X %X %X", &status, &high, &low) != 3 || status != 0xB0) return -1;
  return static_cast<int>(high << 7 | low);
}

class DevicesReturn : public TProgramTest {
 protected:
  // Plays one numbered message per loop round until `done` holds (20 s at most).
  bool PlayUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    const Clock::time_point end = Clock::now() + patience;
    for (;;) {
      Keyboard->Send(Numbered(Next++));
      PumpOnce();
      if (done()) return true;
      if (Clock::now() > end) return false;
    }
  }

  // A client of exactly that name: the server may still hold the name of the one killed for
  // a moment after its ports went, and would give the new one another.
  std::unique_ptr<TClientProcess> StartAs(const std::string& role, const std::string& client) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto started = std::make_unique<TClientProcess>(role, client);
      if (started->Ready && JackPortExists(started->Name())) return started;
      started->Kill();
      PlayUntil([] { return false; }, std::chrono::milliseconds(200));
    }
    return nullptr;
  }

  // The numbers the synthesizer got since it started.
  std::vector<int> Heard() const {
    std::vector<int> numbers;
    for (const std::string& line : Synth->Received()) numbers.push_back(NumberOf(line));
    return numbers;
  }

  bool Hears(int n) const {
    const auto heard = Heard();
    return std::find(heard.begin(), heard.end(), n) != heard.end();
  }

  // Once the first message sent after a return arrived, every later one must arrive, in
  // order, and none twice.
  void ExpectNothingLostFrom(int first) {
    const int last = Next - 1;
    ASSERT_TRUE(PumpUntil([&] { return Hears(last); })) << "message " << last << " never came";
    std::vector<int> after;
    for (int n : Heard())
      if (n >= first) after.push_back(n);
    std::vector<int> expected;
    for (int n = first; n <= last; ++n) expected.push_back(n);
    EXPECT_EQ(after, expected);
  }

  void ExpectAwayButRemembered() {
    EXPECT_EQ(Setting("MidiDevices", "Input"), Keyboard->Name());
    EXPECT_EQ(Setting("MidiDevices", "Output"), Synth->Name());
  }

  std::string KeyboardClient = UniqueClientName("Keys");
  std::string SynthClient = UniqueClientName("Synth");
  std::unique_ptr<TClientProcess> Keyboard;
  std::unique_ptr<TClientProcess> Synth;
  int Next = 0;
};

TEST_F(DevicesReturn, KeyboardAndSynthKilledAndStartedAgainThreeTimesEach) {
  Keyboard = std::make_unique<TClientProcess>("keyboard", KeyboardClient);
  Synth = std::make_unique<TClientProcess>("synth", SynthClient);
  ASSERT_TRUE(Keyboard->Ready && Synth->Ready);
  WriteSettings("[MidiDevices]\nInput=" + Keyboard->Name() + "\nOutput=" + Synth->Name() + "\n");
  CreateForm();
  ASSERT_TRUE(Errors.empty()) << Errors[0].Text;
  const int first = Next;
  ASSERT_TRUE(PlayUntil([&] { return Hears(first); }));

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    for (const bool keyboard : {true, false}) {
      auto& device = keyboard ? Keyboard : Synth;
      const std::string role = keyboard ? "keyboard" : "synth";
      device->Kill();
      // Velora hears of it and closes the device; the keyboard plays on meanwhile.
      ASSERT_TRUE(PlayUntil([&] {
        return keyboard ? Form->MidiSynthToPC->State() == misClosed
                        : Form->MidiPCToSynth->State() == mosClosed;
      })) << role
          << " not closed";
      const TLabel* state = keyboard ? Form->InputStateLabel : Form->OutputStateLabel;
      EXPECT_EQ(state->Caption(), "not connected");
      ExpectAwayButRemembered();
      // Its port goes once the server has given up on the killed client.
      ASSERT_TRUE(PlayUntil([&] { return !JackPortExists(device->Name()); }));

      device = StartAs(role, keyboard ? KeyboardClient : SynthClient);
      ASSERT_TRUE(device);
      const Clock::time_point back = device->ReadyAt;
      const int sentBack = Next;
      int firstHeard = -1;
      ASSERT_TRUE(PlayUntil([&] {
        for (int n : Heard())
          if (n >= sentBack) return firstHeard = n, true;
        return false;
      })) << role
          << " not reopened";
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back);
      std::printf(
          "devices-return: %s back, round %d: first message through after %lld ms; "
          "%d sent before it were lost\n",
          role.c_str(), round, static_cast<long long>(took.count()), firstHeard - sentBack);
      std::fflush(stdout);
      EXPECT_EQ(state->Caption(), "");
      for (int i = 0; i < 50; ++i) PlayUntil([] { return true; });
      ExpectNothingLostFrom(firstHeard);
    }
  }
  EXPECT_TRUE(Errors.empty()) << Errors[0].Text;
  Form.reset();
  ExpectAwayButRemembered();
}

// A device plugged in after the start is listed and can be chosen.
TEST_F(DevicesReturn, DeviceStartedLaterIsListedAndCanBeChosen) {
  Keyboard = std::make_unique<TClientProcess>("keyboard", KeyboardClient);
  ASSERT_TRUE(Keyboard->Ready);
  WriteSettings("[MidiDevices]\nInput=" + Keyboard->Name() + "\nOutput=None\n");
  CreateForm();
  ASSERT_LT(IndexOf(Form->lbMidiOut, SynthClient + ":in"), 0);
  Synth = std::make_unique<TClientProcess>("synth", SynthClient);
  ASSERT_TRUE(Synth->Ready);
  ASSERT_TRUE(PumpUntil([&] { return IndexOf(Form->lbMidiOut, Synth->Name()) >= 0; }));
  // Before "None", which stays last.
  EXPECT_EQ(Form->lbMidiOut->ItemText(Form->lbMidiOut->ItemCount() - 1), "None");
  Click(Form->lbMidiOut, Synth->Name());
  ASSERT_EQ(Form->MidiPCToSynth->State(), mosOpen);
  const int first = Next;
  ASSERT_TRUE(PlayUntil([&] { return Hears(first); }));
  EXPECT_TRUE(Errors.empty());
  Form.reset();
  EXPECT_EQ(Setting("MidiDevices", "Output"), Synth->Name());
}

}  // namespace
}  // namespace velora::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("VELORA_JACK_TIMEOUT_MS", "200", 1);
  ::testing::AddGlobalTestEnvironment(new velora::e2e::TPrivateJackServer("velora-e2e-return"));
  ::testing::AddGlobalTestEnvironment(new velora::testing::TJackEnvironment);
  return RUN_ALL_TESTS();
}

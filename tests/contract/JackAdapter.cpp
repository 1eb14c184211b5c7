// The real service on a JACK server under the contract, with a keyboard and a synthesizer as
// JACK clients of this process.
#include "platform/rtmidi/RtMidiService.h"
#include "tests/contract/ServiceUnderTest.h"
#include "tests/rtmidi/JackClients.h"

namespace velora::contract {
namespace {

class TJackUnderTest : public TServiceUnderTest {
 public:
  TJackUnderTest() : FService(CreateRtMidiService()) {
    FInput = Find<MIDIINCAPS>(FKeyboard.Name(), &TMidiService::midiInGetNumDevs,
                              &TMidiService::midiInGetDevCapsA, MIDIINCAPS_SIZE);
    FOutput = Find<MIDIOUTCAPS>(FSynth->Name(), &TMidiService::midiOutGetNumDevs,
                                &TMidiService::midiOutGetDevCapsA, MIDIOUTCAPS_SIZE);
  }
  TMidiService& Service() override { return *FService; }
  void FeedShort(const TBytes& message) override { FKeyboard.Send(message); }
  void FeedSysex(const TBytes& message) override { FKeyboard.Send(message); }
  std::vector<TBytes> WaitReceived(std::size_t count) override { return FSynth->WaitFor(count); }
  std::vector<TBytes> Received() override { return FSynth->Messages(); }
  // The synthesizer closes its client, as a device's port goes when it is unplugged, and a
  // new one of the same name comes.
  void UnplugOutput() override { FSynth.reset(); }
  void PlugOutputBack() override { FSynth = std::make_unique<testing::TSynth>(FSynthClient); }
  TServiceTraits Traits() const override { return {RtMidiLongMessageLimit(mbJack)}; }

 private:
  template <typename TCaps, typename TCount, typename TGetCaps>
  std::uint32_t Find(const std::string& name, TCount count, TGetCaps getCaps, std::uint32_t size) {
    const std::uint32_t n = ((*FService).*count)();
    for (std::uint32_t id = 0; id < n; ++id) {
      TCaps caps;
      if (((*FService).*getCaps)(id, &caps, size) == 0 && caps.szPname == name) return id;
    }
    ADD_FAILURE() << name << " is not listed";
    return n;
  }

  testing::TKeyboard FKeyboard;
  std::string FSynthClient = testing::UniqueClientName("Synth");
  std::unique_ptr<testing::TSynth> FSynth = std::make_unique<testing::TSynth>(FSynthClient);
  std::unique_ptr<TMidiService> FService;  // after the clients: it closes first
};

}  // namespace

std::vector<TServiceAdapter> ServicesUnderTest() {
  return {{"RtMidiOnJack", [] { return std::make_unique<TJackUnderTest>(); }}};
}

}  // namespace velora::contract

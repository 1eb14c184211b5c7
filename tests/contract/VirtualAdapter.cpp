// The in-process service under the contract: it keeps every case.
#include "platform/virtual/VirtualMidiService.h"
#include "tests/contract/ServiceUnderTest.h"

namespace velora::contract {
namespace {

class TVirtualUnderTest : public TServiceUnderTest {
 public:
  TVirtualUnderTest() {
    // A device before and after each, so that the numbers under test are not 0 by chance.
    FService.AddInput({"Other keyboard"});
    FInput = FService.AddInput({"Keyboard"});
    FService.AddInput({"Third keyboard"});
    FService.AddOutput({"Other synth"});
    FOutput = FService.AddOutput({"Synth"});
  }
  TMidiService& Service() override { return FService; }
  void FeedShort(const TBytes& message) override { FService.SendShort(FInput, Pack(message)); }
  void FeedSysex(const TBytes& message) override { FService.SendSysex(FInput, message); }
  std::vector<TBytes> WaitReceived(std::size_t count) override {
    WaitUntil([&] { return Received().size() >= count; });
    return Received();
  }
  void UnplugOutput() override { FService.RemoveOutput(FOutput); }
  void PlugOutputBack() override { FService.ReturnOutput(FOutput); }
  std::vector<TBytes> Received() override {
    std::vector<TBytes> received;
    for (const TRecordedOutput& r : FService.OutputLog(FOutput)) {
      // An empty long message puts nothing on the wire.
      if (r.IsLong && r.Bytes.empty()) continue;
      received.push_back(r.IsLong ? r.Bytes : Unpack(r.Short));
    }
    return received;
  }

 private:
  TVirtualMidiService FService;
};

}  // namespace

std::vector<TServiceAdapter> ServicesUnderTest() {
  return {{"Virtual", [] { return std::make_unique<TVirtualUnderTest>(); }}};
}

}  // namespace velora::contract

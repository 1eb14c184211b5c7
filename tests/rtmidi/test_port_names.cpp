// How ports are named as devices, without any MIDI system.
#include <gtest/gtest.h>

#include "platform/rtmidi/PortNames.h"

namespace velora {
namespace {

TEST(PortNames, AlsaNamesLoseTheNumbersThatChangeFromRunToRun) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Keystation:Keystation MIDI 1 20:0", "Keystation:Keystation MIDI 1"},
      {"Midi Through:Midi Through Port-0 14:0", "Midi Through:Midi Through Port-0"},
      {"Synth:in 128:10", "Synth:in"},
      {"Synth:in 128:", "Synth:in 128:"},  // not a pair of numbers: kept
      {"Synth:in x1:2", "Synth:in x1:2"},  // nor this
      {"Synth:port 7", "Synth:port 7"},    // one number only
      {"NoBlank", "NoBlank"},
      {"", ""},
  };
  for (const auto& [port, product] : cases) EXPECT_EQ(AlsaProductName(port), product) << port;
}

TEST(PortNames, OnlyThePortsThisProcessOpenedAreItsOwn) {
  struct TCase {
    std::string Name;
    long Pid;
    bool Own;
  };
  const std::vector<TCase> cases = {
      {"Velora:in-4242.1", 4242, true},     {"Velora:out-4242.17", 4242, true},
      {"Velora:in-4242.1", 4243, false},   // another Velora's port
      {"Velora:in-42421.1", 4242, false},  // a pid that merely starts alike
      {"Velora:in-4242.", 4242, false},     {"Velora:in-4242.x", 4242, false},
      {"Velora:keys", 4242, false},  // another program's client of that name
      {"Velora-07:in-4242.1", 4242, false}, {"velora:in-4242.1", 4242, false},
      {"Synth:in-4242.1", 4242, false},
  };
  for (const TCase& c : cases) EXPECT_EQ(IsOwnAlsaPort(c.Name, c.Pid), c.Own) << c.Name;
}

}  // namespace
}  // namespace velora

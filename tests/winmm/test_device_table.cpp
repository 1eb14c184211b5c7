// Stable device numbers over winmm's renumbering, as plain code fed with the system's lists of
// names (Wine has no MIDI devices to plug in and pull out).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/winmm/DeviceTable.h"

namespace velora {
namespace {

struct TStep {
  const char* What;
  std::vector<std::string> System;  // winmm's list now, by winmm's number
  // Every device seen so far, by the service's number: its name and winmm's number now, -1
  // while it is away.
  std::vector<std::pair<std::string, int>> Table;
};

// One run of plugging in and pulling out; each step is checked against the table as a whole.
TEST(DeviceTable, NumbersStayWhileDevicesComeAndGo) {
  const TStep steps[] = {
      {"start: two of one name are two devices",
       {"Keys", "Synth", "Keys"},
       {{"Keys", 0}, {"Synth", 1}, {"Keys", 2}}},
      {"Synth pulled: winmm renumbers, the table does not",
       {"Keys", "Keys"},
       {{"Keys", 0}, {"Synth", -1}, {"Keys", 1}}},
      {"a new device comes last",
       {"Keys", "Pads", "Keys"},
       {{"Keys", 0}, {"Synth", -1}, {"Keys", 2}, {"Pads", 1}}},
      {"Synth back under its name: its own number again",
       {"Synth", "Keys", "Pads", "Keys"},
       {{"Keys", 1}, {"Synth", 0}, {"Keys", 3}, {"Pads", 2}}},
      {"one of the twins pulled: the one left takes the first of their numbers",
       {"Synth", "Pads", "Keys"},
       {{"Keys", 2}, {"Synth", 0}, {"Keys", -1}, {"Pads", 1}}},
      {"nothing left: every number stays, none is there",
       {},
       {{"Keys", -1}, {"Synth", -1}, {"Keys", -1}, {"Pads", -1}}},
      {"a third of the twins' name is a device of its own",
       {"Keys", "Keys", "Keys"},
       {{"Keys", 0}, {"Synth", -1}, {"Keys", 1}, {"Pads", -1}, {"Keys", 2}}},
  };
  TDeviceTable table;
  for (const TStep& step : steps) {
    const std::vector<std::uint32_t> ids = table.Update(step.System);
    ASSERT_EQ(table.Count(), step.Table.size()) << step.What;
    for (std::uint32_t id = 0; id < table.Count(); ++id) {
      EXPECT_EQ(table.Name(id), step.Table[id].first) << step.What << ", number " << id;
      EXPECT_EQ(table.SystemIndex(id), step.Table[id].second) << step.What << ", number " << id;
      EXPECT_EQ(table.Present(id), step.Table[id].second >= 0) << step.What << ", number " << id;
    }
    // What Update says of winmm's devices agrees with the table.
    ASSERT_EQ(ids.size(), step.System.size()) << step.What;
    for (std::size_t index = 0; index < ids.size(); ++index)
      EXPECT_EQ(table.SystemIndex(ids[index]), std::int64_t(index)) << step.What;
  }
  EXPECT_FALSE(table.Present(99));
  EXPECT_EQ(table.SystemIndex(99), -1);
  EXPECT_EQ(table.Name(99), "");
}

}  // namespace
}  // namespace velora

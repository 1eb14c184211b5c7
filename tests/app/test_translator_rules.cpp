// The translator's rules on their own, without window, toolkit or device: streams of short
// messages in, messages out, in both modes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "app/Translator.h"

namespace velora {
namespace {

// Records each short message the translator sends as text instead of sending it, so a test
// compares whole output streams with one equality.
class TRecorder : public TTranslator {
 public:
  // Messages in the order sent, each as "SS D1 D2" in upper-case hexadecimal; tests clear it to
  // compare only later output.
  std::vector<std::string> Sent;

 protected:
  void SendShortMessage(std::uint8_t status, std::uint8_t channel, std::uint8_t data1,
                        std::uint8_t data2) override {
    char text[16];
    // Status and channel are added into one byte, so status A0 on channel 3 reads "A3"; the eight
    // characters and terminator fit the 16.
    std::snprintf(text, sizeof text, "%02X %02X %02X", static_cast<std::uint8_t>(status + channel),
                  data1, data2);
    Sent.push_back(text);
  }
};

// "SS D1 D2" in hexadecimal; missing data bytes are 0. Returns what Translate returned last.
bool Play(TRecorder& translator, const std::vector<std::string>& events, bool filter) {
  // An empty stream returns true without calling Translate.
  bool result = true;
  for (const auto& text : events) {
    std::istringstream in(text);
    unsigned bytes[3] = {0, 0, 0};
    // Tokens missing from the text leave their 0, so "D0 20" plays as D0 20 00 and "FF" as FF 00
    // 00.
    for (unsigned& byte : bytes) in >> std::hex >> byte;
    // Each result overwrites the one before, so only the final message's result reaches the
    // caller.
    result = translator.Translate(static_cast<std::uint8_t>(bytes[0]),
                                  static_cast<std::uint8_t>(bytes[1]),
                                  static_cast<std::uint8_t>(bytes[2]), filter);
  }
  return result;
}

// Formats `format` once for each index from 0 to count-1; Repeat("90 %02X 40", 128) gives note-ons
// for notes 00 to 7F.
std::vector<std::string> Repeat(const std::string& format, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, format.c_str(), i);
    out.push_back(text);
  }
  return out;
}

// `a` is taken by value, so the caller's vector is left as it was and the joined copy is returned.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One parameterised case: mode, trigger item and filter set up the translator, In is played, and
// Out must equal everything sent.
struct TRule {
  const char* Name;
  TNotesMode Mode;
  int Trigger;  // trigger list item: controller, 128 Channel Aftertouch, -1 none
  // Passed to every Translate call of the case.
  bool Filter;
  std::vector<std::string> In;
  std::vector<std::string> Out;
  int HeldOnChannel0;  // notes held on channel 0 afterwards
};

// Named in test listings by its name rather than by its bytes.
void PrintTo(const TRule& rule, std::ostream* out) {
  *out << rule.Name;
}

class TranslatorRules : public ::testing::TestWithParam<TRule> {};

// Mode and trigger are set before any message, and all of Sent is compared, so an extra or missing
// message fails the case.
TEST_P(TranslatorRules, StreamInMessagesOut) {
  const TRule& c = GetParam();
  TRecorder translator;
  translator.NotesMode = c.Mode;
  translator.SetTrigger(c.Trigger);
  Play(translator, c.In, c.Filter);
  EXPECT_EQ(translator.Sent, c.Out);
  // The held-notes state after the stream: for example 1 when a note-on was never released.
  EXPECT_EQ(translator.HeldNotes.Count(0), c.HeldOnChannel0);
}

// In last-note mode the trigger becomes key pressure for the latest note: in the first case B0 01
// 32 turns into A0 3C 32, and A0 3C 00 goes out before note 40 to release the old note's pressure.
const TRule LastNoteRules[] = {
    {"NewNoteReleasesPressureOfTheOld",
     nmLastNote,
     1,
     true,
     {"90 3C 64", "B0 01 32", "90 40 5A", "80 40 00", "80 3C 00"},
     {"90 3C 64", "A0 3C 32", "A0 3C 00", "90 40 5A", "A0 40 00", "80 40 00", "80 3C 00"},
     0},
    {"ReleaseOnAnotherChannelSendsPressureZeroThere",
     nmLastNote,
     128,
     false,
     {"90 3C 64", "D0 20", "83 3C 00"},
     {"90 3C 64", "A0 3C 20", "A3 3C 00", "83 3C 00"},
     1},
    {"ChannelAftertouchOnAnyChannelAddressesTheLastNote",
     nmLastNote,
     128,
     false,
     {"95 3C 64", "D3 46"},
     {"95 3C 64", "A3 3C 46"},
     0},
    {"FilteredChannelAftertouchDropped",
     nmLastNote,
     1,
     true,
     {"90 3C 64", "D0 46"},
     {"90 3C 64"},
     1},
    {"AllNotesOffIsOnlyPassedOn",
     nmLastNote,
     128,
     false,
     {"90 3C 64", "B0 7B 00", "D0 10"},
     {"90 3C 64", "B0 7B 00", "A0 3C 10"},
     0},
    // Rewritten as the trigger, All Notes Off stops nothing: the notes stay held.
    {"AllNotesOffAsTriggerRewrittenKeepsTheNotes",
     nmLastNote,
     123,
     true,
     {"90 3C 64", "B0 7B 05"},
     {"90 3C 64", "A0 3C 05"},
     1},
    {"NoItemMatchesNoController",
     nmLastNote,
     -1,
     true,
     {"90 3C 64", "B0 7F 10", "B0 00 10"},
     {"90 3C 64", "B0 7F 10", "B0 00 10"},
     1},
};

// In these cases one trigger becomes key pressure for each note held on its channel, in struck
// order: D0 40 over 3C, 40 and 43 yields three A0 messages. A release, including a note-on with
// velocity 0 such as 90 43 00, is preceded by pressure zero unless that pressure is already zero.
const TRule AllHeldNotesRules[] = {
    {"ChordGetsThePressureAndEachReleaseSendsZero",
     nmAllHeldNotes,
     128,
     false,
     {"90 3C 64", "90 40 64", "90 43 64", "D0 40", "80 40 00", "80 3C 00", "90 43 00"},
     {"90 3C 64", "90 40 64", "90 43 64", "A0 3C 40", "A0 40 40", "A0 43 40", "A0 40 00",
      "80 40 00", "A0 3C 00", "80 3C 00", "A0 43 00", "90 43 00"},
     0},
    {"NoteStruckAgainKeepsItsPlaceAndPressure",
     nmAllHeldNotes,
     128,
     false,
     {"90 3C 64", "90 40 64", "D0 20", "90 3C 50", "D0 30", "80 40 00", "80 3C 00"},
     {"90 3C 64", "90 40 64", "A0 3C 20", "A0 40 20", "90 3C 50", "A0 3C 30", "A0 40 30",
      "A0 40 00", "80 40 00", "A0 3C 00", "80 3C 00"},
     0},
    {"ControllerTriggerOnlyItsNumber",
     nmAllHeldNotes,
     1,
     true,
     {"92 3C 64", "92 40 64", "B2 01 11", "B2 07 22"},
     {"92 3C 64", "92 40 64", "A2 3C 11", "A2 40 11", "B2 07 22"},
     0},
    {"TriggerWithoutNotesOnItsChannelPassedOn",
     nmAllHeldNotes,
     128,
     false,
     {"91 3C 64", "D0 20", "B0 01 20"},
     {"91 3C 64", "D0 20 00", "B0 01 20"},
     0},
    {"ChannelsAreApart",
     nmAllHeldNotes,
     128,
     false,
     {"90 3C 64", "91 40 64", "D1 33"},
     {"90 3C 64", "91 40 64", "A1 40 33"},
     1},
    {"ReleaseOfANoteNotHeldOnlyPassedOn",
     nmAllHeldNotes,
     128,
     false,
     {"90 3C 64", "D0 20", "80 3E 00", "81 3C 00", "D0 21"},
     {"90 3C 64", "A0 3C 20", "80 3E 00", "81 3C 00", "A0 3C 21"},
     1},
    {"PressureZeroNeedsNoRelease",
     nmAllHeldNotes,
     128,
     false,
     {"90 3C 64", "D0 00", "80 3C 00"},
     {"90 3C 64", "A0 3C 00", "80 3C 00"},
     0},
    {"AllNotesOffPassedOnThenNothingHeld",
     nmAllHeldNotes,
     128,
     false,
     {"90 3C 64", "90 40 64", "D0 20", "B0 7B 00", "D0 30", "80 3C 00"},
     {"90 3C 64", "90 40 64", "A0 3C 20", "A0 40 20", "B0 7B 00", "D0 30 00", "80 3C 00"},
     0},
    {"AllSoundOffPassedOnThenNothingHeld",
     nmAllHeldNotes,
     128,
     false,
     {"90 3C 64", "B0 78 00", "D0 30"},
     {"90 3C 64", "B0 78 00", "D0 30 00"},
     0},
    {"AllNotesOffOnAnotherChannelLeavesTheseNotes",
     nmAllHeldNotes,
     128,
     false,
     {"90 3C 64", "B1 7B 00", "D0 30"},
     {"90 3C 64", "B1 7B 00", "A0 3C 30"},
     1},
    // Clearing stuck notes wins over the trigger when the trigger is controller 123.
    {"AllNotesOffAsTriggerStillClears",
     nmAllHeldNotes,
     123,
     true,
     {"90 3C 64", "B0 7B 05", "B0 7B 06"},
     {"90 3C 64", "B0 7B 05", "B0 7B 06"},
     0},
    {"FilteredChannelAftertouchDropped",
     nmAllHeldNotes,
     1,
     true,
     {"90 3C 64", "D0 20"},
     {"90 3C 64"},
     1},
    {"OtherKindsPassedOn",
     nmAllHeldNotes,
     128,
     false,
     {"90 3C 64", "A0 3C 20", "C1 05", "E0 00 40", "F2 10 20", "FF"},
     {"90 3C 64", "A0 3C 20", "C1 05 00", "E0 00 40", "F2 10 20", "FF 00 00"},
     1},
    // Data bytes no keyboard sends are passed on and never held.
    {"NoteNumbersAbove127NeverHeld",
     nmAllHeldNotes,
     128,
     false,
     {"90 80 64", "90 FF 64", "D0 20", "80 FF 00"},
     {"90 80 64", "90 FF 64", "D0 20 00", "80 FF 00"},
     0},
    {"EveryNoteOfAChannelHeld", nmAllHeldNotes, 128, false,
     Join(Repeat("90 %02X 40", 128), {"D0 01"}),
     Join(Repeat("90 %02X 40", 128), Repeat("A0 %02X 01", 128)), 128},
};

// Test names come from Name, so names must be valid and unique within a suite; a name may appear
// in both tables because each suite adds its own prefix.
INSTANTIATE_TEST_SUITE_P(LastNote, TranslatorRules, ::testing::ValuesIn(LastNoteRules),
                         [](const auto& info) { return std::string(info.param.Name); });
INSTANTIATE_TEST_SUITE_P(AllHeldNotes, TranslatorRules, ::testing::ValuesIn(AllHeldNotesRules),
                         [](const auto& info) { return std::string(info.param.Name); });

// With the filter on, channel aftertouch is dropped and Translate returns false; with it off and
// no note held, the message passes on as it is.
TEST(TranslatorRules, FilteredChannelAftertouchEndsThePass) {
  TRecorder translator;
  translator.SetTrigger(1);
  EXPECT_FALSE(Play(translator, {"D0 20"}, true));
  EXPECT_TRUE(Play(translator, {"D0 20"}, false));
  // Only the unfiltered pass sent anything.
  EXPECT_EQ(translator.Sent, std::vector<std::string>{"D0 20 00"});
}

// Last-note state after a stream; the notes held are known in that mode too, so a switch to
// "All held notes" addresses the chord already held.
TEST(TranslatorRules, SwitchingModesKeepsTheNotesHeld) {
  TRecorder translator;
  translator.SetTrigger(128);
  // Two notes, then pressure 20: the last-note fields point at 40, the later note.
  Play(translator, {"90 3C 64", "90 40 64", "D0 20"}, false);
  EXPECT_EQ(translator.HeldNote, 0x40);
  EXPECT_TRUE(translator.NoteDown);
  EXPECT_EQ(translator.LastPressure, 0x20);

  // The mode is switched between streams, and Sent is cleared so that only messages after the
  // switch are compared.
  translator.NotesMode = nmAllHeldNotes;
  translator.Sent.clear();
  Play(translator, {"D0 30", "80 3C 00"}, false);
  // D0 30 now addresses both notes held from the last-note stream, and the release of 3C sends its
  // pressure zero first.
  EXPECT_EQ(translator.Sent,
            (std::vector<std::string>{"A0 3C 30", "A0 40 30", "A0 3C 00", "80 3C 00"}));
  // The last-note fields belong to the other mode and stay as they were.
  EXPECT_EQ(translator.LastPressure, 0x20);
}

TEST(TranslatorRules, TriggerFromItemIndex) {
  const struct {
    int Index;
    std::uint8_t Status;
    std::uint8_t Controller;
  } cases[] = {{0, 0xB0, 0}, {127, 0xB0, 127}, {128, 0xD0, 128}, {-1, 0xB0, 255}};
  for (const auto& c : cases) {
    TRecorder translator;
    translator.SetTrigger(c.Index);
    EXPECT_EQ(translator.TriggerStatus, c.Status) << c.Index;
    EXPECT_EQ(translator.TriggerController, c.Controller) << c.Index;
  }
}

// Notes leave from the middle of the struck order, and the rest keep their order.
TEST(HeldNotes, ReleaseKeepsTheOrderOfTheRest) {
  // Trace: after 10 20 30 40, releasing 20 leaves 10 30 40. Releasing 99, which is not held,
  // changes nothing. Pressing 10 again keeps its place, and 50 goes last.
  THeldNotes notes;
  for (std::uint8_t note : {10, 20, 30, 40}) notes.Press(5, note);
  notes.SetPressure(5, 30, 7);
  notes.Release(5, 20);
  notes.Release(5, 99);
  notes.Press(5, 10);
  notes.Press(5, 50);
  ASSERT_EQ(notes.Count(5), 4);
  const std::uint8_t expected[] = {10, 30, 40, 50};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(notes.Note(5, i), expected[i]);
  // The pressure set on 30 survives the release of another note.
  EXPECT_EQ(notes.Pressure(5, 30), 7);
  EXPECT_FALSE(notes.Held(5, 20));
  // Channel 4 was never used; each channel keeps its own list.
  EXPECT_EQ(notes.Count(4), 0);
  // Clear empties every channel.
  notes.Clear();
  EXPECT_EQ(notes.Count(5), 0);
  EXPECT_FALSE(notes.Held(5, 30));
}

}  // namespace
}  // namespace velora

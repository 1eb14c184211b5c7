// The translator through the real input and output components on the virtual MIDI service:
// events in, messages out, held-note state after.
#include <sstream>

#include "AppFixture.h"

namespace velora {
namespace {

// Each side has a single device, so both numbers are 0; the names only make the Send and Sent
// calls readable.
constexpr std::uint32_t Keys = 0;    // input device
constexpr std::uint32_t Module = 0;  // output device

// Reads whitespace-separated hex tokens into bytes and stops at the first token that is not hex.
// For example, "B0 01 32" gives {0xB0, 0x01, 0x32}.
std::vector<std::uint8_t> Bytes(const std::string& hex) {
  std::istringstream in(hex);
  std::vector<std::uint8_t> bytes;
  unsigned value;
  while (in >> std::hex >> value) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

class TranslatorTest : public TWindowTest {
 protected:
  void SetUp() override {
    TWindowTest::SetUp();
    // Every translator test has exactly one input, "Keys", and one output, "Module".
    Service.AddInput({"Keys"});
    Service.AddOutput({"Module"});
  }

  // Writes both devices and the trigger index, then asserts that both components opened, so no
  // case runs against a closed device.
  void Start(int trigger) {
    WriteSettings("[MidiDevices]\nInput=Keys\nOutput=Module\n[MIDITrigger]\nTypeIdx=" +
                  std::to_string(trigger) + "\n");
    CreateForm();
    ASSERT_EQ(Form->MidiSynthToPC->State(), misOpen);
    ASSERT_EQ(Form->MidiPCToSynth->State(), mosOpen);
  }

  // "SS D1 D2" is a short message; a longer text starting F0 is system exclusive.
  void Play(const std::vector<std::string>& events) {
    for (const auto& text : events) {
      const auto bytes = Bytes(text);
      // More than three bytes is treated as sysex. One to three bytes form a short message, with
      // each missing data byte sent as 0.
      if (bytes.size() > 3) {
        Service.SendSysex(Keys, bytes);
      } else {
        Service.SendShort(Keys, bytes.at(0), bytes.size() > 1 ? bytes[1] : 0,
                          bytes.size() > 2 ? bytes[2] : 0);
      }
    }
  }
};

// One row: events in, messages expected out, and the note state afterwards. HeldNote is the note
// pressure goes to, NoteDown tells whether it is still pressed, and LastPressure is the last
// pressure sent to it.
struct TTranslation {
  const char* Name;
  int Trigger;  // combo item: controller number, or 128 for Channel Aftertouch
  bool Filter;  // the Channel Aftertouch filter box (only while a controller is the trigger)
  std::vector<std::string> In;
  std::vector<std::string> Out;
  std::uint8_t HeldNote;
  bool NoteDown;
  std::uint8_t LastPressure;
};

class TranslationTable : public TranslatorTest,
                         public ::testing::WithParamInterface<TTranslation> {};

TEST_P(TranslationTable, EventsInMessagesOut) {
  const TTranslation& c = GetParam();
  Start(c.Trigger);
  // SetChecked after Start replaces the checked state that start-up gives a controller trigger, so
  // each row picks its own filter setting.
  Form->cbFilterChanAT->SetChecked(c.Filter);
  Play(c.In);
  Pump();
  EXPECT_EQ(Sent(Module), c.Out);
  EXPECT_EQ(Form->HeldNote, c.HeldNote);
  EXPECT_EQ(Form->NoteDown, c.NoteDown);
  EXPECT_EQ(Form->LastPressure, c.LastPressure);
  EXPECT_TRUE(Errors.empty());
}

// With controller 1 as trigger, "90 3C 64" holds note 60. "B0 01 32" (controller 1, value 50)
// becomes "A0 3C 32", key aftertouch on the held note, and LastPressure becomes 50. Pressure
// follows the incoming channel: "83" gives "A3". A new note or a release first sends pressure 0 to
// the held note. Messages shorter than three bytes leave padded with "00". Filtered channel
// aftertouch and sysex are dropped.
const TTranslation Translations[] = {
    {"ControllerBecomesKeyAftertouch",
     1,
     true,
     {"90 3C 64", "B0 01 32"},
     {"90 3C 64", "A0 3C 32"},
     60,
     true,
     50},
    {"NewNoteReleasesPressureThenNoteOffReleasesIt",
     1,
     true,
     {"90 3C 64", "B0 01 32", "90 40 5A", "80 40 00"},
     {"90 3C 64", "A0 3C 32", "A0 3C 00", "90 40 5A", "A0 40 00", "80 40 00"},
     64,
     false,
     0},
    {"NewNoteKeepsLastPressure",
     1,
     true,
     {"90 3C 64", "B0 01 32", "90 40 5A"},
     {"90 3C 64", "A0 3C 32", "A0 3C 00", "90 40 5A"},
     64,
     true,
     50},
    {"NoteOffOfAnotherNoteOnlyForwarded",
     1,
     true,
     {"90 3C 64", "B0 01 32", "80 3E 00"},
     {"90 3C 64", "A0 3C 32", "80 3E 00"},
     60,
     true,
     50},
    {"NoteOnVelocityZeroReleases",
     1,
     true,
     {"90 3C 64", "B0 01 32", "90 3C 00"},
     {"90 3C 64", "A0 3C 32", "A0 3C 00", "90 3C 00"},
     60,
     false,
     0},
    {"ReleaseOnAnotherChannelSendsPressureZeroThere",
     1,
     true,
     {"90 3C 64", "B0 01 32", "83 3C 00"},
     {"90 3C 64", "A0 3C 32", "A3 3C 00", "83 3C 00"},
     60,
     false,
     0},
    {"TriggerValueZeroNeedsNoRelease",
     1,
     true,
     {"90 3C 64", "B0 01 00", "80 3C 00"},
     {"90 3C 64", "A0 3C 00", "80 3C 00"},
     60,
     false,
     0},
    {"TriggerWithoutHeldNoteForwarded", 1, true, {"B0 01 32"}, {"B0 01 32"}, 0, false, 0},
    {"OtherControllerForwarded",
     1,
     true,
     {"90 3C 64", "B0 07 32"},
     {"90 3C 64", "B0 07 32"},
     60,
     true,
     0},
    {"ChannelAftertouchTriggerOnAnyChannel",
     128,
     false,
     {"95 3C 64", "D3 46"},
     {"95 3C 64", "A3 3C 46"},
     60,
     true,
     70},
    {"ChannelAftertouchTriggerIgnoresControllers",
     128,
     false,
     {"90 3C 64", "B0 01 32"},
     {"90 3C 64", "B0 01 32"},
     60,
     true,
     0},
    {"FilteredChannelAftertouchNeverSent",
     1,
     true,
     {"90 3C 64", "D0 46", "80 3C 00"},
     {"90 3C 64", "80 3C 00"},
     60,
     false,
     0},
    {"UnfilteredChannelAftertouchForwarded",
     1,
     false,
     {"90 3C 64", "D0 46"},
     {"90 3C 64", "D0 46 00"},
     60,
     true,
     0},
    {"OtherKindsForwardedUnchanged",
     1,
     true,
     {"A2 3C 20", "C1 05", "E0 00 40", "F2 10 20", "F1 35", "FF"},
     {"A2 3C 20", "C1 05 00", "E0 00 40", "F2 10 20", "F1 35 00", "FF 00 00"},
     0,
     false,
     0},
    {"SysexNeverForwardedAndWhatFollowsKeepsItsOrder",
     128,
     false,
     {"90 3C 64", "F0 43 10 4C 00 00 7E 00 F7", "D0 11", "B0 07 22", "80 3C 00"},
     {"90 3C 64", "A0 3C 11", "B0 07 22", "A0 3C 00", "80 3C 00"},
     60,
     false,
     0},
};

INSTANTIATE_TEST_SUITE_P(Translator, TranslationTable, ::testing::ValuesIn(Translations),
                         [](const auto& info) { return std::string(info.param.Name); });

// A sysex event ends the pass: what waits behind it stays queued for the notifications that
// follow, which deliver it in order.
TEST_F(TranslatorTest, SysexEndsThePassAndLaterPassesDeliverTheRest) {
  Start(128);
  Play({"90 3C 64", "F0 01 02 03 F7", "D0 22", "80 3C 00"});
  // WaitIdle lets all four events queue before any handler runs. One direct pass forwards the
  // note-on, stops at the sysex and leaves two events. Pump then lets the later passes deliver
  // them in order: "D0 22" becomes "A0 3C 22", and the note-off sends pressure 0 first.
  Service.WaitIdle();
  ASSERT_EQ(Form->MidiSynthToPC->GetEventCount(), 4u);

  Form->MidiSynthToPCMidiInput(Form->MidiSynthToPC);
  EXPECT_EQ(Sent(Module), std::vector<std::string>{"90 3C 64"});
  EXPECT_EQ(Form->MidiSynthToPC->GetEventCount(), 2u);

  Pump();
  EXPECT_EQ(Sent(Module),
            (std::vector<std::string>{"90 3C 64", "A0 3C 22", "A0 3C 00", "80 3C 00"}));
}

// A sysex buffer that comes back with nothing recorded is still sysex: no bare 0xF0 leaves.
TEST_F(TranslatorTest, EmptySysexIsNotForwarded) {
  Start(128);
  Play({"90 3C 64"});
  // An empty sysex is sent between the two short messages. Nothing for it reaches the output, and
  // the following pressure still maps to "A0 3C 22".
  Service.SendSysex(Keys, {});
  Play({"D0 22"});
  Pump();
  EXPECT_EQ(Sent(Module), (std::vector<std::string>{"90 3C 64", "A0 3C 22"}));
  EXPECT_TRUE(Errors.empty());
}

TEST_F(TranslatorTest, FilteredChannelAftertouchEndsThePassToo) {
  Start(1);
  // With controller 1 as trigger the filter box is checked, so "D0 22" is dropped and, as sysex
  // does, ends the pass, leaving one event. Pump then forwards "B0 01 05" unchanged, because no
  // note is held.
  Play({"D0 22", "B0 01 05"});
  Service.WaitIdle();
  Form->MidiSynthToPCMidiInput(Form->MidiSynthToPC);
  EXPECT_TRUE(Sent(Module).empty());
  EXPECT_EQ(Form->MidiSynthToPC->GetEventCount(), 1u);
  Pump();
  EXPECT_EQ(Sent(Module), std::vector<std::string>{"B0 01 05"});
}

TEST_F(TranslatorTest, ClosedOutputSendsNothingButKeepsTheHeldNote) {
  Start(1);
  // The last item is "None". Calling the click handler directly closes the output. After that,
  // nothing is sent and no error arises, yet the translator still tracks note 60 as down with
  // pressure 50.
  Form->lbMidiOut->SetItemIndex(Form->lbMidiOut->ItemCount() - 1);
  Form->lbMidiOutClick(Form->lbMidiOut);
  ASSERT_EQ(Form->MidiPCToSynth->State(), mosClosed);

  Play({"90 3C 64", "B0 01 32"});
  Pump();
  EXPECT_TRUE(Sent(Module).empty());
  EXPECT_TRUE(Errors.empty());
  EXPECT_EQ(Form->HeldNote, 60);
  EXPECT_TRUE(Form->NoteDown);
  EXPECT_EQ(Form->LastPressure, 50);
}

// A failed send leaves the handler: the error is shown, and the events behind it are taken by
// the passes that follow.
TEST_F(TranslatorTest, SendErrorIsShownAndLaterEventsStillTaken) {
  Start(128);
  // As set up here, both short sends fail, giving two errors with caption "Velora" and the
  // output's ecPutShort text. The queue still empties, and NoteDown ends false: the note-off was
  // applied even though its send failed.
  Service.FailCall(moOutShortMsg, MMSYSERR_NOMEM, 0, 2);
  Play({"90 3C 64", "80 3C 00"});
  Pump();
  const std::string text = Form->MidiPCToSynth->MidiOutErrorString(MMSYSERR_NOMEM, ecPutShort);
  ASSERT_EQ(Errors.size(), 2u);
  for (const auto& error : Errors) {
    EXPECT_EQ(error.Caption, "Velora");
    EXPECT_EQ(error.Text, text);
  }
  EXPECT_EQ(Form->MidiSynthToPC->GetEventCount(), 0u);
  EXPECT_EQ(Form->HeldNote, 60);
  EXPECT_FALSE(Form->NoteDown);
}

// One row: the combo index chosen, the status and controller expected, and whether the filter box
// is shown and checked.
struct TTriggerChoice {
  int Index;
  std::uint8_t Status;
  std::uint8_t Controller;
  bool FilterShownAndChecked;
};

class TriggerByIndex : public TranslatorTest,
                       public ::testing::WithParamInterface<TTriggerChoice> {};

TEST_P(TriggerByIndex, SetsTriggerFilterBoxAndSetting) {
  const TTriggerChoice& c = GetParam();
  // Starting from controller 5, the index is set and cbMidiMsgChange is called directly. The
  // written TypeIdx is the controller number, so -1 stores "255" and 128 stores "128".
  Start(5);
  Form->cbMidiMsg->SetItemIndex(c.Index);
  Form->cbMidiMsgChange(Form->cbMidiMsg);
  EXPECT_EQ(Form->TriggerStatus, c.Status);
  EXPECT_EQ(Form->TriggerController, c.Controller);
  EXPECT_EQ(Seen(*Form->cbFilterChanAT), c.FilterShownAndChecked);
  EXPECT_EQ(Form->cbFilterChanAT->Checked(), c.FilterShownAndChecked);
  EXPECT_EQ(Setting("MIDITrigger", "TypeIdx"), std::to_string(c.Controller));
}

INSTANTIATE_TEST_SUITE_P(Translator, TriggerByIndex,
                         ::testing::Values(TTriggerChoice{0, 0xB0, 0, true},
                                           TTriggerChoice{127, 0xB0, 127, true},
                                           TTriggerChoice{128, 0xD0, 128, false},
                                           TTriggerChoice{-1, 0xB0, 255, true}));

// With no item selected the controller becomes 255, which no MIDI data byte can equal. Controller
// messages 0x7F and 0x00 both pass unchanged.
TEST_F(TranslatorTest, NoItemSelectedMatchesNoController) {
  Start(128);
  Form->cbMidiMsg->SetItemIndex(-1);
  Form->cbMidiMsgChange(Form->cbMidiMsg);
  Play({"90 3C 64", "B0 7F 10", "B0 00 10"});
  Pump();
  EXPECT_EQ(Sent(Module), (std::vector<std::string>{"90 3C 64", "B0 7F 10", "B0 00 10"}));
}

// The user's own changes of the combo box: every edit runs the change handler once and leaves
// no item selected; picking an item runs it once; Enter adds no item.
TEST_F(TranslatorTest, TypedTextAndPickedItemsRunTheChangeHandler) {
  Start(128);
  int changes = 0;
  // The original handler is wrapped so that every call is counted and still runs. Up from 128
  // selects 127, and Down returns to 128.
  const TNotifyEvent handler = Form->cbMidiMsg->OnChange();
  Form->cbMidiMsg->SetOnChange([&](TObject* sender) {
    ++changes;
    handler(sender);
  });
  Form->cbMidiMsg->SetFocus();
  TComboBox& box = *Form->cbMidiMsg;

  PressKey(box, keyUp);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(Form->cbMidiMsg->ItemIndex(), 127);
  EXPECT_EQ(Form->TriggerController, 127);
  EXPECT_TRUE(Seen(*Form->cbFilterChanAT));

  PressKey(box, keyDown);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(Form->TriggerStatus, 0xD0);
  EXPECT_FALSE(Seen(*Form->cbFilterChanAT));
  EXPECT_FALSE(Form->cbFilterChanAT->Checked());

  TypeText(box, "Channel Aftertouch");
  // "Channel Aftertouch" has 18 characters, and each one runs the handler once. The typed text
  // selects no item, so the trigger becomes controller 255 even though the text equals the last
  // item's.
  EXPECT_EQ(changes, 2 + 18);
  EXPECT_EQ(Form->cbMidiMsg->ItemIndex(), -1);
  EXPECT_EQ(Form->TriggerStatus, 0xB0);
  EXPECT_EQ(Form->TriggerController, 255);
  EXPECT_EQ(Setting("MIDITrigger", "TypeIdx"), "255");

  // Enter neither adds an item nor runs the handler: still 129 items and 20 changes.
  PressKey(box, keyReturn);
  EXPECT_EQ(Form->cbMidiMsg->ItemCount(), 129);
  EXPECT_EQ(Form->cbMidiMsg->ItemIndex(), -1);
  EXPECT_EQ(changes, 20);
  EXPECT_TRUE(Errors.empty());
}

// "All held notes": a chord, then channel pressure 64 gives key aftertouch 64 to each of its
// notes, and each release sends its pressure 0 first.
TEST_F(TranslatorTest, AllHeldNotesThroughTheWindow) {
  // No TypeIdx is stored, so channel pressure is the trigger. "D0 40", pressure 64, goes to each
  // of the three notes in the order they were pressed.
  WriteSettings("[MidiDevices]\nInput=Keys\nOutput=Module\n[MIDITrigger]\nNotes=All\n");
  CreateForm();
  ASSERT_EQ(Form->NotesMode, nmAllHeldNotes);
  Play({"90 3C 64", "90 40 64", "90 43 64", "D0 40", "80 3C 00", "80 40 00", "80 43 00"});
  Pump();
  EXPECT_EQ(Sent(Module),
            (std::vector<std::string>{"90 3C 64", "90 40 64", "90 43 64", "A0 3C 40", "A0 40 40",
                                      "A0 43 40", "A0 3C 00", "80 3C 00", "A0 40 00", "80 40 00",
                                      "A0 43 00", "80 43 00"}));
  EXPECT_TRUE(Errors.empty());
}

struct TStoredNotes {
  // Line is placed under "[MIDITrigger]". All tells whether the all-held-notes mode is expected,
  // and WrittenBack is the Notes value expected in the file afterwards.
  const char* Line;  // the settings line, "" for none
  bool All;
  const char* WrittenBack;
};

class StoredNotes : public TranslatorTest, public ::testing::WithParamInterface<TStoredNotes> {};

TEST_P(StoredNotes, RestoredAndWrittenBack) {
  const TStoredNotes& c = GetParam();
  WriteSettings(std::string("[MIDITrigger]\n") + c.Line + "\n");
  CreateForm();
  EXPECT_EQ(Form->NotesMode, c.All ? nmAllHeldNotes : nmLastNote);
  EXPECT_EQ(Form->cbAllNotes->Checked(), c.All);
  EXPECT_TRUE(Seen(*Form->cbAllNotes));
  EXPECT_EQ(Setting("MIDITrigger", "Notes"), c.WrittenBack);
}

// Only "All", in any letter case, selects all held notes. A missing line, "Last", an unknown word
// or an empty value gives Last and writes "Last". The box is shown in every case.
INSTANTIATE_TEST_SUITE_P(Translator, StoredNotes,
                         ::testing::Values(TStoredNotes{"", false, "Last"},
                                           TStoredNotes{"Notes=All", true, "All"},
                                           TStoredNotes{"notes=aLL", true, "All"},
                                           TStoredNotes{"Notes=Last", false, "Last"},
                                           TStoredNotes{"Notes=Every", false, "Last"},
                                           TStoredNotes{"Notes=", false, "Last"}));

// The user's click switches the mode and writes it at once; setting the box from code does
// neither.
TEST_F(TranslatorTest, ClickOnAllHeldNotesSwitchesAndWrites) {
  Start(128);
  ASSERT_EQ(Form->NotesMode, nmLastNote);
  TCheckBox& box = *Form->cbAllNotes;
  ClickCheckBox(box);
  EXPECT_TRUE(Form->cbAllNotes->Checked());
  EXPECT_EQ(Form->NotesMode, nmAllHeldNotes);
  EXPECT_EQ(Setting("MIDITrigger", "Notes"), "All");

  // Unchecking from code changes only the box, so the next click checks it again and the mode
  // stays All. Only the click after that unchecks it and writes "Last".
  Form->cbAllNotes->SetChecked(false);
  EXPECT_EQ(Form->NotesMode, nmAllHeldNotes);
  EXPECT_FALSE(ShownChecked(box));

  ClickCheckBox(box);
  EXPECT_EQ(Form->NotesMode, nmAllHeldNotes);
  EXPECT_EQ(Form->cbAllNotes->Checked(), true);
  ClickCheckBox(box);
  EXPECT_EQ(Form->NotesMode, nmLastNote);
  EXPECT_EQ(Setting("MIDITrigger", "Notes"), "Last");
  EXPECT_TRUE(Errors.empty());
}

}  // namespace
}  // namespace velora

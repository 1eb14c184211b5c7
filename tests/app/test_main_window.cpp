// The main window on every toolkit: start-up, device lists, device selection by mouse and
// keyboard, the settings file, the error display and the ways the program ends.
#include "AppFixture.h"

namespace velora {
namespace {

class MainWindowTest : public TWindowTest {
 protected:
  // Collects the item texts of a list box in index order, so a whole list can be compared with one
  // EXPECT_EQ against a vector; a list with no items yields an empty vector.
  std::vector<std::string> Items(const TListBox* list) {
    std::vector<std::string> items;
    for (int i = 0; i < list->ItemCount(); ++i) items.push_back(list->ItemText(i));
    return items;
  }
};

TEST(SettingsFilePath, BesideTheExecutableWithUpperCaseExtension) {
  // In each row only the text after the last dot of the final path part is replaced by ".INI". A
  // dot in a directory ("my.apps") is left alone, a name without a dot gets ".INI" appended, and
  // "velora.tar.gz" loses only ".gz". The Windows rows show that backslashes and mixed separators
  // both end a directory there.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/velora", "/usr/bin/velora.INI"},
      {"/opt/Velora/Velora.exe", "/opt/Velora/Velora.INI"},
      {"/opt/my.apps/velora", "/opt/my.apps/velora.INI"},
      {"/opt/velora.tar.gz", "/opt/velora.tar.INI"},
      {"velora", "velora.INI"},
#ifdef _WIN32
      {"C:\\Program Files\\Velora\\velora.exe", "C:\\Program Files\\Velora\\velora.INI"},
      {"C:\\my.apps\\velora", "C:\\my.apps\\velora.INI"},
      {"D:\\Tools/velora", "D:\\Tools/velora.INI"},
#endif
  };
  // The executable is streamed into the failure message, so a failing row names its own input.
  for (const auto& [executable, settings] : cases)
    EXPECT_EQ(SettingsFilePath(executable), settings) << executable;
}

// With no settings file, each list ends with "None" and that item is selected. Two inputs plus
// "None" put it at index 2, and one output plus "None" puts it at index 1. InputIndex and
// OutputIndex stay -1, and no open call reaches the service.
TEST_F(MainWindowTest, FirstStartWithoutSettingsFile) {
  Service.AddInput({"Keys A"});
  Service.AddInput({"Keys B"});
  Service.AddOutput({"Module"});
  CreateForm();

  EXPECT_EQ(Items(Form->lbMidiIn), (std::vector<std::string>{"Keys A", "Keys B", "None"}));
  EXPECT_EQ(Items(Form->lbMidiOut), (std::vector<std::string>{"Module", "None"}));
  EXPECT_EQ(Form->lbMidiIn->ItemIndex(), 2);
  EXPECT_EQ(Form->lbMidiOut->ItemIndex(), 1);
  EXPECT_EQ(Form->InputIndex, -1);
  EXPECT_EQ(Form->OutputIndex, -1);
  EXPECT_EQ(Service.CallCount(moInOpen) + Service.CallCount(moOutOpen), 0u);
  // The trigger defaults to the last combo item, 128, "Channel Aftertouch", with status 0xD0 (MIDI
  // channel pressure). The filter box stays hidden because it only applies while a controller is
  // the trigger.
  EXPECT_EQ(Form->cbMidiMsg->ItemIndex(), 128);
  EXPECT_EQ(Form->cbMidiMsg->Text(), "Channel Aftertouch");
  EXPECT_EQ(Form->TriggerStatus, 0xD0);
  EXPECT_FALSE(Seen(*Form->cbFilterChanAT));
  // Start-up writes its defaults at once: "None" for both devices and "128" for the trigger index.
  EXPECT_EQ(Setting("MidiDevices", "Input"), "None");
  EXPECT_EQ(Setting("MidiDevices", "Output"), "None");
  EXPECT_EQ(Setting("MIDITrigger", "TypeIdx"), "128");
  EXPECT_TRUE(Errors.empty());
  EXPECT_TRUE(Dialogs.empty());

  // With both devices on "None", the exit leaves the keys alone.
  const std::string before = SettingsText();
  // Comparing the whole file text before and after proves that nothing at all is rewritten, not
  // just the two device keys.
  DestroyForm();
  EXPECT_EQ(SettingsText(), before);
}

// The combo holds 129 items: controllers 0 to 127 at their own index, then "Channel Aftertouch" at
// 128. Texts are compared character for character, so the sampled indices pin which items carry a
// trailing space and which do not.
TEST_F(MainWindowTest, TriggerItemTexts) {
  CreateForm();
  ASSERT_EQ(Form->cbMidiMsg->ItemCount(), 129);
  const std::pair<int, const char*> items[] = {
      {0, "Continious Controller 0 "},    {1, "Continious Controller 1"},
      {2, "Continious Controller 2 "},    {3, "Continious Controller 3 "},
      {4, "Continious Controller 4"},     {10, "Continious Controller 10 "},
      {19, "Continious Controller 19"},   {123, "Continious Controller 123 "},
      {127, "Continious Controller 127"}, {128, "Channel Aftertouch"},
  };
  for (const auto& [index, text] : items) EXPECT_EQ(Form->cbMidiMsg->ItemText(index), text);
}

TEST_F(MainWindowTest, RememberedDevicesReopenedIgnoringLetterCase) {
  Service.AddInput({"Alpha"});
  Service.AddInput({"Synth In"});
  Service.AddOutput({"Sound Module"});
  // Section and key names match in any letter case ("[mididevices]", "input", "OUTPUT"), and so do
  // device names: "SYNTH in" finds "Synth In" at index 1.
  WriteSettings("[mididevices]\ninput=SYNTH in\nOUTPUT=sound module\n[MIDITrigger]\nTypeIdx=7\n");
  CreateForm();

  EXPECT_EQ(Form->lbMidiIn->ItemIndex(), 1);
  EXPECT_EQ(Form->MidiSynthToPC->State(), misOpen);
  // The opened input's device ID equals its list index, 1 here.
  EXPECT_EQ(Form->MidiSynthToPC->DeviceID(), 1u);
  EXPECT_EQ(Form->MidiPCToSynth->State(), mosOpen);
  EXPECT_EQ(Form->cbMidiMsg->ItemIndex(), 7);
  // TypeIdx=7 selects combo item 7 and controller 7; a controller trigger shows the filter box,
  // checked.
  EXPECT_EQ(Form->TriggerController, 7);
  EXPECT_TRUE(Seen(*Form->cbFilterChanAT));
  EXPECT_TRUE(Form->cbFilterChanAT->Checked());
  // The list's own spelling is written back.
  EXPECT_EQ(Setting("MidiDevices", "Input"), "Synth In");
  EXPECT_EQ(Setting("MidiDevices", "Output"), "Sound Module");

  // Input through the toolkit's loop reaches the output.
  Service.SendShort(1, 0x90, 60, 100);
  Pump();
  EXPECT_EQ(Sent(0), std::vector<std::string>{"90 3C 64"});
}

// With two inputs of the same name, the first one wins: index 0, device ID 0, opened.
TEST_F(MainWindowTest, TwoDevicesOfOneNameReopenTheFirst) {
  Service.AddInput({"Twin"});
  Service.AddInput({"Twin"});
  WriteSettings("[MidiDevices]\nInput=Twin\n");
  CreateForm();
  EXPECT_EQ(Form->lbMidiIn->ItemIndex(), 0);
  EXPECT_EQ(Form->MidiSynthToPC->DeviceID(), 0u);
  EXPECT_EQ(Form->MidiSynthToPC->State(), misOpen);
}

// An absent device shows as "None" but stays named in the file for when it is back; only
// the user's own "None" writes "None".
TEST_F(MainWindowTest, VanishedDeviceShowsNoneAndKeepsItsName) {
  Service.AddInput({"Keys"});
  Service.AddOutput({"Module"});
  WriteSettings("[MidiDevices]\nInput=Gone Keys\nOutput=Gone Module\n");
  CreateForm();
  // Neither remembered name exists, so each list falls back to "None" at index 1, after its single
  // device. Both indices stay -1 and both components stay closed, yet the file keeps "Gone Keys"
  // and "Gone Module".
  EXPECT_EQ(Form->lbMidiIn->ItemIndex(), 1);
  EXPECT_EQ(Form->lbMidiOut->ItemIndex(), 1);
  EXPECT_EQ(Form->InputIndex, -1);
  EXPECT_EQ(Form->OutputIndex, -1);
  EXPECT_EQ(Form->MidiSynthToPC->State(), misClosed);
  EXPECT_EQ(Form->MidiPCToSynth->State(), mosClosed);
  EXPECT_EQ(Setting("MidiDevices", "Input"), "Gone Keys");
  EXPECT_EQ(Setting("MidiDevices", "Output"), "Gone Module");
  // No TypeIdx was stored, so the trigger keeps its channel pressure default.
  EXPECT_EQ(Form->TriggerStatus, 0xD0);

  // The user's click on "None" writes "None" at once. The untouched input keeps its remembered
  // name, even through DestroyForm.
  ClickItem(*Form->lbMidiOut, 1);
  EXPECT_EQ(Setting("MidiDevices", "Output"), "None");
  DestroyForm();
  EXPECT_EQ(Setting("MidiDevices", "Input"), "Gone Keys");
  EXPECT_EQ(Setting("MidiDevices", "Output"), "None");
  EXPECT_TRUE(Errors.empty());
}

// The same spelling wins over a spelling that differs only in letter case, wherever it is.
TEST_F(MainWindowTest, ExactNameWinsOverLetterCase) {
  Service.AddInput({"synth"});
  Service.AddInput({"Synth"});
  // The devices "synth" (index 0) and "Synth" (index 1) differ only in case. "Synth" and "synth"
  // each find their exact spelling. "SYNTH" matches neither exactly and falls to the first
  // case-insensitive match, index 0.
  const std::pair<const char*, int> cases[] = {{"Synth", 1}, {"synth", 0}, {"SYNTH", 0}};
  for (const auto& [remembered, index] : cases) {
    WriteSettings(std::string("[MidiDevices]\nInput=") + remembered + "\n");
    CreateForm();
    EXPECT_EQ(Form->lbMidiIn->ItemIndex(), index) << remembered;
    EXPECT_EQ(Form->MidiSynthToPC->DeviceID(), static_cast<std::uint32_t>(index)) << remembered;
    // Each round destroys its window, so the next round builds a new one from that round's
    // settings.
    DestroyForm();
  }
}

// One row: the raw TypeIdx text, the combo index expected after start-up, and the text expected in
// the file afterwards.
struct TStoredTrigger {
  const char* Stored;
  int ItemIndex;
  const char* WrittenBack;
};

class StoredTrigger : public MainWindowTest,
                      public ::testing::WithParamInterface<TStoredTrigger> {};

TEST_P(StoredTrigger, RestoredAndWrittenBack) {
  const TStoredTrigger& c = GetParam();
  WriteSettings(std::string("[MIDITrigger]\nTypeIdx=") + c.Stored + "\n");
  CreateForm();
  EXPECT_EQ(Form->cbMidiMsg->ItemIndex(), c.ItemIndex);
  EXPECT_EQ(Setting("MIDITrigger", "TypeIdx"), c.WrittenBack);
  // Every index but 128, -1 included, counts as a controller trigger: status 0xB0 and the filter
  // box shown and checked.
  const bool controller = c.ItemIndex != 128;
  EXPECT_EQ(Form->TriggerStatus, controller ? 0xB0 : 0xD0);
  EXPECT_EQ(Seen(*Form->cbFilterChanAT), controller);
  EXPECT_EQ(Form->cbFilterChanAT->Checked(), controller);
}

// "300" and "-5" are out of range, select no item (-1) and write back "255". "abc" is not a number
// and gives the default 128. "0" and "128" are the two ends of the valid range.
INSTANTIATE_TEST_SUITE_P(MainWindow, StoredTrigger,
                         ::testing::Values(TStoredTrigger{"300", -1, "255"},
                                           TStoredTrigger{"-5", -1, "255"},
                                           TStoredTrigger{"abc", 128, "128"},
                                           TStoredTrigger{"0", 0, "0"},
                                           TStoredTrigger{"128", 128, "128"}));

TEST_F(MainWindowTest, ClickedInputThatFailsToOpenIsShownAndNamedAtExit) {
  Service.AddInput({"Busy Keys"});
  CreateForm();
  // The next input open fails with MMSYSERR_ALLOCATED. The click still selects index 0 and sets
  // InputIndex to 0, but the component stays closed and one error box shows the input component's
  // own text for that code.
  Service.FailCall(moInOpen, MMSYSERR_ALLOCATED);
  ClickItem(*Form->lbMidiIn, 0);

  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Caption, "Velora");
  EXPECT_EQ(Errors[0].Text, Form->MidiSynthToPC->MidiInErrorString(MMSYSERR_ALLOCATED));
  EXPECT_EQ(Form->InputIndex, 0);
  EXPECT_EQ(Form->lbMidiIn->ItemIndex(), 0);
  EXPECT_EQ(Form->MidiSynthToPC->State(), misClosed);
  // After the failed open the file still holds the start-up "None"; only DestroyForm writes the
  // chosen name, "Busy Keys".
  EXPECT_EQ(Setting("MidiDevices", "Input"), "None");

  DestroyForm();
  EXPECT_EQ(Setting("MidiDevices", "Input"), "Busy Keys");
}

// Opening the output reports failure only through its result; the window shows the output's
// text for the recorded code, and start-up still restores the trigger.
TEST_F(MainWindowTest, OutputThatFailsToOpenIsShownAndStaysClosed) {
  Service.AddOutput({"Module"});
  WriteSettings("[MidiDevices]\nOutput=Module\n[MIDITrigger]\nTypeIdx=3\n");
  // The failure is set before CreateForm, so it hits the open of the remembered output during
  // start-up.
  Service.FailCall(moOutOpen, MMSYSERR_ALLOCATED);
  CreateForm();

  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Text, Form->MidiPCToSynth->MidiOutErrorString(MMSYSERR_ALLOCATED, ecGeneric));
  EXPECT_EQ(Form->MidiPCToSynth->State(), mosClosed);
  // OutputIndex is 0 despite the failure, and the file keeps "Module". TypeIdx=3 is still applied,
  // so start-up does not stop at the failed open.
  EXPECT_EQ(Form->OutputIndex, 0);
  EXPECT_EQ(Setting("MidiDevices", "Output"), "Module");
  EXPECT_EQ(Form->TriggerController, 3);
}

// Starting on "One" with focus in the input list, each Down arrow moves one item and acts like a
// click. A device item opens that device, with exactly one input open afterwards, and writes its
// name. Reaching "None" opens nothing, leaves no input open and writes "None".
TEST_F(MainWindowTest, ArrowKeysOpenEachInputPassedOver) {
  Service.AddInput({"One"});
  Service.AddInput({"Two"});
  Service.AddInput({"Three"});
  WriteSettings("[MidiDevices]\nInput=One\n");
  CreateForm();
  Form->lbMidiIn->SetFocus();

  const char* expected[] = {"Two", "Three", "None"};
  for (int step = 0; step < 3; ++step) {
    // The open count is taken before each key, so each step checks for exactly one new open or
    // none.
    const auto opens = Service.CallCount(moInOpen);
    PressKey(*Form->lbMidiIn, keyDown);
    EXPECT_EQ(Form->lbMidiIn->ItemIndex(), step + 1);
    EXPECT_EQ(Setting("MidiDevices", "Input"), expected[step]);
    const bool device = step < 2;
    EXPECT_EQ(Service.OpenInputs(), device ? 1u : 0u);
    EXPECT_EQ(Service.CallCount(moInOpen), opens + (device ? 1 : 0));
    if (device) {
      EXPECT_EQ(Form->MidiSynthToPC->DeviceID(), static_cast<std::uint32_t>(step + 1));
    }
  }
  // At the end of the list nothing changes and nothing runs.
  const auto opens = Service.CallCount(moInOpen);
  PressKey(*Form->lbMidiIn, keyDown);
  EXPECT_EQ(Form->lbMidiIn->ItemIndex(), 3);
  EXPECT_EQ(Service.CallCount(moInOpen), opens);
  EXPECT_TRUE(Errors.empty());
}

// A click on the item that is already open is not skipped: it costs one close and one open, and
// the input ends up open again.
TEST_F(MainWindowTest, ClickingTheOpenDeviceAgainReopensIt) {
  Service.AddInput({"Keys"});
  WriteSettings("[MidiDevices]\nInput=Keys\n");
  CreateForm();
  ASSERT_EQ(Form->MidiSynthToPC->State(), misOpen);
  const auto opens = Service.CallCount(moInOpen);
  const auto closes = Service.CallCount(moInClose);

  ClickItem(*Form->lbMidiIn, 0);
  EXPECT_EQ(Service.CallCount(moInClose), closes + 1);
  EXPECT_EQ(Service.CallCount(moInOpen), opens + 1);
  EXPECT_EQ(Form->MidiSynthToPC->State(), misOpen);

  // A click beside the items leaves the selection and the device alone; a ctrl-click on the
  // item cannot clear the selection and counts as a click on it.
  ClickBesideItems(*Form->lbMidiIn);
  EXPECT_EQ(Form->lbMidiIn->ItemIndex(), 0);
  EXPECT_EQ(Service.CallCount(moInOpen), opens + 1);
  ClickItem(*Form->lbMidiIn, 0, true);
  EXPECT_EQ(Form->lbMidiIn->ItemIndex(), 0);
  // Both the index the wrapper reports and ShownItemIndex stay 0, and the ctrl-click costs a
  // second open, making opens + 2.
  EXPECT_EQ(ShownItemIndex(*Form->lbMidiIn), 0);
  EXPECT_EQ(Service.CallCount(moInOpen), opens + 2);

  // Choosing an item from code raises nothing.
  Form->lbMidiIn->SetItemIndex(1);
  EXPECT_EQ(Form->MidiSynthToPC->State(), misOpen);
  EXPECT_EQ(Service.CallCount(moInOpen), opens + 2);
}

// Choosing "None" on the output closes it at once: no open output, OutputIndex -1 and "None"
// written. A note sent afterwards reaches no output, and that raises no error.
TEST_F(MainWindowTest, NoneClosesTheOutputAtOnce) {
  Service.AddInput({"Keys"});
  Service.AddOutput({"Module"});
  WriteSettings("[MidiDevices]\nInput=Keys\nOutput=Module\n");
  CreateForm();
  ASSERT_EQ(Service.OpenOutputs(), 1u);

  ClickItem(*Form->lbMidiOut, 1);
  EXPECT_EQ(Service.OpenOutputs(), 0u);
  EXPECT_EQ(Form->OutputIndex, -1);
  EXPECT_EQ(Setting("MidiDevices", "Output"), "None");

  Service.SendShort(0, 0x90, 60, 100);
  Pump();
  EXPECT_TRUE(Sent(0).empty());
  EXPECT_TRUE(Errors.empty());

  DestroyForm();
  // DestroyForm keeps both values: the user's "None" for the output and "Keys" for the input.
  EXPECT_EQ(Setting("MidiDevices", "Output"), "None");
  EXPECT_EQ(Setting("MidiDevices", "Input"), "Keys");
}

// A settings file that refuses writes is reported once, and start-up goes on: the devices
// are opened and the trigger restored. Later writes report as before.
TEST_F(MainWindowTest, ReadOnlySettingsFileIsReportedOnceAndStartUpGoesOn) {
  Service.AddInput({"Keys"});
  Service.AddOutput({"Module"});
  const std::string stored =
      "[MidiDevices]\nInput=Keys\nOutput=Module\n[MIDITrigger]\nTypeIdx=7\nNotes=All\n";
  WriteSettings(stored);
  // Start-up writes several keys, but the read-only file yields exactly one error, "Unable to
  // write to " + IniPath. Both devices still open, TypeIdx=7 gives status 0xB0 and controller 7,
  // and Notes=All gives nmAllHeldNotes.
  MakeSettingsReadOnly();
  CreateForm();

  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Text, "Unable to write to " + IniPath);
  EXPECT_EQ(Form->MidiSynthToPC->State(), misOpen);
  EXPECT_EQ(Form->MidiPCToSynth->State(), mosOpen);
  EXPECT_EQ(Form->TriggerStatus, 0xB0);
  EXPECT_EQ(Form->TriggerController, 7);
  EXPECT_EQ(Form->NotesMode, nmAllHeldNotes);

  // Each later write reports again: the click adds the second error and DestroyForm the third. The
  // file text stays exactly as stored.
  ClickItem(*Form->lbMidiOut, 0);
  EXPECT_EQ(Errors.size(), 2u);
  DestroyForm();
  EXPECT_EQ(SettingsText(), stored);
  EXPECT_EQ(Errors.size(), 3u);
}

TEST_F(MainWindowTest, NoInputDeviceWarnsThenTheProgramEnds) {
  Service.AddOutput({"Module"});
  // No main form is set while the window is created, and the form is made the main form
  // afterwards. With no input device, start-up shows one error dialog (mtError, OK only, help
  // context 0) and terminates the application.
  App->SetMainForm(nullptr);
  CreateForm();
  App->SetMainForm(Form.get());

  ASSERT_EQ(Dialogs.size(), 1u);
  EXPECT_EQ(Dialogs[0].Text, "You need a Midi interface for this program to work.");
  EXPECT_EQ(Dialogs[0].Caption, "Error");
  EXPECT_EQ(Dialogs[0].DlgType, mtError);
  EXPECT_EQ(Dialogs[0].Buttons, TMsgDlgButtons{mbOK});
  EXPECT_EQ(Dialogs[0].HelpCtx, 0);
  EXPECT_TRUE(App->Terminated());
  // The rest of start-up still ran.
  EXPECT_EQ(Items(Form->lbMidiOut), (std::vector<std::string>{"Module", "None"}));
  EXPECT_EQ(Setting("MIDITrigger", "TypeIdx"), "128");

  bool loopRan = false;
  RunInLoop([&] {
    loopRan = true;
    App->Terminate();
  });
  // The application is already terminated, so Run returns without running the queued callback and
  // loopRan stays false.
  App->Run();
  EXPECT_FALSE(loopRan);
  ProcessToolkitEvents();  // the guard above runs here and ends nothing
}

// Closing the window and every request of the system to end (UserInput.h) end the loop, and
// then FormDestroy writes.
std::vector<TEndRequest> AllEndRequests() {
  // The window's own Close comes first, then each request from EndRequests(). Each entry's Name
  // later names its test case.
  std::vector<TEndRequest> requests{{"Close", [](TForm& form) { form.Close(); }}};
  for (auto& request : EndRequests()) requests.push_back(std::move(request));
  return requests;
}

class ProgramEnd : public MainWindowTest, public ::testing::WithParamInterface<TEndRequest> {};

TEST_P(ProgramEnd, LoopEndsAndFormDestroyWrites) {
  Service.AddInput({"Keys"});
  WriteSettings("[MidiDevices]\nInput=Keys\n");
  // The termination signals are installed and the form is made the main form before the loop runs,
  // so each request arrives through the same path as in the running program.
  App->InstallTerminationSignals();
  CreateForm();
  App->SetMainForm(Form.get());
  ASSERT_EQ(Form->MidiSynthToPC->State(), misOpen);
  // Someone else changed the file meanwhile; FormDestroy writes the device name again.
  TIniFile(IniPath).WriteString("MidiDevices", "Input", "Other");

  // The request is sent from inside the loop. The loop must end with the application terminated
  // and the window hidden, and DestroyForm must write "Keys" back over "Other" without an error.
  RunInLoop([&] { GetParam().Send(*Form); });
  App->Run();
  EXPECT_TRUE(App->Terminated());
  EXPECT_FALSE(Form->Visible());
  EXPECT_FALSE(Seen(*Form));
  DestroyForm();
  EXPECT_EQ(Setting("MidiDevices", "Input"), "Keys");
  EXPECT_TRUE(Errors.empty());
}

// The name generator uses each request's Name, so every end request shows up as its own test case.
INSTANTIATE_TEST_SUITE_P(MainWindow, ProgramEnd, ::testing::ValuesIn(AllEndRequests()),
                         [](const auto& info) { return info.param.Name; });

// An error that leaves a handler is shown, and the program goes on.
TEST_F(MainWindowTest, HandlerErrorIsShownAndTheWindowGoesOn) {
  Service.AddInput({"Keys"});
  CreateForm();
  // Here the start fails, not the open. After one click the component is open but not started, and
  // one error shows the input's text for MMSYSERR_NOMEM. The second click closes, reopens and
  // starts the input with no new error, and "Keys" is written.
  Service.FailCall(moInStart, MMSYSERR_NOMEM);
  ClickItem(*Form->lbMidiIn, 0);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Text, Form->MidiSynthToPC->MidiInErrorString(MMSYSERR_NOMEM));
  // Open but not started; the next click closes and opens it afresh.
  EXPECT_EQ(Form->MidiSynthToPC->State(), misOpen);
  ClickItem(*Form->lbMidiIn, 0);
  EXPECT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Setting("MidiDevices", "Input"), "Keys");
}

}  // namespace
}  // namespace velora

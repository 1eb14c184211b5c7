#include "app/Main.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include "app/Pictures.h"
#include "midi/Mididefs.h"
#include "platform/MessageWindow.h"
#include "platform/MidiService.h"
#include "platform/forms/Dialogs.h"
#include "platform/forms/Shell.h"

namespace velora {

TfMain* fMain = nullptr;

namespace {

constexpr int ChannelAftertouchItem = 128;
constexpr const char* NoneItem = "None";
constexpr const char* DevicesSection = "MidiDevices";
constexpr const char* TriggerSection = "MIDITrigger";
constexpr const char* NotesKey = "Notes";
constexpr const char* AllNotesValue = "All";
constexpr const char* LastNoteValue = "Last";

// Devices that come and go: the message that says so, how often the lists are looked at
// again when the service cannot tell (and, beside its notices, in case it misses one: a
// server that was gone and is back), and what the window says while a device is away.
constexpr std::uint32_t DevicesChangedMessage = WM_USER + 0x220;
constexpr std::chrono::milliseconds RescanWithoutNotices{1000};
constexpr std::chrono::milliseconds RescanBesideNotices{5000};
constexpr const char* NotConnectedText = "not connected";
constexpr TColor NotConnectedColor = 0x40A0FF;  // orange on the navy panel

// How the input component is set up when the window is made.
constexpr const char* MidiSynthToPCDescription =
    "Name = MidiSynthToPC\n"
    "SysexBufferSize = 4096\n"
    "FilteredMessages = [msgActiveSensing,msgMidiTimeCode]\n"
    "OnMidiInput = MidiSynthToPCMidiInput\n";

// MS Sans Serif where it exists, else a sans-serif face of the same pixel size.
TFont SansSerif(int pixelSize, TColor color = clWindowText) {
  TFont font;
  font.Families = {"MS Sans Serif",   "Microsoft Sans Serif", "Arial",
                   "Liberation Sans", "Nimbus Sans",          "Helvetica",
                   "DejaVu Sans"};
  font.PixelSize = pixelSize;
  font.Color = color;
  return font;
}

TLabel* MakeLabel(TWinControl* parent, const char* text, int left, int top, int width, int height) {
  auto* label = new TLabel(parent);
  label->SetBounds(left, top, width, height);
  label->SetFont(SansSerif(13, clYellow));
  label->SetCaption(text);
  return label;
}

TListBox* MakeDeviceList(TWinControl* parent, int left, int top, int width, int height) {
  auto* list = new TListBox(parent);
  list->SetBounds(left, top, width, height);
  list->SetFont(SansSerif(11, clNavy));
  list->SetItemHeight(13);
  return list;
}

TLabel* MakeStateLabel(TWinControl* parent, int left, int top) {
  auto* label = new TLabel(parent);
  label->SetBounds(left, top, 186 - left, 14);
  label->SetFont(SansSerif(11, NotConnectedColor));
  return label;
}

// The product name of device `id`; false when the service cannot tell it now.
bool DeviceName(bool input, std::uint32_t id, std::string& name) {
  if (input) {
    MIDIINCAPS caps;
    if (velora::midiInGetDevCapsA(id, &caps, MIDIINCAPS_SIZE) != MMSYSERR_NOERROR) return false;
    name = caps.szPname;
  } else {
    MIDIOUTCAPS caps;
    if (velora::midiOutGetDevCapsA(id, &caps, MIDIOUTCAPS_SIZE) != MMSYSERR_NOERROR) return false;
    name = caps.szPname;
  }
  return true;
}

bool DevicePresent(bool input, int index) {
  TMidiService& service = CurrentMidiService();
  const auto id = static_cast<std::uint32_t>(index);
  return input ? service.InputPresent(id) : service.OutputPresent(id);
}

// What a send or an open answers when the device, or the whole MIDI system, went away.
bool DeviceGoneResult(MMRESULT code) {
  return code == MIDIERR_NODEVICE || code == MMSYSERR_NODRIVER;
}

bool SameAsciiText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string SettingsFilePath(const std::string& executablePath) {
#ifdef _WIN32
  const auto slash = executablePath.find_last_of("/\\");
#else
  const auto slash = executablePath.find_last_of('/');
#endif
  const auto nameStart = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = executablePath.find_last_of('.');
  if (dot == std::string::npos || dot < nameStart) return executablePath + ".INI";
  return executablePath.substr(0, dot) + ".INI";
}

std::string TriggerItemText(int index) {
  if (index == ChannelAftertouchItem) return "Channel Aftertouch";
  const int last = index % 10;
  return "Continious Controller " + std::to_string(index) +
         (last == 0 || last == 2 || last == 3 ? " " : "");
}

TfMain::TfMain(std::string settingsFileName) : FSettingsFileName(std::move(settingsFileName)) {
  if (FSettingsFileName.empty())
    FSettingsFileName = SettingsFilePath(Application ? Application->ExeName() : "");
  SetName("fMain");
  BuildComponents();
  BuildControls();
  GuardedCall([this] { FormCreate(this); });
  // Also when FormCreate ended early: a device that comes later is still seen.
  GuardedCall([this] {
    WatchDevices();
    ShowDeviceStates();
  });
}

TfMain::~TfMain() {
  StopWatchingDevices();
  GuardedCall([this] { FormDestroy(this); });
  if (fMain == this) fMain = nullptr;
}

void TfMain::BuildComponents() {
  const std::map<std::string, TNotifyEvent> handlers = {
      {"FormCreate", [this](TObject* sender) { FormCreate(sender); }},
      {"FormDestroy", [this](TObject* sender) { FormDestroy(sender); }},
      {"lbMidiInClick", [this](TObject* sender) { lbMidiInClick(sender); }},
      {"lbMidiOutClick", [this](TObject* sender) { lbMidiOutClick(sender); }},
      {"sbDonateClick", [this](TObject* sender) { sbDonateClick(sender); }},
      {"MidiSynthToPCMidiInput", [this](TObject* sender) { MidiSynthToPCMidiInput(sender); }},
      {"cbMidiMsgChange", [this](TObject* sender) { cbMidiMsgChange(sender); }},
      {"cbAllNotesClick", [this](TObject* sender) { cbAllNotesClick(sender); }},
  };
  const THandlerResolver resolver = [&handlers](const std::string& name) -> TNotifyEvent {
    const auto found = handlers.find(name);
    return found == handlers.end() ? TNotifyEvent() : Guarded(found->second);
  };
  MidiSynthToPC = new TMidiInput(this);
  MidiSynthToPC->LoadFromText(MidiSynthToPCDescription, resolver);
  MidiPCToSynth = new TMidiOutput(this);
  MidiPCToSynth->SetName("MidiPCToSynth");
}

void TfMain::BuildControls() {
  SetCaption(" Velora");
  SetIcon(WindowIcon());
  SetBorderStyle(bsSingle);
  SetClientSize(197, 413);
  SetPosition(poScreenCenter);
  SetFont(SansSerif(11));
  SetColor(clBtnFace);

  Panel2 = new TPanel(this);
  Panel2->SetBounds(0, 0, 197, 413);
  Panel2->SetBevelOuter(bvRaised);
  Panel2->SetColor(clNavy);

  Label1 = MakeLabel(Panel2, "From <- Synth", 7, 8, 81, 16);
  lbMidiIn = MakeDeviceList(Panel2, 7, 24, 179, 113);
  Label2 = MakeLabel(Panel2, "To -> Synth ", 7, 142, 70, 16);
  lbMidiOut = MakeDeviceList(Panel2, 7, 158, 179, 113);
  Label3 = MakeLabel(Panel2, "Change this to Key AT", 11, 282, 131, 16);

  cbMidiMsg = new TComboBox(Panel2);
  cbMidiMsg->SetBounds(8, 305, 181, 21);
  cbMidiMsg->SetFont(Font());
  cbMidiMsg->SetDropDownCount(8);
  for (int i = 0; i <= ChannelAftertouchItem; ++i) cbMidiMsg->AddItem(TriggerItemText(i));
  cbMidiMsg->SetItemHeight(13);
  cbMidiMsg->SetItemIndex(ChannelAftertouchItem);

  cbFilterChanAT = new TCheckBox(Panel2);
  cbFilterChanAT->SetBounds(12, 333, 177, 17);
  cbFilterChanAT->SetCaption("Filter Channel AT");
  cbFilterChanAT->SetFont(SansSerif(13, clYellow));
  cbFilterChanAT->SetChecked(false);
  cbFilterChanAT->Hide();

  cbAllNotes = new TCheckBox(Panel2);
  cbAllNotes->SetBounds(12, 350, 177, 17);
  cbAllNotes->SetCaption("All held notes");
  cbAllNotes->SetFont(SansSerif(13, clYellow));
  cbAllNotes->SetChecked(false);

  InputStateLabel = MakeStateLabel(Panel2, 92, 10);
  OutputStateLabel = MakeStateLabel(Panel2, 92, 144);

  sbDonate = new TSpeedButton(Panel2);
  sbDonate->SetBounds(44, 367, 98, 33);
  sbDonate->SetGlyph(DonatePicture());
  sbDonate->SetHint(
      "If you would like to help pay for the development of this program, that would be great");

  lbMidiIn->SetTabOrder(0);
  lbMidiOut->SetTabOrder(1);
  cbMidiMsg->SetTabOrder(2);
  cbFilterChanAT->SetTabOrder(3);
  cbAllNotes->SetTabOrder(4);

  lbMidiIn->SetOnClick([this](TObject* sender) { lbMidiInClick(sender); });
  lbMidiOut->SetOnClick([this](TObject* sender) { lbMidiOutClick(sender); });
  cbMidiMsg->SetOnChange([this](TObject* sender) { cbMidiMsgChange(sender); });
  cbAllNotes->SetOnClick([this](TObject* sender) { cbAllNotesClick(sender); });
  sbDonate->SetOnClick([this](TObject* sender) { sbDonateClick(sender); });
  lbMidiIn->SetFocus();
}

void TfMain::WriteSetting(const std::string& section, const std::string& key,
                          const std::string& value) {
  if (!FRestoring) {
    Settings().WriteString(section, key, value);
    return;
  }
  try {
    Settings().WriteString(section, key, value);
  } catch (const Exception& error) {
    if (FWriteRefusalShown) return;
    FWriteRefusalShown = true;
    if (Application) Application->ShowException(error);
  }
}

int TfMain::RememberedItem(const TListBox& list, const std::string& name) {
  // The list's own spelling first: of "synth" and "Synth", "Synth" reopens "Synth".
  for (int i = 0; i < list.ItemCount(); ++i)
    if (list.ItemText(i) == name) return i;
  return list.IndexOfItem(name);
}

TIniFile& TfMain::Settings() {
  if (!SettingsFile) SettingsFile = std::make_unique<TIniFile>(FSettingsFileName);
  return *SettingsFile;
}

// --- Start-up

void TfMain::FormCreate(TObject*) {
  InputIndex = -1;
  OutputIndex = -1;
  NoteDown = false;
  LastPressure = 0;
  FInputChoice = {};
  FOutputChoice = {};

  lbMidiIn->ClearItems();
  if (MidiSynthToPC->DeviceCount() == 0) {
    MessageDlg("You need a Midi interface for this program to work.", mtError, {mbOK}, 0);
    // The program ends as soon as its message loop would start.
    if (Application)
      Application->Terminate();
    else
      RequestTerminate();
  }
  for (std::uint32_t i = 0; i < MidiSynthToPC->DeviceCount(); ++i) {
    MidiSynthToPC->SetDeviceID(i);
    lbMidiIn->AddItem(MidiSynthToPC->ProductName());
  }
  lbMidiOut->ClearItems();
  for (std::uint32_t i = 0; i < MidiPCToSynth->DeviceCount(); ++i) {
    MidiPCToSynth->SetDeviceID(i);
    lbMidiOut->AddItem(MidiPCToSynth->ProductName());
  }
  lbMidiIn->AddItem(NoneItem);
  lbMidiOut->AddItem(NoneItem);

  SettingsFile = std::make_unique<TIniFile>(FSettingsFileName);

  // A settings file that refuses writes is reported once; the devices and the trigger are
  // restored all the same.
  FRestoring = true;
  FWriteRefusalShown = false;
  struct TRestored {
    bool& Restoring;
    ~TRestored() { Restoring = false; }
  } restored{FRestoring};

  // A remembered device that is gone shows as our own "None", the last item, and keeps its
  // name in the file for when it is back: only the user's own "None" writes "None". It is
  // chosen by itself once it appears.
  const std::string inputName = SettingsFile->ReadString(DevicesSection, "Input", NoneItem);
  const int input = RememberedItem(*lbMidiIn, inputName);
  if (input >= 0) {
    InputIndex = input;
    lbMidiIn->SetItemIndex(InputIndex);
    lbMidiInClick(this);
  } else {
    lbMidiIn->SetItemIndex(lbMidiIn->ItemCount() - 1);
    FInputChoice.Pending = inputName;
  }

  const std::string outputName = SettingsFile->ReadString(DevicesSection, "Output", NoneItem);
  const int output = RememberedItem(*lbMidiOut, outputName);
  if (output >= 0) {
    OutputIndex = output;
    lbMidiOut->SetItemIndex(OutputIndex);
    lbMidiOutClick(this);
  } else {
    lbMidiOut->SetItemIndex(lbMidiOut->ItemCount() - 1);
    FOutputChoice.Pending = outputName;
  }

  cbMidiMsg->SetItemIndex(
      SettingsFile->ReadInteger(TriggerSection, "TypeIdx", ChannelAftertouchItem));
  cbMidiMsgChange(this);

  // Any value but "All" is the default, "Last".
  cbAllNotes->SetChecked(SameAsciiText(
      SettingsFile->ReadString(TriggerSection, NotesKey, LastNoteValue), AllNotesValue));
  cbAllNotesClick(this);
}

void TfMain::sbDonateClick(TObject*) {
  ShellOpen(DonateUrl, this);
}

// --- Device selection and settings

void TfMain::lbMidiInClick(TObject*) {
  struct TShown {
    TfMain& Form;
    ~TShown() { Form.ShowDeviceStates(); }
  } shown{*this};
  const std::string text = lbMidiIn->ItemText(lbMidiIn->ItemIndex());
  FInputChoice.Pending.clear();
  FInputChoice.Waiting = false;
  if (text == NoneItem) {
    InputIndex = -1;
    if (MidiSynthToPC->State() != misClosed) MidiSynthToPC->StopAndClose();
    WriteSetting(DevicesSection, "Input", NoneItem);
    return;
  }
  if (MidiSynthToPC->State() != misClosed) MidiSynthToPC->StopAndClose();
  InputIndex = lbMidiIn->ItemIndex();
  if (!DevicePresent(true, InputIndex)) {
    // Known to be away: waited for rather than tried, and opened when it is back.
    FInputChoice.Waiting = true;
    WriteSetting(DevicesSection, "Input", lbMidiIn->ItemText(InputIndex));
    return;
  }
  MidiSynthToPC->SetDeviceID(static_cast<std::uint32_t>(InputIndex));
  MidiSynthToPC->Open();
  MidiSynthToPC->Start();
  WriteSetting(DevicesSection, "Input", lbMidiIn->ItemText(InputIndex));
}

void TfMain::lbMidiOutClick(TObject*) {
  struct TShown {
    TfMain& Form;
    ~TShown() { Form.ShowDeviceStates(); }
  } shown{*this};
  const std::string text = lbMidiOut->ItemText(lbMidiOut->ItemIndex());
  FOutputChoice.Pending.clear();
  FOutputChoice.Waiting = false;
  // The output left behind keeps no key pressure of ours; the next one never had any.
  ReleaseKeyPressure();
  ForgetPressure();
  if (text == NoneItem) {
    OutputIndex = -1;
    if (MidiPCToSynth->State() != mosClosed) MidiPCToSynth->Close();
    WriteSetting(DevicesSection, "Output", NoneItem);
    return;
  }
  if (MidiPCToSynth->State() != mosClosed) MidiPCToSynth->Close();
  OutputIndex = lbMidiOut->ItemIndex();
  if (!DevicePresent(false, OutputIndex)) {
    FOutputChoice.Waiting = true;
    WriteSetting(DevicesSection, "Output", lbMidiOut->ItemText(OutputIndex));
    return;
  }
  MidiPCToSynth->SetDeviceID(static_cast<std::uint32_t>(OutputIndex));
  const bool opened = MidiPCToSynth->Open();
  WriteSetting(DevicesSection, "Output", lbMidiOut->ItemText(OutputIndex));
  if (!opened) {
    // Shown without raising: start-up goes on to restore the trigger.
    const Exception error(MidiPCToSynth->MidiOutErrorString(MidiPCToSynth->Error(), ecGeneric));
    if (Application) Application->ShowException(error);
  }
}

// --- Devices that come and go

void TfMain::WatchDevices() {
  if (!FDeviceWindow) {
    FDeviceWindow = AllocateHWnd([this](TMessage& message) {
      if (message.Msg == DevicesChangedMessage) GuardedCall([this] { DevicesChanged(); });
    });
    if (!FDeviceWindow) return;  // no window to be told: the lists stay as they are
  }
  // Asked again each time: a service may tell of its devices again once its server is back.
  const bool notices = CurrentMidiService().SetDeviceChangeWindow(
      reinterpret_cast<std::uintptr_t>(FDeviceWindow), DevicesChangedMessage);
  const auto interval = notices ? RescanBesideNotices : RescanWithoutNotices;
  if (!FDeviceRescan)
    FDeviceRescan = std::make_unique<TIntervalPost>(FDeviceWindow, DevicesChangedMessage, interval);
  else if (FDeviceRescan->Interval() != interval)
    FDeviceRescan->SetInterval(interval);
}

void TfMain::StopWatchingDevices() noexcept {
  if (!FDeviceWindow) return;
  CurrentMidiService().SetDeviceChangeWindow(0, 0);
  FDeviceRescan.reset();
  DeallocateHWnd(FDeviceWindow);
  FDeviceWindow = 0;
}

void TfMain::DevicesChanged() {
  // An open that waits runs no nested loop, but an error box elsewhere does.
  if (FFollowing) return;
  FFollowing = true;
  struct TDone {
    bool& Following;
    ~TDone() { Following = false; }
  } done{FFollowing};
  FollowList(*lbMidiIn, true);
  FollowList(*lbMidiOut, false);
  FollowInput();
  FollowOutput();
  ShowDeviceStates();
  WatchDevices();
}

void TfMain::FollowList(TListBox& list, bool input) {
  if (list.ItemCount() == 0) return;  // not filled yet
  const std::uint32_t count = input ? MidiSynthToPC->DeviceCount() : MidiPCToSynth->DeviceCount();
  // New devices go before "None", so that an item's index stays its device number.
  for (auto id = static_cast<std::uint32_t>(list.ItemCount() - 1); id < count; ++id) {
    std::string name;
    if (!DeviceName(input, id, name)) break;  // looked at again next time
    list.InsertItem(list.ItemCount() - 1, name);
  }
  for (int i = 0; i + 1 < list.ItemCount(); ++i) list.SetItemDimmed(i, !DevicePresent(input, i));
}

bool TfMain::ChoiceIsBack(TListBox& list, TDeviceChoice& choice, std::int32_t& index, bool input) {
  if (index == -1 && !choice.Pending.empty()) {
    const int item = RememberedItem(list, choice.Pending);
    if (item >= 0 && item + 1 < list.ItemCount() && DevicePresent(input, item)) {
      choice.Pending.clear();
      index = item;
      list.SetItemIndex(item);
      choice.Waiting = true;
    }
  }
  if (index == -1) return false;
  if (!DevicePresent(input, index)) {
    input ? InputGone() : OutputGone();
    return false;
  }
  return choice.Waiting;
}

void TfMain::FollowInput() {
  if (!ChoiceIsBack(*lbMidiIn, FInputChoice, InputIndex, true)) return;
  if (MidiSynthToPC->State() != misClosed) return;
  try {
    MidiSynthToPC->SetDeviceID(static_cast<std::uint32_t>(InputIndex));
    MidiSynthToPC->Open();
    MidiSynthToPC->Start();
    FInputChoice.Waiting = false;
  } catch (const Exception&) {
    InputGone();  // tried again at the next change
  }
}

void TfMain::FollowOutput() {
  if (!ChoiceIsBack(*lbMidiOut, FOutputChoice, OutputIndex, false)) return;
  if (MidiPCToSynth->State() != mosClosed) return;
  MidiPCToSynth->SetDeviceID(static_cast<std::uint32_t>(OutputIndex));
  if (!MidiPCToSynth->Open()) return;  // tried again at the next change
  FOutputChoice.Waiting = false;
  // Back: whatever pressure it may still hold from before is released; from here on it has
  // heard of none.
  ReleaseKeyPressure();
  ForgetPressure();
}

void TfMain::InputGone() {
  FInputChoice.Waiting = true;
  if (MidiSynthToPC->State() == misClosed) return;
  // A device that went away may refuse to stop; it is closed all the same.
  try {
    MidiSynthToPC->Stop();
  } catch (const Exception&) {
  }
  try {
    MidiSynthToPC->Close();
  } catch (const Exception&) {
  }
}

void TfMain::OutputGone() {
  FOutputChoice.Waiting = true;
  if (MidiPCToSynth->State() == mosClosed) return;
  try {
    MidiPCToSynth->Close();
  } catch (const Exception&) {
  }
}

void TfMain::ShowDeviceStates() {
  const bool inputAway = FInputChoice.Waiting || !FInputChoice.Pending.empty();
  const bool outputAway = FOutputChoice.Waiting || !FOutputChoice.Pending.empty();
  InputStateLabel->SetCaption(inputAway ? NotConnectedText : "");
  OutputStateLabel->SetCaption(outputAway ? NotConnectedText : "");
}

void TfMain::ReleaseKeyPressure() {
  if (!FAnyKeyPressure) return;
  FAnyKeyPressure = false;
  auto pressure = FKeyPressure;
  for (auto& keys : FKeyPressure) keys.fill(0);
  if (MidiPCToSynth->State() == mosClosed) return;
  try {
    for (std::uint8_t channel = 0; channel < pressure.size(); ++channel)
      for (std::uint8_t key = 0; key < pressure[channel].size(); ++key)
        if (pressure[channel][key] != 0)
          MidiPCToSynth->PutShort(static_cast<std::uint8_t>(MIDI_KEYAFTERTOUCH + channel), key, 0);
  } catch (const Exception&) {
    // An output that cannot take them has no pressure of ours left to release either.
  }
}

void TfMain::FormDestroy(TObject*) {
  std::exception_ptr closeError;
  try {
    if (MidiPCToSynth->State() != mosClosed) MidiPCToSynth->Close();
    if (MidiSynthToPC->State() != misClosed) MidiSynthToPC->StopAndClose();
  } catch (...) {
    closeError = std::current_exception();
  }
  if (InputIndex != -1)
    Settings().WriteString(DevicesSection, "Input", lbMidiIn->ItemText(InputIndex));
  if (OutputIndex != -1)
    Settings().WriteString(DevicesSection, "Output", lbMidiOut->ItemText(OutputIndex));
  if (closeError) std::rethrow_exception(closeError);
}

// --- Translator

void TfMain::MidiSynthToPCMidiInput(TObject*) {
  while (MidiSynthToPC->GetEventCount() != 0) {
    std::unique_ptr<TMyMidiEvent> event(MidiSynthToPC->GetMidiEvent());
    if (!event) return;
    // Sysex is never forwarded; what waits behind it goes with the next notifications. A
    // sysex buffer that came back empty is sysex all the same: a bare 0xF0 must not leave.
    if (event->SysexSize != 0 || event->StatusByte == MIDI_BEGINSYSEX) return;
    const std::uint8_t status = event->StatusByte;
    const std::uint8_t data1 = event->DataByte1;
    const std::uint8_t data2 = event->DataByte2;
    event.reset();
    if (!Translate(status, data1, data2, cbFilterChanAT->Checked())) return;
  }
}

void TfMain::SendShortMessage(std::uint8_t status, std::uint8_t channel, std::uint8_t data1,
                              std::uint8_t data2) {
  const auto statusByte = static_cast<std::uint8_t>(status + channel);
  if (MidiPCToSynth->State() == mosClosed) return;
  try {
    MidiPCToSynth->PutShort(statusByte, data1, data2);
  } catch (const EMidiOutputError&) {
    // A synth that went away is waited for, not reported at every message.
    if (!DeviceGoneResult(MidiPCToSynth->Error())) throw;
    OutputGone();
    ShowDeviceStates();
    return;
  }
  if (status == MIDI_KEYAFTERTOUCH && channel < FKeyPressure.size() && data1 < 128) {
    FKeyPressure[channel][data1] = data2;
    FAnyKeyPressure = FAnyKeyPressure || data2 != 0;
  }
}

void TfMain::cbMidiMsgChange(TObject*) {
  if (cbMidiMsg->ItemIndex() == ChannelAftertouchItem) {
    TriggerStatus = MIDI_CHANAFTERTOUCH;
    cbFilterChanAT->SetChecked(false);
    cbFilterChanAT->Hide();
  } else {
    TriggerStatus = MIDI_CONTROLCHANGE;
    cbFilterChanAT->SetChecked(true);
    cbFilterChanAT->Show();
  }
  TriggerController = static_cast<std::uint8_t>(cbMidiMsg->ItemIndex());
  WriteSetting(TriggerSection, "TypeIdx", std::to_string(TriggerController));
}

void TfMain::cbAllNotesClick(TObject*) {
  NotesMode = cbAllNotes->Checked() ? nmAllHeldNotes : nmLastNote;
  WriteSetting(TriggerSection, NotesKey,
               NotesMode == nmAllHeldNotes ? AllNotesValue : LastNoteValue);
}

}  // namespace velora

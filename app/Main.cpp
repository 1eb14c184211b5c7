#include "app/Main.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "app/Pictures.h"
#include "midi/Mididefs.h"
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
}

TfMain::~TfMain() {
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
  // name in the file for when it is back: only the user's own "None" writes "None".
  const int input =
      RememberedItem(*lbMidiIn, SettingsFile->ReadString(DevicesSection, "Input", NoneItem));
  if (input >= 0) {
    InputIndex = input;
    lbMidiIn->SetItemIndex(InputIndex);
    lbMidiInClick(this);
  } else {
    lbMidiIn->SetItemIndex(lbMidiIn->ItemCount() - 1);
  }

  const int output =
      RememberedItem(*lbMidiOut, SettingsFile->ReadString(DevicesSection, "Output", NoneItem));
  if (output >= 0) {
    OutputIndex = output;
    lbMidiOut->SetItemIndex(OutputIndex);
    lbMidiOutClick(this);
  } else {
    lbMidiOut->SetItemIndex(lbMidiOut->ItemCount() - 1);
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
  const std::string text = lbMidiIn->ItemText(lbMidiIn->ItemIndex());
  if (text == NoneItem) {
    InputIndex = -1;
    if (MidiSynthToPC->State() != misClosed) MidiSynthToPC->StopAndClose();
    WriteSetting(DevicesSection, "Input", NoneItem);
    return;
  }
  if (MidiSynthToPC->State() != misClosed) MidiSynthToPC->StopAndClose();
  InputIndex = lbMidiIn->ItemIndex();
  MidiSynthToPC->SetDeviceID(static_cast<std::uint32_t>(InputIndex));
  MidiSynthToPC->Open();
  MidiSynthToPC->Start();
  WriteSetting(DevicesSection, "Input", lbMidiIn->ItemText(InputIndex));
}

void TfMain::lbMidiOutClick(TObject*) {
  const std::string text = lbMidiOut->ItemText(lbMidiOut->ItemIndex());
  if (text == NoneItem) {
    OutputIndex = -1;
    if (MidiPCToSynth->State() != mosClosed) MidiPCToSynth->Close();
    WriteSetting(DevicesSection, "Output", NoneItem);
    return;
  }
  if (MidiPCToSynth->State() != mosClosed) MidiPCToSynth->Close();
  OutputIndex = lbMidiOut->ItemIndex();
  MidiPCToSynth->SetDeviceID(static_cast<std::uint32_t>(OutputIndex));
  const bool opened = MidiPCToSynth->Open();
  WriteSetting(DevicesSection, "Output", lbMidiOut->ItemText(OutputIndex));
  if (!opened) {
    // Shown without raising: start-up goes on to restore the trigger.
    const Exception error(MidiPCToSynth->MidiOutErrorString(MidiPCToSynth->Error(), ecGeneric));
    if (Application) Application->ShowException(error);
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
  MidiPCToSynth->PutShort(statusByte, data1, data2);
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

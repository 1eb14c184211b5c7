// The main window: the two device lists, the trigger list with its Channel Aftertouch filter,
// the translator that rewrites the trigger as key aftertouch for the held note, and the
// settings file that remembers the devices and the trigger.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "app/Translator.h"
#include "midi/MidiIn.h"
#include "midi/MidiOut.h"
#include "platform/Component.h"
#include "platform/IniFile.h"
#include "platform/IntervalPost.h"
#include "platform/forms/Controls.h"
#include "platform/forms/Forms.h"

namespace velora {

// The donation page that sbDonate opens.
inline constexpr const char* DonateUrl = "https://velora-midi.org/donate";

// The settings file of the executable at `executablePath`: its file name's extension replaced
// by ".INI", or ".INI" appended when the name has none.
std::string SettingsFilePath(const std::string& executablePath);

// The text of trigger item `index` (0..128) of cbMidiMsg.
std::string TriggerItemText(int index);

// The translator's state and rules are TTranslator's; the window feeds it the input's events.
class TfMain : public TForm, public TTranslator {
 public:
  // `settingsFileName` empty: the settings file beside the running executable.
  explicit TfMain(std::string settingsFileName = {});
  ~TfMain() override;  // runs FormDestroy

  // Published parts, in declaration order.
  TMidiInput* MidiSynthToPC = nullptr;
  TMidiOutput* MidiPCToSynth = nullptr;
  TPanel* Panel2 = nullptr;
  TLabel* Label1 = nullptr;
  TLabel* Label2 = nullptr;
  TListBox* lbMidiIn = nullptr;
  TListBox* lbMidiOut = nullptr;
  TSpeedButton* sbDonate = nullptr;
  TComboBox* cbMidiMsg = nullptr;
  TCheckBox* cbFilterChanAT = nullptr;
  TLabel* Label3 = nullptr;
  // Checked: the trigger goes to every note held on its channel ("All held notes").
  TCheckBox* cbAllNotes = nullptr;
  // Beside each list's title: says so while the chosen device is not there.
  TLabel* InputStateLabel = nullptr;
  TLabel* OutputStateLabel = nullptr;

  // Event handlers.
  void FormCreate(TObject* Sender);
  void FormDestroy(TObject* Sender);
  void lbMidiInClick(TObject* Sender);
  void lbMidiOutClick(TObject* Sender);
  void sbDonateClick(TObject* Sender);
  void MidiSynthToPCMidiInput(TObject* Sender);
  void cbMidiMsgChange(TObject* Sender);
  void cbAllNotesClick(TObject* Sender);
  // Devices came or went: the lists follow, and the chosen devices close while they are gone
  // and open again when they are back.
  void DevicesChanged();

  // Device choices: list index (= device number), -1 for "None" or nothing chosen.
  std::int32_t InputIndex = -1;
  std::int32_t OutputIndex = -1;
  std::unique_ptr<TIniFile> SettingsFile;

 private:
  struct TDeviceChoice {
    // A remembered device that was not in the list at start; chosen once it appears.
    std::string Pending;
    // The chosen device is not there: it is opened when it is (back).
    bool Waiting = false;
  };

  void SendShortMessage(std::uint8_t status, std::uint8_t channel, std::uint8_t data1,
                        std::uint8_t data2) override;
  void BuildControls();
  void BuildComponents();
  // The settings file, opened on first use should FormCreate have ended before opening it.
  TIniFile& Settings();
  // A write of the handlers. While FormCreate restores the choices, a refused write is shown
  // once and the restoring goes on; afterwards it raises as the file's own write does.
  void WriteSetting(const std::string& section, const std::string& key, const std::string& value);
  // The item that a remembered device name selects: the same text, else the same text without
  // regard to case; -1 for none.
  static int RememberedItem(const TListBox& list, const std::string& name);

  // Devices that come and go.
  void WatchDevices();
  void StopWatchingDevices() noexcept;
  void FollowList(TListBox& list, bool input);
  // True when the chosen device of `list` is there and waited for: to be opened. A remembered
  // device that appeared is chosen; a chosen one that went is closed.
  bool ChoiceIsBack(TListBox& list, TDeviceChoice& choice, std::int32_t& index, bool input);
  void FollowInput();
  void FollowOutput();
  // The open device went away: closed without a word; it is opened again when it is back.
  void InputGone();
  void OutputGone();
  void ShowDeviceStates();
  // Pressure 0 for every key the output was given pressure on, so that none is left set.
  void ReleaseKeyPressure();

  std::string FSettingsFileName;
  bool FRestoring = false;
  bool FWriteRefusalShown = false;

  HWND FDeviceWindow = 0;
  std::unique_ptr<TIntervalPost> FDeviceRescan;
  bool FFollowing = false;
  TDeviceChoice FInputChoice;
  TDeviceChoice FOutputChoice;
  // The key pressure last given to each key of each channel of the open output.
  std::array<std::array<std::uint8_t, 128>, 16> FKeyPressure{};
  bool FAnyKeyPressure = false;
};

extern TfMain* fMain;

}  // namespace velora

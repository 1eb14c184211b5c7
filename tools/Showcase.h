// What the pictures of the window show: two keyboards and two synths on the virtual service,
// the first of each chosen, and the trigger settings asked for. Shared by velora-screenshot and
// velora-showcase so that both pictures show the same window.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/virtual/VirtualMidiService.h"

namespace velora {

class TShowcase {
 public:
  // `typeIdx` and `notes` empty: not in the settings file.
  TShowcase(const std::string& name, const char* typeIdx, const char* notes)
      : FDir(std::filesystem::temp_directory_path() / name), FScope(Service) {
    Service.AddInput({"USB MIDI Keyboard"});
    Service.AddInput({"Digital Piano"});
    Service.AddOutput({"Sound Module"});
    Service.AddOutput({"Software Synth"});
    std::filesystem::create_directories(FDir);
    SettingsFile = (FDir / "velora.INI").string();
    std::ofstream settings(SettingsFile, std::ios::binary);
    settings << "[MidiDevices]\nInput=USB MIDI Keyboard\nOutput=Sound Module\n[MIDITrigger]\n";
    if (typeIdx) settings << "TypeIdx=" << typeIdx << "\n";
    if (notes) settings << "Notes=" << notes << "\n";
  }
  ~TShowcase() {
    std::error_code ignored;
    std::filesystem::remove_all(FDir, ignored);
  }
  TShowcase(const TShowcase&) = delete;
  TShowcase& operator=(const TShowcase&) = delete;

  TVirtualMidiService Service;
  std::string SettingsFile;

 private:
  std::filesystem::path FDir;
  TMidiServiceScope FScope;
};

}  // namespace velora

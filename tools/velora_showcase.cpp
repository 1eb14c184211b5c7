// velora-showcase: the main window as a user first sees it, two keyboards and two synths
// present and the first of each chosen, over the virtual MIDI service; it stays until it is
// closed. For screenshots where the program cannot take its own picture (the Win32 window under
// Wine: scripts/screenshot-windows).
//   velora-showcase [TYPEIDX [NOTES]]
// TYPEIDX and NOTES are the trigger settings to start with (a controller shows the filter box).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/Main.h"
#include "platform/forms/Forms.h"
#include "platform/virtual/VirtualMidiService.h"

int main(int argc, char** argv) {
  using namespace velora;
  if (argc > 3) {
    std::fprintf(stderr, "usage: velora-showcase [TYPEIDX [NOTES]]\n");
    return 2;
  }
  TVirtualMidiService service;
  const TMidiServiceScope scope(service);
  service.AddInput({"USB MIDI Keyboard"});
  service.AddInput({"Digital Piano"});
  service.AddOutput({"Sound Module"});
  service.AddOutput({"Software Synth"});

  const auto dir = std::filesystem::temp_directory_path() / "velora-showcase";
  std::filesystem::create_directories(dir);
  const std::string ini = (dir / "velora.INI").string();
  std::ofstream settings(ini, std::ios::binary);
  settings << "[MidiDevices]\nInput=USB MIDI Keyboard\nOutput=Sound Module\n[MIDITrigger]\n";
  if (argc > 1) settings << "TypeIdx=" << argv[1] << "\n";
  if (argc > 2) settings << "Notes=" << argv[2] << "\n";
  settings.close();

  {
    TApplication application;
    application.SetTitle("Velora");
    TfMain form(ini);
    application.SetMainForm(&form);
    application.Run();
  }
  std::filesystem::remove_all(dir);
  return 0;
}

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
#include "tools/Showcase.h"

int main(int argc, char** argv) {
  using namespace velora;
  if (argc > 3) {
    std::fprintf(stderr, "usage: velora-showcase [TYPEIDX [NOTES]]\n");
    return 2;
  }
  const TShowcase showcase("velora-showcase", argc > 1 ? argv[1] : nullptr,
                           argc > 2 ? argv[2] : nullptr);
  {
    TApplication application;
    application.SetTitle("Velora");
    TfMain form(showcase.SettingsFile);
    application.SetMainForm(&form);
    application.Run();
  }
  return 0;
}

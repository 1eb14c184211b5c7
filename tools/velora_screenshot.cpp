// velora-screenshot: the main window as a user first sees it, two keyboards and two synths
// present and the first of each chosen, saved as a PNG (docs/velora.png). Runs on Qt's
// offscreen platform over the virtual MIDI service, so no display and no devices are needed.
//   velora-screenshot docs/velora.png [TYPEIDX [NOTES [away]]]
// TYPEIDX and NOTES are the trigger settings to start with (a controller shows the filter box);
// "away" pulls the chosen synth before the picture is taken.
#include <stdlib.h>

#include <QCoreApplication>
#include <QPixmap>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/Main.h"
#include "platform/MessageWindow.h"
#include "platform/forms/Forms.h"
#include "platform/qt/QtForms.h"
#include "tools/Showcase.h"

int main(int argc, char** argv) {
  using namespace velora;
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: velora-screenshot OUTPUT.png [TYPEIDX [NOTES [away]]]\n");
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  TShowcase showcase("velora-screenshot", argc > 2 ? argv[2] : nullptr,
                     argc > 3 ? argv[3] : nullptr);
  TVirtualMidiService& service = showcase.Service;

  int result = 1;
  {
    TApplication application;
    application.SetTitle("Velora");
    TfMain form(showcase.SettingsFile);
    form.Show();
    if (argc > 4 && std::string(argv[4]) == "away") {
      service.RemoveOutput(0);
      service.WaitIdle();
      ProcessMessages();
      QCoreApplication::processEvents();
    }
    if (QtWidget(form)->grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) result = 0;
  }
  return result;
}

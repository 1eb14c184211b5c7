// Program entry: the application object, the main window and the message loop.
#include "app/Main.h"
#include "platform/InstanceLock.h"
#include "platform/MidiService.h"
#include "platform/forms/Dialogs.h"
#include "platform/Realtime.h"
#include "platform/SysUtils.h"
#include "platform/forms/Forms.h"
#ifdef VELORA_HAVE_RTMIDI
#include "platform/rtmidi/RtMidiService.h"
#endif
#ifdef VELORA_HAVE_WINMM
#include "platform/winmm/WinMmService.h"
#endif

int main() {
  using namespace velora;
#ifdef VELORA_HAVE_RTMIDI
  auto service = CreateRtMidiService();
  const TMidiServiceScope serviceScope(*service);
#endif
#ifdef VELORA_HAVE_WINMM
  auto service = CreateWinMmMidiService();
  const TMidiServiceScope serviceScope(*service);
#endif
  // Declared after the service: the forms it owns close their devices before the service goes.
  TApplication application;
  application.InstallTerminationSignals();
  try {
    application.Initialize();
    application.SetTitle("Velora");
    // Two instances on one settings file would open the same devices and double every message.
    const std::string settings = SettingsFilePath(application.ExeName());
    const TInstanceLock instance(settings);
    if (!instance.Held()) {
      MessageDlg(AlreadyRunningText(settings), mtError, {mbOK}, 0);
      return 0;
    }
    application.CreateForm(fMain);
    RequestRealtimeMainThread();  // every message crosses this thread; the window stays on it
    application.Run();
  } catch (const Exception& error) {
    application.ShowException(error);
  }
  return 0;
}

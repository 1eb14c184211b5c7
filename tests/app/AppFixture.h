// Shared set-up of the window suites, on every toolkit: the toolkit started for tests
// (UserInput.h), the virtual MIDI service, an application object whose error display and
// dialogs record instead of showing, and a settings file in a fresh folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "UserInput.h"
#include "app/Main.h"
#include "platform/IniFile.h"
#include "platform/MessageWindow.h"
#include "platform/forms/Dialogs.h"
#include "platform/forms/Forms.h"
#include "platform/virtual/VirtualMidiService.h"

namespace velora {

struct TShownError {
  std::string Caption;
  std::string Text;
};

// A new, empty folder of the system's temporary files.
inline std::filesystem::path MakeTestFolder() {
  namespace fs = std::filesystem;
  std::mt19937_64 random(
      std::random_device{}() ^
      std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (;;) {
    const fs::path dir = fs::temp_directory_path() / ("velora-app-" + std::to_string(random()));
    if (fs::create_directory(dir)) return dir;
  }
}

class TWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartToolkit(); }

  void SetUp() override {
    ClearTerminate();
    Dir = MakeTestFolder().string();
    IniPath = (std::filesystem::path(Dir) / "velora.INI").string();
    App = std::make_unique<TApplication>();
    App->SetTitle("Velora");
    App->SetErrorDisplay([this](const std::string& caption, const std::string& text) {
      Errors.push_back({caption, text});
    });
    SetMessageDialogDisplay([this](const TMessageDialog& dialog) {
      Dialogs.push_back(dialog);
      return mrOk;
    });
  }

  void TearDown() override {
    Form.reset();
    App.reset();
    SetMessageDialogDisplay({});
    ClearTerminate();
    namespace fs = std::filesystem;
    for (const fs::path& path : {fs::path(Dir), fs::path(IniPath)})
      if (fs::exists(path)) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(Dir);
    EXPECT_EQ(Service.OpenInputs(), 0u);
    EXPECT_EQ(Service.OpenOutputs(), 0u);
  }

  void WriteSettings(const std::string& text) { std::ofstream(IniPath, std::ios::binary) << text; }
  // Read-only for everyone: the settings file refuses writes.
  void MakeSettingsReadOnly() {
    namespace fs = std::filesystem;
    fs::permissions(IniPath,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
  std::string Setting(const std::string& section, const std::string& key) {
    return TIniFile(IniPath).ReadString(section, key, "(missing)");
  }
  std::string SettingsText() {
    std::ifstream in(IniPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void CreateForm() {
    Form = std::make_unique<TfMain>(IniPath);
    Form->Show();
  }
  // Ends the program's window as at exit: FormDestroy runs.
  void DestroyForm() { Form.reset(); }

  // Delivers everything the devices sent through the toolkit's loop, as the program does.
  void Pump() {
    Service.WaitIdle();
    for (int i = 0; i < 1000 && WaitMessage(0); ++i) ProcessToolkitEvents();
  }

  // What the output device received, as "SS D1 D2" in hexadecimal.
  std::vector<std::string> Sent(std::uint32_t output = 0) {
    std::vector<std::string> sent;
    for (const auto& record : Service.OutputLog(output)) {
      char text[16];
      std::snprintf(text, sizeof text, "%02X %02X %02X", record.Short & 0xFF,
                    (record.Short >> 8) & 0xFF, (record.Short >> 16) & 0xFF);
      sent.push_back(text);
    }
    return sent;
  }

  TVirtualMidiService Service;
  TMidiServiceScope ServiceScope{Service};
  std::string Dir;
  std::string IniPath;
  std::unique_ptr<TApplication> App;
  std::unique_ptr<TfMain> Form;
  std::vector<TShownError> Errors;
  std::vector<TMessageDialog> Dialogs;
};

}  // namespace velora

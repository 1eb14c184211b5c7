// The settings file object on Windows: paths in UTF-16 (a folder with a non-ASCII name), the
// file replaced as a whole, read-only files left alone, and what it does not own kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/IniFile.h"
#include "platform/WinApi.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Each test works in a per-process folder under the temp directory whose name contains ü, so the
// file name has to survive the UTF-8 to UTF-16 path.
class WindowsIniFile : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    // The process id keeps parallel runs apart; TearDown removes this parent folder.
    Dir = fs::path(temp) / (L"velora-ini-" + std::to_wstring(GetCurrentProcessId())) /
          L"M\u00fcsik Tools";
    fs::create_directories(Dir);
    Path = Dir / L"velora.INI";
  }
  void TearDown() override {
    // The read-only test leaves the attribute set, and it is cleared here so that remove_all can
    // delete the file.
    SetFileAttributesW(Path.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(Dir.parent_path());
  }
  // The name as the program hands it over: UTF-8.
  std::string Name() const {
    // The path's UTF-8 bytes are copied into a plain std::string, which is the form TIniFile
    // receives.
    const std::u8string u8 = Path.u8string();
    return std::string(u8.begin(), u8.end());
  }
  // Binary mode keeps the \r\n line ends exactly as written.
  void Write(const std::string& text) { std::ofstream(Path, std::ios::binary) << text; }
  std::string Read() const {
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // A count of 1 means the settings file alone, with no temporary file left beside it.
  std::size_t FilesInDir() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(Dir), fs::directory_iterator()));
  }
  fs::path Dir, Path;
};

TEST_F(WindowsIniFile, WritesAndReadsInAFolderWithANonAsciiName) {
  TIniFile ini(Name());
  // With no file present, the given default comes back.
  EXPECT_EQ(ini.ReadInteger("Midi", "TypeIdx", 128), 128);  // no file yet
  ini.WriteString("MidiDevices", "Input", "None");
  ini.WriteString("MidiDevices", "Output", "None");
  ini.WriteInteger("Midi", "TypeIdx", 128);
  ASSERT_TRUE(fs::exists(Path));
  // A lowercase section and an uppercase key still find the value, so lookup ignores case.
  EXPECT_EQ(TIniFile(Name()).ReadString("mididevices", "INPUT", "?"), "None");
  EXPECT_EQ(TIniFile(Name()).ReadInteger("Midi", "TypeIdx", 0), 128);
  EXPECT_EQ(FilesInDir(), 1u);  // no temporary file left beside it
}

TEST_F(WindowsIniFile, ForeignSectionsKeysAndCommentsAreKept) {
  Write(
      "; kept comment\r\n[Window]\r\nLeft=10\r\n[MidiDevices]\r\nInput=Old\r\nExtra=1\r\n"
      "; trailing\r\n");
  TIniFile(Name()).WriteString("MidiDevices", "Input", "New");
  const std::string text = Read();
  for (const char* kept : {"; kept comment", "[Window]", "Left=10", "Extra=1", "; trailing"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " in\n" << text;
  EXPECT_EQ(TIniFile(Name()).ReadString("MidiDevices", "Input", "?"), "New");
  EXPECT_EQ(FilesInDir(), 1u);
}

TEST_F(WindowsIniFile, ReadOnlyFileIsNeverReplaced) {
  Write("[MidiDevices]\r\nInput=Keys\r\n");
  ASSERT_TRUE(SetFileAttributesW(Path.c_str(), FILE_ATTRIBUTE_READONLY));
  // Writing to a read-only file throws Exception; the content and the file count below show
  // nothing was touched.
  EXPECT_THROW(TIniFile(Name()).WriteString("MidiDevices", "Input", "None"), Exception);
  EXPECT_EQ(Read(), "[MidiDevices]\r\nInput=Keys\r\n");
  EXPECT_EQ(FilesInDir(), 1u);
}

}  // namespace
}  // namespace velora

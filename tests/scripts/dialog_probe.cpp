// dialog-probe: waits for another program's dialog with the given caption and prints the
// texts it shows, one a line (UTF-8). For the script tests of velora.exe.
//   dialog-probe CAPTION [SECONDS]
// Exits 0 once the dialog was found, 1 when it did not show in time (10 s by default).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::wstring Wide(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(std::size_t(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
  wide.resize(wide.size() - 1);
  return wide;
}

void PrintUtf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(std::size_t(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), n, nullptr, nullptr);
  std::printf("%s\n", narrow.c_str());
}

BOOL CALLBACK PrintStatic(HWND child, LPARAM) {
  wchar_t name[32] = L"";
  GetClassNameW(child, name, 32);
  if (lstrcmpiW(name, L"Static") != 0) return TRUE;
  wchar_t text[1024] = L"";
  if (GetWindowTextW(child, text, 1024) > 0) PrintUtf8(text);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: dialog-probe CAPTION [SECONDS]\n");
    return 2;
  }
  const std::wstring caption = Wide(argv[1]);
  const int tries = (argc == 3 ? std::atoi(argv[2]) : 10) * 20;
  for (int i = 0; i < tries; ++i) {
    HWND dialog = FindWindowW(L"#32770", caption.c_str());
    if (dialog && IsWindowVisible(dialog)) {
      EnumChildWindows(dialog, PrintStatic, 0);
      return 0;
    }
    Sleep(50);
  }
  return 1;
}

#include "platform/IniFile.h"

// Section and key names are compared as bytes folded to lower case; values are kept as they are.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION  // header-only use: the templates are instantiated here
#include <SimpleIni.h>

#ifdef _WIN32
#include "platform/WinApi.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace velora {

namespace {

// The case-insensitive flavour (the "Case" one matches letter case).
using TIni = CSimpleIniA;

void MakeIni(TIni& ini) {
  ini.SetUnicode(false);
  ini.SetMultiKey(false);
  ini.SetMultiLine(false);
  ini.SetSpaces(false);
}

#ifdef _WIN32
// Paths are UTF-8 here and UTF-16 for the system.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(std::size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), n);
  return wide;
}

std::optional<std::string> ReadFileText(const std::string& path) {
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string whole;
  char chunk[4096];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, chunk, sizeof chunk, &got, nullptr) != 0) && got > 0)
    whole.append(chunk, got);
  CloseHandle(file);
  if (!ok) return std::nullopt;
  return whole;
}

bool FileExists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}
#else
std::optional<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}
#endif

std::optional<std::string> ReadWholeFile(const std::string& path) {
  auto text = ReadFileText(path);
  if (!text) return std::nullopt;
  // The parser stops at a zero byte, and a write would then drop everything after it (a file
  // left half-written by a crash often holds a run of them): parse on past it instead.
  std::string whole = std::move(*text);
  std::replace(whole.begin(), whole.end(), '\0', '\n');
  return whole;
}

// Loads the file as it is now; a missing or unreadable file reads as empty.
void LoadForReading(TIni& ini, const std::string& path) {
  MakeIni(ini);
  if (auto text = ReadWholeFile(path)) ini.LoadData(*text);
}

// The comment lines after the last entry of `text`: the parser ties a comment to the entry
// that follows it, so these belong to nothing and would be lost.
std::string TrailingComments(const std::string& text) {
  // A carriage return ends a line for the parser too: a "comment" that runs on past one
  // would otherwise carry an entry back into the file.
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  std::size_t first = lines.size();
  for (std::size_t i = lines.size(); i > 0; --i) {
    const std::string& candidate = lines[i - 1];
    const auto start = candidate.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    if (candidate[start] != ';' && candidate[start] != '#') break;
    first = i - 1;
  }
  std::string comments;
  for (std::size_t i = first; i < lines.size(); ++i) comments += lines[i] + '\n';
  return comments;
}

[[noreturn]] void RaiseWriteError(const std::string& path) {
  throw Exception("Unable to write to " + path);
}

#ifdef _WIN32
bool WriteAll(HANDLE file, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD wrote = 0;
    const DWORD chunk = DWORD(std::min<std::size_t>(left, 1u << 20));
    if (!WriteFile(file, p, chunk, &wrote, nullptr) || wrote == 0) return false;
    p += wrote;
    left -= wrote;
  }
  return FlushFileBuffers(file) != 0;
}

// The folder refuses new files, but the file itself may be written: rewrite it where it is.
bool WriteInPlace(const std::wstring& target, const std::string& text) {
  HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = WriteAll(file, text);
  return CloseHandle(file) != 0 && ok;
}

// Writes `text` as the whole of `path`: beside it into a temporary file, then put in its place
// with ReplaceFileW (which keeps the old file's attributes and security) or, for a new file,
// MoveFileExW.
void ReplaceFile(const std::string& path, const std::string& text) {
  const std::wstring target = Wide(path);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0)
    RaiseWriteError(path);

  const auto slash = target.find_last_of(L"/\\");
  const std::wstring dir = slash == std::wstring::npos ? L"." : target.substr(0, slash);
  const std::wstring base = slash == std::wstring::npos ? target : target.substr(slash + 1);
  std::wstring temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (unsigned attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = dir + L"\\." + base + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
           std::to_wstring(attempt);
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    if (exists && WriteInPlace(target, text)) return;
    RaiseWriteError(path);
  }
  bool ok = WriteAll(file, text);
  ok = CloseHandle(file) != 0 && ok;
  if (ok) {
    ok = exists ? ReplaceFileW(target.c_str(), temp.c_str(), nullptr,
                               REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0
                : false;
    // No file yet, or one that ReplaceFileW cannot take: a plain move over it.
    if (!ok)
      ok = MoveFileExW(temp.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  if (!ok) {
    DeleteFileW(temp.c_str());
    RaiseWriteError(path);
  }
}
#else
bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// The folder refuses new files, but the file itself may be written: rewrite it where it is.
bool WriteInPlace(const std::string& target, const std::string& text) {
  const int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, text) && fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

// The file that `path` names once every link is followed; a link whose target does not exist
// yet names that target, so that writing creates it instead of replacing the link.
std::string LinkTarget(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = readlink(target.c_str(), link.data(), link.size());
    if (n <= 0) break;
    link.resize(static_cast<std::size_t>(n));
    target = link.front() == '/' ? link : DirectoryOf(target) + "/" + link;
  }
  return target;
}

// Writes `text` as the whole of `path`: beside it into a temporary file, then renamed over it.
void ReplaceFile(const std::string& path, const std::string& text) {
  // A settings file that is a link stays a link: its target is what gets replaced.
  const std::string target = LinkTarget(path);

  struct stat old {};
  const bool exists = stat(target.c_str(), &old) == 0;
  if (exists) {
    if (!S_ISREG(old.st_mode)) RaiseWriteError(path);
    // A file marked read-only is left alone even for a user whom the system would let write.
    if ((old.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || access(target.c_str(), W_OK) != 0)
      RaiseWriteError(path);
  }

  const std::string dir = DirectoryOf(target);
  const auto slash = target.find_last_of('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = dir + "/." + base + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    if (exists && WriteInPlace(target, text)) return;
    RaiseWriteError(path);
  }

  bool ok = fchmod(fd, exists ? (old.st_mode & 07777) : NewFileMode()) == 0;
  if (ok && exists && old.st_uid != geteuid()) {
    [[maybe_unused]] int ignored = fchown(fd, old.st_uid, old.st_gid);
  }
  ok = ok && WriteAll(fd, text) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    RaiseWriteError(path);
  }
  // The rename itself should survive a crash too.
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
}
#endif

}  // namespace

std::int32_t StrToIntDef(const std::string& text, std::int32_t defaultValue) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i == text.size()) return defaultValue;
  long long value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return defaultValue;
    }
    value = value * base + digit;
    if (value > 0xFFFFFFFFLL) return defaultValue;
  }
  if (base == 16) {
    // Hexadecimal names the 32 bits themselves, so $FFFFFFFF is -1.
    const auto bits = static_cast<std::uint32_t>(value);
    const auto result = static_cast<std::int32_t>(bits);
    return negative ? static_cast<std::int32_t>(0u - bits) : result;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return defaultValue;
  return static_cast<std::int32_t>(value);
}

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

std::string TIniFile::ReadString(const std::string& section, const std::string& ident,
                                 const std::string& defaultValue) const {
  TIni ini;
  LoadForReading(ini, FFileName);
  const char* value = ini.GetValue(section.c_str(), ident.c_str(), nullptr);
  return value ? std::string(value) : defaultValue;
}

std::int32_t TIniFile::ReadInteger(const std::string& section, const std::string& ident,
                                   std::int32_t defaultValue) const {
  TIni ini;
  LoadForReading(ini, FFileName);
  const char* value = ini.GetValue(section.c_str(), ident.c_str(), nullptr);
  return value ? StrToIntDef(value, defaultValue) : defaultValue;
}

void TIniFile::WriteString(const std::string& section, const std::string& ident,
                           const std::string& value) {
  TIni ini;
  MakeIni(ini);
  std::string trailing;
  if (FileExists(FFileName)) {
    // Whatever the file holds is written back, so it must be read whole first.
    auto old = ReadWholeFile(FFileName);
    if (!old || ini.LoadData(*old) < 0) RaiseWriteError(FFileName);
    trailing = TrailingComments(*old);
  }
  if (ini.SetValue(section.c_str(), ident.c_str(), value.c_str()) < 0) RaiseWriteError(FFileName);
  std::string text;
  if (ini.Save(text) < 0) RaiseWriteError(FFileName);
  if (!trailing.empty() && text.find(trailing) == std::string::npos) text += trailing;
  ReplaceFile(FFileName, text);
}

void TIniFile::WriteInteger(const std::string& section, const std::string& ident,
                            std::int32_t value) {
  WriteString(section, ident, std::to_string(value));
}

}  // namespace velora

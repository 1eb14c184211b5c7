#include "platform/InstanceLock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace velora {

#ifdef _WIN32

// A named mutex of the session: the system lets go of it when the process ends, crash or not.
TInstanceLock::TInstanceLock(const std::string& settingsPath) {
  char full[MAX_PATH * 4];
  const DWORD n = GetFullPathNameA(settingsPath.c_str(), sizeof full, full, nullptr);
  std::string path = n > 0 && n < sizeof full ? std::string(full, n) : settingsPath;
  for (char& c : path)
    c = static_cast<char>(c == '\\' ? '/' : std::tolower(static_cast<unsigned char>(c)));
  const std::string name = "Local\\velora-" + std::to_string(std::hash<std::string>{}(path));
  HANDLE mutex = CreateMutexA(nullptr, TRUE, name.c_str());
  if (!mutex) return;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return;
  }
  FHandle = reinterpret_cast<long long>(mutex);
}

TInstanceLock::~TInstanceLock() {
  if (FHandle >= 0) CloseHandle(reinterpret_cast<HANDLE>(FHandle));
}

#else

namespace {

// Two spellings of one file take the same lock.
std::string CanonicalPath(const std::string& path) {
  if (char* resolved = realpath(path.c_str(), nullptr)) {
    std::string result = resolved;
    std::free(resolved);
    return result;
  }
  return path;  // not there yet: the first start makes it
}

}  // namespace

// A socket name in the abstract namespace: nothing is left on disk, and the kernel lets go of
// it when the process ends, crash or not.
TInstanceLock::TInstanceLock(const std::string& settingsPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "velora-" + std::to_string(getuid()) + "-" +
                           std::to_string(std::hash<std::string>{}(CanonicalPath(settingsPath)));
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(fd);
    return;
  }
  FHandle = fd;
}

TInstanceLock::~TInstanceLock() {
  if (FHandle >= 0) close(static_cast<int>(FHandle));
}

#endif

std::string AlreadyRunningText(const std::string& settingsPath) {
  return "Velora is already running with the settings file " + settingsPath +
         ". Only one Velora can use it at a time.";
}

}  // namespace velora

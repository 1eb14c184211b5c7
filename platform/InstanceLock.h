// One running Velora per settings file: two would open the same devices and send every message
// to the synthesizer twice.
#pragma once

#include <string>

namespace velora {

class TInstanceLock {
 public:
  // Takes the lock of the settings file `settingsPath` if no other process holds it; never
  // waits. The lock goes with this object, or with the process however it ends.
  explicit TInstanceLock(const std::string& settingsPath);
  ~TInstanceLock();
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

  // False when another process holds it.
  bool Held() const { return FHandle >= 0; }

 private:
  long long FHandle = -1;  // a socket on Linux, a mutex handle on Windows
};

// The text a second instance shows before it ends.
std::string AlreadyRunningText(const std::string& settingsPath);

}  // namespace velora

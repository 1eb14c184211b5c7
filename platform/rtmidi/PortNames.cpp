/*
 * Strips ALSA's run-dependent client and port ids from port names, and spots ports this process
 * opened itself by their pid-and-serial suffix.
 */
#include "platform/rtmidi/PortNames.h"

#include "platform/rtmidi/RtMidiService.h"

namespace velora {

namespace {

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Only the text after the last blank is tested, e.g. "Synth:Out 24:0" gives "Synth:Out"; "Synth
// 24:" keeps its whole name, since an empty side is not all digits.
std::string AlsaProductName(const std::string& portName) {
  const std::size_t blank = portName.rfind(' ');
  if (blank == std::string::npos) return portName;
  const std::string ids = portName.substr(blank + 1);
  const std::size_t colon = ids.find(':');
  if (colon == std::string::npos || !AllDigits(ids.substr(0, colon)) ||
      !AllDigits(ids.substr(colon + 1)))
    return portName;
  return portName.substr(0, blank);
}

bool IsOwnAlsaPort(const std::string& productName, long pid) {
  const std::string client = std::string(RtMidiClientName) + ":";
  if (productName.compare(0, client.size(), client) != 0) return false;
  const std::string port = productName.substr(client.size());
  const std::string id = std::to_string(pid) + ".";
  // With pid 412, "in-412.3" matches, while "in-4123.1" and "in-412." do not.
  for (const std::string prefix : {"in-", "out-"}) {
    if (port.compare(0, prefix.size() + id.size(), prefix + id) == 0 &&
        AllDigits(port.substr(prefix.size() + id.size())))
      return true;
  }
  return false;
}

}  // namespace velora

// How the ports of the MIDI systems are named as devices.
#pragma once

#include <string>

namespace velora {

// ALSA names a port "client:port client-id:port-id"; the ids change from run to run, so the
// device's name leaves them out. A name of another shape is kept as it is.
std::string AlsaProductName(const std::string& portName);

// Whether the ALSA port named `productName` is one that the process `pid` opened itself: our
// ports are "Velora:in-<pid>.<n>" or "Velora:out-<pid>.<n>". Another program's client of the
// same name, or another Velora's ports, are not ours.
bool IsOwnAlsaPort(const std::string& productName, long pid);

}  // namespace velora

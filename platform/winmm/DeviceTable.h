// Stable device numbers over a system that renumbers its devices whenever one comes or goes
// (winmm counts only the devices there now, from 0). Every name seen during the run keeps an
// entry: the n-th device of a name in the system's list is the n-th entry of that name, so a
// second device of one name is an entry of its own. A device that goes keeps its number; one
// that comes back under its name takes its number again; a new one is appended.
//
// Plain code, fed with the system's list of names; the WinMM service keeps one per direction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velora {

class TDeviceTable {
 public:
  // The system's list as it is now, its devices' names in the system's order. Returns the
  // stable number of each of them.
  std::vector<std::uint32_t> Update(const std::vector<std::string>& names);

  // Every device seen during the run, present or not.
  std::uint32_t Count() const { return static_cast<std::uint32_t>(FEntries.size()); }
  // Raise nothing: an unknown number has the empty name and is not present.
  const std::string& Name(std::uint32_t id) const;
  bool Present(std::uint32_t id) const { return SystemIndex(id) >= 0; }
  // The system's number now of the device numbered `id`, or -1 while it is away.
  std::int64_t SystemIndex(std::uint32_t id) const;

 private:
  struct TEntry {
    std::string Name;
    std::int64_t System = -1;
  };
  std::vector<TEntry> FEntries;
};

}  // namespace velora
